// Commands about the program as a whole: what it runs on, quitting, and the machine check.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"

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

std::vector<CommandSpec> app_command_specs();

}  // namespace trovalex
