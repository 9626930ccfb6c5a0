// Per-user folders and path text helpers.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace trovalex {

namespace fs = std::filesystem;

// Reads one environment variable; tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> system_env(const char* name);

// Removes a Windows extended-length prefix from a path's text: \\?\UNC\server\share becomes
// \\server\share and \\?\C:\x becomes C:\x. Any other path comes back unchanged.
fs::path strip_verbatim_prefix(const fs::path& path);

// The user's base folder for one XDG kind ("XDG_DATA_HOME" with ".local/share", "XDG_CONFIG_HOME" with
// ".config", "XDG_CACHE_HOME" with ".cache"): the variable when it holds an absolute path, else the home
// folder joined with the fallback. The home folder is $HOME, else the account's home from the user
// database. Fails rather than fall back to a folder other users can write to.
Result<fs::path> user_base_dir(const char* variable, const char* home_fallback,
                               const EnvLookup& env = system_env);

// The application data folder: the XDG data folder joined with the application identifier.
Result<fs::path> resolve_app_data_dir(const EnvLookup& env = system_env);

// The Downloads folder that the XDG user-dirs file of `config_dir` names (XDG_DOWNLOAD_DIR="$HOME/…" or
// an absolute path, the last such line counting); none when the file is missing or names none, or when
// it is relative to an unknown home folder.
std::optional<std::filesystem::path> xdg_download_dir(const std::filesystem::path& config_dir,
                                                      const std::optional<std::filesystem::path>& home);

// The home folder: $HOME when it is absolute, else the account's home from the user database.
std::optional<std::filesystem::path> home_folder(const EnvLookup& env = system_env);

// The folder downloads_open opens: the user's Downloads folder, else the home folder; none when neither is
// known.
std::optional<std::filesystem::path> downloads_or_home(const EnvLookup& env = system_env);

// A path in `folder` that no entry occupies: the name itself, else the name with " (2)" to " (999)"
// before its extension; the name itself when all of those are taken.
fs::path unique_download_path(const fs::path& folder, const std::string& name);

// The projects folder of the data folder.
fs::path projects_dir(const fs::path& data_dir);

}  // namespace trovalex
