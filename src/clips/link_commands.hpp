#pragma once

#include <vector>

#include "app/dispatcher.hpp"

namespace trovalex {

// link_fetch (a video from a web address, as the source of a clip job) and video_download (the
// administrators' download into the Downloads folder).
std::vector<CommandSpec> link_command_specs();

}  // namespace trovalex
