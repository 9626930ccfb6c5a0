// UTF-8 helpers: lossy decoding (invalid sequences become U+FFFD) and code-point walks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trovalex::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes text, turning every invalid or truncated sequence into U+FFFD, as WHATWG decoders do.
std::u32string decode_lossy(std::string_view bytes);
// The same text re-encoded as valid UTF-8.
std::string sanitize(std::string_view bytes);
std::string encode(std::u32string_view code_points);
void append(std::string& out, char32_t cp);
bool is_valid(std::string_view bytes);

// Control characters: U+0000 to U+001F and U+007F to U+009F.
inline bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}
// Unicode White_Space.
bool is_white_space(char32_t cp);

// The text without Unicode white space at both ends.
std::string trim(std::string_view text);

// The first `count` characters (code points) of valid text.
std::string take_chars(std::string_view text, std::size_t count);

}  // namespace trovalex::utf8
