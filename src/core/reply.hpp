// Reply bodies of commands: compact JSON text, and the text in which the page's command call receives one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace trovalex {

// Compact JSON text of a command's result, object members in ascending key order. Text that is not valid
// UTF-8 cannot be encoded: the encoder's message comes back as the error.
Result<std::string> encode_json_reply(const nlohmann::json& value);

// null when there is no text, else the text as a JSON string.
Result<std::string> encode_optional_text_reply(const std::optional<std::string>& value);

// What the page's command call receives for an answer, given the JSON text of its value (ok) or of its
// error: {"ok":true,"value":V}, {"ok":false,"error":E}, or {"ok":false,"error":E,"code":C} for a failure
// with a machine code. `body` is taken, not copied, when it has room for the rest.
std::string page_reply_text(bool ok, std::string body, std::string_view code);

}  // namespace trovalex
