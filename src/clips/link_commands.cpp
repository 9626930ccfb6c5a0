#include "clips/link_commands.hpp"

namespace trovalex {

std::vector<CommandSpec> link_command_specs() {
  return {};
}

}  // namespace trovalex
