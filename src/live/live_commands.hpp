// The page's live commands: live_start, live_send, live_stop and live_report.
#pragma once

#include <vector>

#include "app/dispatcher.hpp"

namespace trovalex {

std::vector<CommandSpec> live_command_specs();

}  // namespace trovalex
