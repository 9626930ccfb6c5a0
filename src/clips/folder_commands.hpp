#pragma once

#include <vector>

#include "app/dispatcher.hpp"

namespace trovalex {

// projects_path, open_path, downloads_open.
std::vector<CommandSpec> folder_command_specs();

}  // namespace trovalex
