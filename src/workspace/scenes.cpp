/*
 * Sends scene requests and folds each reply that has an HTTP status into one SceneResult, be it a
 * success or a refusal. Only a request without a status becomes an error of the Result, so a
 * caller has two levels to look at. scene_request covers the whole path from URL to JSON, while
 * the catalogue uses wrap_scene_result directly to join three results. The commands are thin: they
 * pick the path and the method and pass the arguments on.
 */
#include "workspace/scenes.hpp"

#include "core/service_config.hpp"
#include "workspace/api_id.hpp"
#include "workspace/workspace_api.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

constexpr std::size_t kRequestIdBytes = 36;

bool is_request_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// The suffix is a fixed text from the commands below, so only the identifier needs a check. An
// invalid one gives "not_found" without a request.
Result<json> by_id(const std::string& method, const std::string& id, std::string_view suffix,
                   const std::optional<json>& body) {
  if (!is_valid_api_id(id)) return make_error("not_found");
  return scene_request(method, "/scene-clips/" + id + std::string(suffix), body);
}

}  // namespace

std::string scene_api_url(std::string_view path) {
  return get_service_base_url() + "/api/desktop/v1" + std::string(path);
}

// Either data or status with error appears, chosen by ok; a success does not carry its HTTP
// status.
json SceneResult::to_json() const {
  if (ok) return json{{"ok", true}, {"data", data}};
  return json{{"ok", false}, {"status", status}, {"error", error}};
}

// Sorts three cases. A successful reply passes its data on. A 402 whose body is {"error": {"code":
// "x"}} gives ok false, status 402 and that inner object. A transport failure leaves as "offline"
// with its own code beside it.
Result<SceneResult> wrap_scene_result(const ApiResult& outcome) {
  SceneResult result;
  if (outcome.ok()) {
    result.ok = true;
    result.data = *outcome.data;
    return result;
  }
  if (std::holds_alternative<TransportFailure>(*outcome.failure))
    return make_error("offline", failure_code(*outcome.failure));
  const auto& failure = std::get<StatusFailure>(*outcome.failure);
  result.status = failure.status;
  // Set first as the fallback: a body that is missing, is not an object or has a plain string as
  // its "error" still leaves an object with a code.
  result.error = json{{"code", "server_error"}};
  if (failure.body && failure.body->is_object()) {
    const auto found = failure.body->find("error");
    if (found != failure.body->end() && found->is_object()) result.error = *found;
  }
  return result;
}

Result<json> scene_request(const std::string& method, std::string_view path, const std::optional<json>& body,
                           const std::optional<std::string>& request_id) {
  TRY_ASSIGN(SceneResult result,
             wrap_scene_result(send_api_request(method, scene_api_url(path), body, request_id)));
  return result.to_json();
}

// Tests the length and the characters, not the position of the dashes: 36 dashes pass, 35 digits
// do not.
std::optional<std::string> valid_request_id(const std::optional<std::string>& request_id) {
  if (!request_id || request_id->size() != kRequestIdBytes) return std::nullopt;
  for (const char c : *request_id) {
    if (!is_request_id_char(c)) return std::nullopt;
  }
  return request_id;
}

// The requests run one after another. A refusal stays in its own member, so voices and styles can
// arrive beside models marked ok: false. A transport failure ends the call and discards what was
// already loaded.
Result<json> load_scene_catalog(std::string_view lang) {
  TRY_ASSIGN(SceneResult models,
             wrap_scene_result(send_api_request("GET", scene_api_url("/ai-models"), std::nullopt)));
  TRY_ASSIGN(SceneResult voices,
             wrap_scene_result(send_api_request("GET", scene_api_url("/scene-clips/voices"), std::nullopt)));
  // Only ASCII letters go into the query, so it never needs encoding.
  const std::string styles_path = "/art-styles?lang=" + locale_letters(lang);
  TRY_ASSIGN(SceneResult styles,
             wrap_scene_result(send_api_request("GET", scene_api_url(styles_path), std::nullopt)));
  return json{{"models", models.to_json()}, {"voices", voices.to_json()}, {"styles", styles.to_json()}};
}

std::vector<CommandSpec> scene_command_specs() {
  return {
      {"scene_catalog",
       CommandKind::Async,
       {{"lang", convert::text}},
       StateAccess::none,
       [](CommandContext& ctx) { return load_scene_catalog(ctx.args.text("lang")); }},
      {"scene_draft",
       CommandKind::Async,
       {{"input", convert::any}},
       StateAccess::none,
       [](CommandContext& ctx) {
         return scene_request("POST", "/scene-clips/draft", ctx.args.get("input"));
       }},
      {"scene_quote",
       CommandKind::Async,
       {{"plan", convert::any}},
       StateAccess::none,
       [](CommandContext& ctx) { return scene_request("POST", "/scene-clips/quote", ctx.args.get("plan")); }},
      {"scene_create",
       CommandKind::Async,
       {{"plan", convert::any}, {"requestId", convert::text, ArgPresence::optional}},
       StateAccess::none,
       [](CommandContext& ctx) {
         // A missing or malformed requestId does not stop the creation: the request goes out
         // without an identifier.
         return scene_request("POST", "/scene-clips", ctx.args.get("plan"),
                              valid_request_id(ctx.args.opt_text("requestId")));
       }},
      {"scene_get",
       CommandKind::Async,
       {{"id", convert::text}},
       StateAccess::none,
       [](CommandContext& ctx) { return by_id("GET", ctx.args.text("id"), "", std::nullopt); }},
      {"scene_cancel",
       CommandKind::Async,
       {{"id", convert::text}},
       StateAccess::none,
       [](CommandContext& ctx) { return by_id("POST", ctx.args.text("id"), "/cancel", json::object()); }},
  };
}

}  // namespace trovalex
