// Commands about the program as a whole: what it runs on, quitting, and the machine check.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "core/runtime_paths.hpp"

namespace trovalex {

// The first line of a tool's output (without its line end), at most 120 characters; none when the
// output is empty.
std::optional<std::string> first_output_line(std::string_view output);

// The machine check's answer from the number of processors, the media tool's version line and whether the
// video downloader is there (without it, links cannot be imported).
nlohmann::json env_check_result(unsigned cores, const std::optional<std::string>& ffmpeg,
                                bool downloader = true);

// A folder as a JSON text; fails when its name is not valid UTF-8.
Result<nlohmann::json> path_to_json_string(const std::filesystem::path& path);

// A tray menu text: control characters dropped, at most 60 characters kept.
std::string clean_tray_label(std::string_view text);

// Whether some copy of the video downloader can run. The downloader belongs to the clips area, above this
// one: the program hands its check over.
using DownloaderCheck = std::function<bool(const RuntimePaths&)>;

// app_info, app_quit, env_check, renderer_alive, tray_labels.
std::vector<CommandSpec> app_command_specs(DownloaderCheck downloader_installed);

}  // namespace trovalex
