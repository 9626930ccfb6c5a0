// The commands of the online workspace and cloud mode.
#pragma once

#include <vector>

#include "app/dispatcher.hpp"

namespace trovalex {

std::vector<CommandSpec> workspace_command_specs();

}  // namespace trovalex
