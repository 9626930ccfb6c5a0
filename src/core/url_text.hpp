// Percent-escapes in addresses and form data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trovalex {

// Decodes "%XX" escapes; a "%" that starts no escape stays as it is. With `plus_as_space`, "+" reads as a
// space (form data).
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Decodes "%XX" escapes strictly: no value for a broken escape or an encoded NUL.
std::optional<std::string> percent_decode_strict(std::string_view text);

}  // namespace trovalex
