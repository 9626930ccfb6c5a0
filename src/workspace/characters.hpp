// Character sheets kept by the service per project: listed, read, drawn from a description (a paid
// creation), built from the user's own pictures, and deleted. Each answers the scene result.
#pragma once

#include <vector>

#include "app/dispatcher.hpp"

namespace trovalex {

// character_list, character_get, character_delete, character_create, character_import.
std::vector<CommandSpec> character_command_specs();

}  // namespace trovalex
