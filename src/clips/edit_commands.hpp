#pragma once

#include <vector>

#include "app/dispatcher.hpp"

namespace trovalex {

// clip_edit_state, clip_draft_save, clip_preview_make, quote_find.
std::vector<CommandSpec> edit_command_specs();

}  // namespace trovalex
