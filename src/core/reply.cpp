#include "core/reply.hpp"

namespace trovalex {

Result<std::string> encode_json_reply(const nlohmann::json& value) {
  try {
    std::string out;
    out.reserve(128);
    out = value.dump();
    return out;
  } catch (const nlohmann::json::exception& ex) {
    return make_error(ex.what());
  }
}

Result<std::string> encode_optional_text_reply(const std::optional<std::string>& value) {
  if (!value) return std::string("null");
  return encode_json_reply(nlohmann::json(*value));
}

std::string page_reply_text(bool ok, std::string body, std::string_view code) {
  const std::string_view head = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  const std::string tail =
      ok || code.empty() ? std::string("}") : R"(,"code":)" + nlohmann::json(std::string(code)).dump() + "}";
  // One block of the final size: the value's text moves within it instead of being copied beside it.
  body.reserve(head.size() + body.size() + tail.size());
  body.insert(0, head);
  body += tail;
  return body;
}

}  // namespace trovalex
