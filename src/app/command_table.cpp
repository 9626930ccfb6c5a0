/*
 * Joins the command lists of the program's areas into one vector, area after area, moving each
 * spec out of the temporary list that its area returns.
 */
#include "app/command_table.hpp"

#include "app/app_commands.hpp"
#include "clips/job_launch.hpp"
#include "clips/library_commands.hpp"
#include "session/browser_sign_in.hpp"
#include "session/session_refresh.hpp"

namespace trovalex {

std::vector<CommandSpec> command_specs() {
  std::vector<CommandSpec> specs;
  for (auto* area : {&app_command_specs, &job_command_specs, &library_command_specs, &session_command_specs, &sign_in_command_specs}) {
    for (auto& spec : area())
      specs.push_back(std::move(spec));
  }
  return specs;
}

}  // namespace trovalex
