#pragma once

#include <vector>

#include "app/dispatcher.hpp"

namespace trovalex {

// library_list, library_keep_clip, library_remove_clip, library_remove.
std::vector<CommandSpec> library_command_specs();

}  // namespace trovalex
