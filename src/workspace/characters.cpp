/*
 * Turns the character sheet commands into scene requests under /characters. Commands that name a
 * project or a sheet check that identifier before building the path from it, so a rejected one
 * fails with an error code and no request goes out. The two creating commands pass their input on
 * as it is, with a request id that has gone through valid_request_id. Nothing is cached here, and
 * the result of scene_request is returned unchanged.
 */
#include "workspace/characters.hpp"

#include "workspace/api_id.hpp"
#include "workspace/scenes.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

Result<json> list_character_sheets(const std::string& project_id) {
  // A bad project identifier answers project_missing, while a bad sheet identifier answers
  // not_found in the functions below, so the two cases stay distinct for the caller.
  if (!is_valid_api_id(project_id)) return make_error("project_missing");
  return scene_request("GET", "/characters?projectId=" + project_id, std::nullopt);
}

Result<json> get_character_sheet(const std::string& id) {
  if (!is_valid_api_id(id)) return make_error("not_found");
  return scene_request("GET", "/characters/" + id, std::nullopt);
}

Result<json> delete_character_sheet(const std::string& id) {
  if (!is_valid_api_id(id)) return make_error("not_found");
  return scene_request("DELETE", "/characters/" + id, std::nullopt);
}

Result<json> create_character_sheet(const json& input, const std::optional<std::string>& request_id) {
  return scene_request("POST", "/characters", input, valid_request_id(request_id));
}

Result<json> import_character_sheet(const json& input, const std::optional<std::string>& request_id) {
  return scene_request("POST", "/characters/import", input, valid_request_id(request_id));
}

}  // namespace

std::vector<CommandSpec> character_command_specs() {
  return {
      {"character_list",
       CommandKind::Async,
       {{"projectId", convert::text}},
       StateAccess::none,
       [](CommandContext& ctx) { return list_character_sheets(ctx.args.text("projectId")); }},
      {"character_get",
       CommandKind::Async,
       {{"id", convert::text}},
       StateAccess::none,
       [](CommandContext& ctx) { return get_character_sheet(ctx.args.text("id")); }},
      {"character_delete",
       CommandKind::Async,
       {{"id", convert::text}},
       StateAccess::none,
       [](CommandContext& ctx) { return delete_character_sheet(ctx.args.text("id")); }},
      {"character_create",
       CommandKind::Async,
       {{"input", convert::any}, {"requestId", convert::text, ArgPresence::optional}},
       StateAccess::none,
       [](CommandContext& ctx) {
         // requestId is declared optional, so the command also runs without one.
         return create_character_sheet(ctx.args.get("input"), ctx.args.opt_text("requestId"));
       }},
      {"character_import",
       CommandKind::Async,
       {{"input", convert::any}, {"requestId", convert::text, ArgPresence::optional}},
       StateAccess::none,
       [](CommandContext& ctx) {
         return import_character_sheet(ctx.args.get("input"), ctx.args.opt_text("requestId"));
       }},
  };
}

}  // namespace trovalex
