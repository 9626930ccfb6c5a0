/*
 * Joins the command lists of four feature modules into one, calling each module's function once
 * and keeping the order in which the array names them.
 */
#include "workspace/ai_commands.hpp"

#include "workspace/brief.hpp"
#include "workspace/characters.hpp"
#include "workspace/scene_uploads.hpp"
#include "workspace/scenes.hpp"

namespace trovalex {

std::vector<CommandSpec> ai_command_specs() {
  std::vector<CommandSpec> specs;
  for (auto* part :
       {&brief_command_specs, &scene_command_specs, &scene_upload_command_specs, &character_command_specs}) {
    for (auto& spec : part())
      specs.push_back(std::move(spec));
  }
  return specs;
}

}  // namespace trovalex
