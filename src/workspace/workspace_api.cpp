/*
 * Builds workspace URLs and sends authorised requests in two styles that differ in how they report
 * failure. workspace_code_request gives a machine code as the error, while workspace_text_request
 * gives the error's text with its code beside it. Which style a command uses is part of what its
 * caller sees, so switching it changes the errors received. Identifiers are checked before they
 * enter a URL, and each handler turns its arguments into a single request.
 */
#include "workspace/workspace_api.hpp"

#include "core/service_config.hpp"
#include "workspace/api_id.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

constexpr const char* kOffline = "offline";
constexpr const char* kNoNetwork = "pas de réseau";

// The empty path addresses the workspace itself; the videos differ only by their "/videos" path.
Result<json> workspace_get(CommandContext& ctx) {
  return get_workspace_resource("", ctx.args.text("locale"), ctx.args.opt_text("projectId"));
}

Result<json> workspace_videos(CommandContext& ctx) {
  return get_workspace_resource("/videos", ctx.args.text("locale"), ctx.args.opt_text("projectId"));
}

Result<json> workspace_rename(CommandContext& ctx) {
  const std::string project_id = ctx.args.text("projectId");
  // This command uses the text style, so its refusal is a phrase, where the code-style commands
  // below give "not_found".
  if (!is_valid_api_id(project_id)) return make_error("projet inconnu");
  return workspace_text_request("PATCH", workspace_api_url("/projets/" + project_id),
                                json{{"name", ctx.args.text("name")}});
}

Result<json> workspace_automation(CommandContext& ctx) {
  const std::string id = ctx.args.text("id");
  if (!is_valid_api_id(id)) return make_error("not_found");
  const bool active = ctx.args.boolean("active");
  // The flag becomes a word in the request: true sends "active", false sends "paused".
  return workspace_code_request("PATCH", workspace_api_url("/automatisations/" + id),
                                json{{"status", active ? "active" : "paused"}});
}

Result<json> workspace_video_delete(CommandContext& ctx) {
  const std::string output_id = ctx.args.text("outputId");
  if (!is_valid_api_id(output_id)) return make_error("not_found");
  return workspace_code_request(
      "DELETE", workspace_video_url("/videos/" + output_id, ctx.args.opt_text("kind")), std::nullopt);
}

// The address lies outside "/espace", so it is built from the service base and not by
// workspace_api_url.
Result<json> account_sounds(CommandContext&) {
  return workspace_text_request("GET", get_service_base_url() + "/api/desktop/v1/sons", std::nullopt);
}

}  // namespace

std::string workspace_api_url(std::string_view path) {
  return get_service_base_url() + "/api/desktop/v1/espace" + std::string(path);
}

// Any kind other than the two listed is left out without an error. "/videos/7" with "pub" ends in
// "/videos/7?type=pub". The path must not have a query of its own, since "?" is added here.
std::string workspace_video_url(std::string_view path, const std::optional<std::string>& kind) {
  std::string url = workspace_api_url(path);
  if (kind && (*kind == "clip" || *kind == "pub")) url += "?type=" + *kind;
  return url;
}

// Keeps at most five letters and their case, and drops everything else: "fr-CA" gives "frCA",
// "zh-Hant-TW" gives "zhHan", and a text without ASCII letters gives an empty one.
std::string locale_letters(std::string_view locale) {
  // Bytes of other characters are all 0x80 or above in UTF-8, so walking bytes walks the ASCII letters.
  std::string letters;
  for (const char c : locale) {
    if (letters.size() == 5) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letters.push_back(c);
  }
  return letters;
}

Result<json> get_workspace_resource(std::string_view path, std::string_view locale,
                                    const std::optional<std::string>& project_id) {
  std::string url = workspace_api_url(path) + "?locale=" + locale_letters(locale);
  // The locale parameter is present even when empty, so "&" is right here. An invalid project
  // identifier is dropped, not refused, and the request goes out without a project.
  if (project_id && is_valid_api_id(*project_id)) url += "&projectId=" + *project_id;
  return workspace_text_request("GET", url, std::nullopt);
}

// The type test guards the conversion: a body whose code is the number 42 gives "server_error", as
// does a missing body.
std::string workspace_error_code(const std::optional<json>& body) {
  if (body) {
    const json::json_pointer pointer("/error/code");
    if (body->contains(pointer) && (*body)[pointer].is_string()) return (*body)[pointer].get<std::string>();
  }
  return "server_error";
}

Result<json> workspace_code_request(const std::string& method, const std::string& url,
                                    const std::optional<json>& body) {
  ApiResult result = send_api_request(method, url, body);
  if (result.ok()) return std::move(*result.data);
  // Taken before the branches because both attach it as the second part of the error. A refusal
  // whose body has the code "busy" gives "busy" first and this code beside it.
  std::string code = failure_code(*result.failure);
  if (std::holds_alternative<TransportFailure>(*result.failure)) return make_error(kOffline, std::move(code));
  return make_error(workspace_error_code(std::get<StatusFailure>(*result.failure).body), std::move(code));
}

Result<json> workspace_text_request(const std::string& method, const std::string& url,
                                    const std::optional<json>& body) {
  auto result = call_service_api(method, url, body);
  // The result holds either the JSON or an ApiError, so the error is read only once the JSON case
  // has returned.
  if (auto* value = std::get_if<json>(&result)) return std::move(*value);
  const auto& error = std::get<ApiError>(result);
  return make_error(error.text_or(kNoNetwork), error.code);
}

// Names and presence must match what the handlers read: projectId is optional for the two listings
// and read with opt_text, but required for the rename and read with text.
std::vector<CommandSpec> workspace_call_specs() {
  return {
      {"workspace_get",
       CommandKind::Async,
       {{"locale", convert::text}, {"projectId", convert::text, ArgPresence::optional}},
       StateAccess::none,
       workspace_get},
      {"workspace_videos",
       CommandKind::Async,
       {{"locale", convert::text}, {"projectId", convert::text, ArgPresence::optional}},
       StateAccess::none,
       workspace_videos},
      {"workspace_rename",
       CommandKind::Async,
       {{"projectId", convert::text}, {"name", convert::text}},
       StateAccess::none,
       workspace_rename},
      {"workspace_automation",
       CommandKind::Async,
       {{"id", convert::text}, {"active", convert::boolean}},
       StateAccess::none,
       workspace_automation},
      {"workspace_video_delete",
       CommandKind::Async,
       {{"outputId", convert::text}, {"kind", convert::text, ArgPresence::optional}},
       StateAccess::none,
       workspace_video_delete},
      {"account_sounds", CommandKind::Async, {}, StateAccess::none, account_sounds},
  };
}

}  // namespace trovalex
