// The commands of the service's AI features: the guided brief, scene clips, their material uploads and
// character sheets.
#pragma once

#include <vector>

#include "app/dispatcher.hpp"

namespace trovalex {

std::vector<CommandSpec> ai_command_specs();

}  // namespace trovalex
