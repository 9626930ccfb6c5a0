/*
 * Exposes the library's functions as dispatcher commands. Each handler takes the data folder from
 * the shared state and its converted arguments from the context, then calls one library function.
 * The list comes back as JSON directly; the three changes go through done, because they succeed
 * without a value.
 */
#include "clips/library_commands.hpp"

#include "clips/library.hpp"
#include "core/app_state.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

// Success becomes JSON null; an error passes on unchanged.
Result<json> done(const Result<void>& result) {
  if (!result) return result.error();
  return json(nullptr);
}

}  // namespace

// All four run on the blocking pool: they read the whole library and may wait for the library lock, which
// the main thread never does.
std::vector<CommandSpec> library_command_specs() {
  return {
      {"library_list",
       CommandKind::Async,
       {},
       StateAccess::needed,
       [](CommandContext& ctx) -> Result<json> { return library_list(ctx.state->paths.data_dir); }},
      {"library_keep_clip",
       CommandKind::Async,
       {{"id", convert::text}, {"index", convert::usize}},
       StateAccess::needed,
       [](CommandContext& ctx) -> Result<json> {
         // The keys read from ctx.args are those declared in this entry's argument list, so both
         // are renamed together.
         return done(
             library_keep_clip(ctx.state->paths.data_dir, ctx.args.text("id"), ctx.args.index("index")));
       }},
      {"library_remove_clip",
       CommandKind::Async,
       {{"id", convert::text}, {"index", convert::usize}},
       StateAccess::needed,
       [](CommandContext& ctx) -> Result<json> {
         return done(
             library_remove_clip(ctx.state->paths.data_dir, ctx.args.text("id"), ctx.args.index("index")));
       }},
      {"library_remove",
       CommandKind::Async,
       {{"id", convert::text}},
       StateAccess::needed,
       [](CommandContext& ctx) -> Result<json> {
         return done(library_remove(ctx.state->paths.data_dir, ctx.args.text("id")));
       }},
  };
}

}  // namespace trovalex
