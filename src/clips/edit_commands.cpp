#include "clips/edit_commands.hpp"

namespace trovalex {

std::vector<CommandSpec> edit_command_specs() {
  return {};
}

}  // namespace trovalex
