/*
 * Decodes base64 four characters at a time into 24 bits, then writes out one to three bytes,
 * refusing the whole text at the first irregularity.
 */
#include "core/base64.hpp"

namespace trovalex {

namespace {

// Gives -1 for "=" too, which is how padding anywhere but at the end gets refused.
int digit_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    int pad = 0;
    if (last) {
      if (text[at + 3] == '=') pad = text[at + 2] == '=' ? 2 : 1;
    }
    std::uint32_t group = 0;
    for (int i = 0; i < 4; ++i) {
      int d = 0;
      // Padding counts as zero bits. "TQ==" gives 19, 16, 0, 0, so the group is 0x4D0000 and one
      // byte, "M", comes out. "TR==" gives 0x4D1000 and is refused below for its stray bits.
      if (i >= 4 - pad) {
        d = 0;
      } else {
        d = digit_of(text[at + static_cast<std::size_t>(i)]);
        if (d < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(d);
    }
    // The unused bits of a padded group must be zero, so each byte string has one spelling.
    if (pad == 1 && (group & 0xFFu) != 0) return std::nullopt;
    if (pad == 2 && (group & 0xFFFFu) != 0) return std::nullopt;
    out.push_back(static_cast<char>((group >> 16) & 0xFFu));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xFFu));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFFu));
  }
  return out;
}

}  // namespace trovalex
