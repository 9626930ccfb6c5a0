/*
 * Two single-pass decoders share escape_at() and differ in how they treat a bad escape: one copies
 * it through, the other gives up. Decoded bytes are not checked as UTF-8.
 */
#include "core/url_text.hpp"

namespace trovalex {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the escape at `i` ("%XX"), or -1.
int escape_at(std::string_view text, std::size_t i) {
  // The length test keeps both digit reads in bounds: "%4" at the end is no escape.
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  const int hi = hex_digit(text[i + 1]);
  const int lo = hex_digit(text[i + 2]);
  // "%2F" gives 2 * 16 + 15 = 47, a slash.
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (const int byte = escape_at(text, i); byte >= 0) {
      out.push_back(static_cast<char>(byte));
      // With the loop's own step this passes the whole escape, and output is never rescanned:
      // "%2541" yields "%41".
      i += 2;
    } else {
      out.push_back(plus_as_space && text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int byte = escape_at(text, i);
    if (byte <= 0) return std::nullopt;  // broken, or an encoded NUL
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

}  // namespace trovalex
