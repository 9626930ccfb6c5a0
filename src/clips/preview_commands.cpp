#include "clips/preview_commands.hpp"

namespace trovalex {

std::vector<CommandSpec> preview_command_specs() {
  return {};
}

}  // namespace trovalex
