/*
 * Concatenates the command lists of four workspace parts into one, in the order named here, moving
 * each spec out of the temporary vector that its part returned.
 */
#include "workspace/workspace_commands.hpp"

#include "workspace/cloud_state.hpp"
#include "workspace/edit_references.hpp"
#include "workspace/video_save.hpp"
#include "workspace/workspace_api.hpp"

namespace trovalex {

std::vector<CommandSpec> workspace_command_specs() {
  std::vector<CommandSpec> specs;
  for (auto* part : {&workspace_call_specs, &video_save_specs, &edit_reference_specs, &cloud_command_specs}) {
    for (auto& spec : part())
      specs.push_back(std::move(spec));
  }
  return specs;
}

}  // namespace trovalex
