/*
 * Builds the program's command list by joining the specs of every area into one vector, app
 * commands first and the others in the order written below.
 */
#include "program/command_table.hpp"

#include "app/app_commands.hpp"
#include "clips/dialog_commands.hpp"
#include "clips/edit_commands.hpp"
#include "clips/folder_commands.hpp"
#include "clips/job_launch.hpp"
#include "clips/library_commands.hpp"
#include "clips/link_commands.hpp"
#include "clips/preview_commands.hpp"
#include "clips/yt_dlp.hpp"
#include "live/live_commands.hpp"
#include "publish/account_queries.hpp"
#include "publish/publish_commands.hpp"
#include "session/browser_sign_in.hpp"
#include "session/session_refresh.hpp"
#include "session/site_view_commands.hpp"
#include "update/update_commands.hpp"
#include "workspace/ai_commands.hpp"
#include "workspace/workspace_commands.hpp"

namespace trovalex {

std::vector<CommandSpec> command_specs() {
  std::vector<CommandSpec> specs = app_command_specs(yt_dlp_installed);
  // The list's type is deduced from its entries, so they must share one function type without
  // parameters; app_command_specs takes an argument and is therefore called apart.
  for (auto* area :
       {&job_command_specs, &library_command_specs, &session_command_specs, &sign_in_command_specs,
        &link_command_specs, &preview_command_specs, &folder_command_specs, &dialog_command_specs,
        &edit_command_specs, &site_command_specs, &update_command_specs, &publish_command_specs,
        &live_command_specs, &workspace_command_specs, &ai_command_specs, &publishing_page_command_specs}) {
    // The specs are moved rather than copied into the result, and two with the same name would
    // both be kept.
    for (auto& spec : area())
      specs.push_back(std::move(spec));
  }
  return specs;
}

}  // namespace trovalex
