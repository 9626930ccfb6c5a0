#include "clips/dialog_commands.hpp"

namespace trovalex {

std::vector<CommandSpec> dialog_command_specs() {
  return {};
}

}  // namespace trovalex
