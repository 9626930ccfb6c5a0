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

}  // namespace trovalex
