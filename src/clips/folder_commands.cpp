#include "clips/folder_commands.hpp"

namespace trovalex {

std::vector<CommandSpec> folder_command_specs() {
  return {};
}

}  // namespace trovalex
