// Naming and opening folders and files of the computer for the page, within what the program owns.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "core/paths.hpp"
#include "host/host.hpp"

namespace trovalex {

// The refusal of a path outside the data folder (or that does not exist).
inline constexpr const char* kOutsideFoldersText = "chemin hors des dossiers de Trovalex";
// The refusal of a file that is neither a video, a sound nor a picture.
inline constexpr const char* kNotMediaText =
    "seuls les dossiers et les fichiers vidéo, audio ou image peuvent être ouverts";

// The file: address of an absolute path, every byte but unreserved characters and "/" escaped.
std::string file_uri(const std::filesystem::path& path);

// Opens a folder or a media file of the data folder with the system's handler. The path and the data
// folder are resolved to their canonical forms (links, "." and ".." resolved) and compared whole component
// by whole component; the canonical path is what is opened. Folders and video, audio and picture files
// open; anything else (scripts, launchers, documents a handler might run) is refused.
Result<void> open_data_path(Host& host, const std::filesystem::path& data_dir, const std::string& path);

// Opens `folder` with the system's handler; "no_folder" without one. The folder's existence is not checked.
Result<void> open_downloads(Host& host, const std::optional<std::filesystem::path>& folder);

// projects_path, open_path, downloads_open.
std::vector<CommandSpec> folder_command_specs();

}  // namespace trovalex
