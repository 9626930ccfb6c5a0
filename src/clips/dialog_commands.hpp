// The system's file dialogs for the page: choosing source videos, and exporting a finished clip to a file
// the user picks.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "host/host.hpp"

namespace trovalex {

// The extensions of the open dialogs' video filter, in the order the dialog lists them.
inline constexpr std::array<std::string_view, 13> kVideoExtensions = {
    "mp4", "mov", "mkv", "webm", "m4v", "avi", "mts", "m2ts", "3gp", "wmv", "flv", "mpg", "mpeg"};

// The open dialogs' one filter: the page's label, cleaned, over the video extensions.
FileFilter video_filter(const std::optional<std::string>& label);

// pick_source, pick_sources, export_file.
std::vector<CommandSpec> dialog_command_specs();

}  // namespace trovalex
