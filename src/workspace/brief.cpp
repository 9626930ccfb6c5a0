/*
 * Forwards the two brief commands to the service as POST requests. Both handlers end in
 * post_brief, which builds the address, sends the body and turns an API error into a command
 * error. The answer path checks its identifier first, because that text becomes part of the
 * address. No state is kept between calls, so the caller supplies the identifier each time.
 */
#include "workspace/brief.hpp"

#include "core/service_config.hpp"
#include "session/service_api.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxBriefIdBytes = 64;

}  // namespace

bool is_brief_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxBriefIdBytes) return false;
  for (const char c : id) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

Result<json> post_brief(std::string_view path, const json& body) {
  const std::string url = get_service_base_url() + "/api/desktop/v1/brief" + std::string(path);
  auto result = call_service_api("POST", url, body);
  if (auto* data = std::get_if<json>(&result)) return std::move(*data);
  const ApiError& error = std::get<ApiError>(result);
  // The message is dereferenced only once offline() is false, so the order of this test matters.
  return make_error(error.offline() ? "offline" : *error.message, error.code);
}

Result<json> start_brief(const json& body) {
  return post_brief("", body);
}

Result<json> answer_brief(const std::string& id, const json& body) {
  // Nothing is sent for an identifier that could leave the brief's address.
  if (!is_brief_id(id)) return make_error("brief inconnu");
  // For the identifier "ab1" the address ends in /brief/ab1/answer.
  return post_brief("/" + id + "/answer", body);
}

std::vector<CommandSpec> brief_command_specs() {
  return {
      {"brief_start",
       CommandKind::Async,
       {{"body", convert::any}},
       StateAccess::none,
       [](CommandContext& ctx) { return start_brief(ctx.args.get("body")); }},
      {"brief_answer",
       CommandKind::Async,
       {{"id", convert::text}, {"body", convert::any}},
       StateAccess::none,
       [](CommandContext& ctx) { return answer_brief(ctx.args.text("id"), ctx.args.get("body")); }},
  };
}

}  // namespace trovalex
