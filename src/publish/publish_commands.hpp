#pragma once

#include <vector>

#include "app/dispatcher.hpp"

namespace trovalex {

// publish_clip and publish_status.
std::vector<CommandSpec> publish_command_specs();

}  // namespace trovalex
