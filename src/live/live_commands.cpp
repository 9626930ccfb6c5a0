/*
 * Ties the page's live commands to the clipper code. Each handler takes its arguments and the
 * state from the context and passes them on. Those that have no value of their own answer null.
 * The table's argument names must match those the handlers read, and its StateAccess::needed goes
 * with handlers that dereference ctx.state unchecked.
 */
#include "live/live_commands.hpp"

#include "core/app_state.hpp"
#include "live/live_process.hpp"
#include "live/live_reader.hpp"
#include "report/error_report.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

Result<json> live_start(CommandContext& ctx) {
  return start_live_process(ctx.host, *ctx.state);
}

Result<json> live_send(CommandContext& ctx) {
  return send_live_command(*ctx.state, ctx.args.get("command"));
}

Result<json> live_stop(CommandContext& ctx) {
  stop_live(*ctx.state);
  return json(nullptr);
}

Result<json> live_report(CommandContext& ctx) {
  const auto& data_dir = ctx.state->paths.data_dir;
  write_report(data_dir, live_page_report(ctx.args.text("code"), ctx.args.opt_text("detail"),
                                          ctx.args.opt_text("step"), data_dir));
  return json(nullptr);
}

}  // namespace

std::vector<CommandSpec> live_command_specs() {
  // Starting waits for readiness and sending may block on a full pipe, so both are Async; stopping
  // never waits on a write.
  return {
      {"live_start", CommandKind::Async, {}, StateAccess::needed, live_start},
      {"live_send", CommandKind::Async, {{"command", convert::any}}, StateAccess::needed, live_send},
      {"live_stop", CommandKind::Sync, {}, StateAccess::needed, live_stop},
      {"live_report",
       CommandKind::Sync,
       {{"code", convert::text},
        {"detail", convert::text, ArgPresence::optional},
        {"step", convert::text, ArgPresence::optional}},
       StateAccess::needed,
       live_report},
  };
}

}  // namespace trovalex
