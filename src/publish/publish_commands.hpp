#pragma once

#include <vector>

#include "app/dispatcher.hpp"

namespace trovalex {

// publish_clip, publish_status, publish_connect and publish_connect_cancel.
std::vector<CommandSpec> publish_command_specs();

}  // namespace trovalex
