#pragma once

#include <vector>

#include "app/dispatcher.hpp"

namespace trovalex {

// pick_source, pick_sources, export_file.
std::vector<CommandSpec> dialog_command_specs();

}  // namespace trovalex
