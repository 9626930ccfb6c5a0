#pragma once

#include <vector>

#include "app/dispatcher.hpp"

namespace trovalex {

// link_info, file_preview.
std::vector<CommandSpec> preview_command_specs();

}  // namespace trovalex
