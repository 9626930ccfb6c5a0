#pragma once

#include <vector>

#include "app/dispatcher.hpp"

namespace trovalex {

// Every command the page can call, with its kind, its arguments and its body.
std::vector<CommandSpec> command_specs();

}  // namespace trovalex
