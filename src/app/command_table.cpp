#include "app/command_table.hpp"

namespace trovalex {

std::vector<CommandSpec> command_specs() {
  std::vector<CommandSpec> specs;
  return specs;
}

}  // namespace trovalex
