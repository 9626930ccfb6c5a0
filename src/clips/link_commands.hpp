#pragma once

#include <vector>

#include "app/dispatcher.hpp"

namespace trovalex {

// link_fetch, video_download, link_cancel (the video downloader).
std::vector<CommandSpec> link_command_specs();

}  // namespace trovalex
