/*
 * Exposes the clip editor's operations as page commands. The handlers unpack arguments, call the
 * functions that do the work with the paths from the application state, and pass their errors on
 * unchanged. Reading the state and saving a draft are synchronous, while the preview and the quote
 * search, which wait for a child process, are asynchronous.
 */
#include "clips/edit_commands.hpp"

#include "clips/clip_preview.hpp"
#include "clips/edit_state.hpp"
#include "clips/quote_find.hpp"
#include "core/app_state.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

std::uint32_t clip_index_arg(const CommandContext& ctx) {
  // Relies on "clipIndex" being declared as convert::u32 in the specs below; the 1 to 99 range is
  // checked later by is_editable_clip.
  return ctx.args.get("clipIndex").get<std::uint32_t>();
}

Result<json> edit_state_command(CommandContext& ctx) {
  TRY_ASSIGN(ClipEditState state, clip_edit_state(ctx.state->paths.data_dir, ctx.args.text("projectId"),
                                                  clip_index_arg(ctx), ctx.host));
  return state.to_json();
}

Result<json> draft_save_command(CommandContext& ctx) {
  // The draft is declared convert::any, so any JSON value gets this far; clip_draft_save refuses
  // one that is not an object.
  auto saved = clip_draft_save(ctx.state->paths.data_dir, ctx.args.text("projectId"), clip_index_arg(ctx),
                               ctx.args.get("draft"));
  if (!saved) return saved.error();
  return json(nullptr);
}

// Runs on the blocking pool until the preview child ends.
Result<json> preview_make_command(CommandContext& ctx) {
  // The run works from its own RuntimePaths object, not from references into the shared state, for
  // as long as the child lasts.
  const RuntimePaths paths = clone_runtime_paths(*ctx.state);
  auto made = make_clip_preview(ctx.args.text("projectId"), clip_index_arg(ctx), paths);
  if (!made) return made.error();
  // Success carries no preview data: the page fetches the new description with clip_edit_state.
  return json(nullptr);
}

// Runs on the blocking pool until the search child ends.
Result<json> quote_find_command(CommandContext& ctx) {
  const RuntimePaths paths = clone_runtime_paths(*ctx.state);
  const std::string project_id = ctx.args.text("projectId");
  TRY_ASSIGN(json answer, find_quote(project_id, ctx.args.text("query"), paths));
  // The raw answer is completed with the same project id that was searched, and the host is passed
  // along for that step.
  return complete_quote_answer(std::move(answer), paths.data_dir, project_id, ctx.host);
}

}  // namespace

// Each command that reads "clipIndex" must declare it here, and all four need the application
// state because their handlers dereference ctx.state.
std::vector<CommandSpec> edit_command_specs() {
  return {
      {"clip_edit_state",
       CommandKind::Sync,
       {{"projectId", convert::text}, {"clipIndex", convert::u32}},
       StateAccess::needed,
       edit_state_command},
      {"clip_draft_save",
       CommandKind::Sync,
       {{"projectId", convert::text}, {"clipIndex", convert::u32}, {"draft", convert::any}},
       StateAccess::needed,
       draft_save_command},
      {"clip_preview_make",
       CommandKind::Async,
       {{"projectId", convert::text}, {"clipIndex", convert::u32}},
       StateAccess::needed,
       preview_make_command},
      {"quote_find",
       CommandKind::Async,
       {{"projectId", convert::text}, {"query", convert::text}},
       StateAccess::needed,
       quote_find_command},
  };
}

}  // namespace trovalex
