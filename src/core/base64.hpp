// Standard base64 as the page sends files: the alphabet A-Z, a-z, 0-9, "+" and "/", "=" padding to a
// multiple of four, nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trovalex {

// The decoded bytes, or nothing when the text is not canonical padded standard base64 (white space, line
// breaks, a "data:" prefix, missing or extra padding and unused bits that are not zero are all refused).
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace trovalex
