// Reply bodies of commands: compact JSON text.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace trovalex {

// Compact JSON text of a command's result, object members in ascending key order. Text that is not valid
// UTF-8 cannot be encoded: the encoder's message comes back as the error.
Result<std::string> encode_json_reply(const nlohmann::json& value);

// null when there is no text, else the text as a JSON string.
Result<std::string> encode_optional_text_reply(const std::optional<std::string>& value);

}  // namespace trovalex
