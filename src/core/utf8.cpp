/*
 * Converts between UTF-8 bytes and code points without ever failing on bad input. Decoding goes
 * through walk(), which hands a sink one code point and a validity flag per sequence, with
 * kReplacement standing for each ill-formed piece. Encoding goes through append(). The text
 * helpers combine the two, so their results are well-formed even when their input is not.
 */
#include "core/utf8.hpp"

#include <cstdint>

namespace trovalex::utf8 {
namespace {

// Length of the sequence a lead byte starts, 0 for a byte that cannot start one.
int sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are left out: they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Allowed range of the second byte for a lead byte (excludes overlongs, surrogates and > U+10FFFF).
bool second_byte_ok(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;
    // 0xED 0xA0 would begin U+D800, the first surrogate.
    case 0xED:
      return b >= 0x80 && b <= 0x9F;
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;
    // 0xF4 0x8F 0xBF 0xBF is U+10FFFF, the last code point.
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;
    default:
      return b >= 0x80 && b <= 0xBF;
  }
}

template <typename Sink>
void walk(std::string_view bytes, Sink&& sink) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const int len = sequence_length(lead);
    if (len == 1) {
      sink(static_cast<char32_t>(lead), true);
      ++i;
      continue;
    }
    if (len == 0) {
      sink(kReplacement, false);
      ++i;
      continue;
    }
    // Keeps the lead's payload bits, then each further byte adds six: 0xE2 0x82 0xAC goes 0x2,
    // 0x82, 0x20AC.
    char32_t cp = lead & (0xFF >> (len + 1));
    std::size_t j = 1;
    for (; j < static_cast<std::size_t>(len) && i + j < n; ++j) {
      const auto b = static_cast<unsigned char>(bytes[i + j]);
      const bool ok = j == 1 ? second_byte_ok(lead, b) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (j == static_cast<std::size_t>(len)) {
      sink(cp, true);
    } else {
      // A maximal valid prefix of a sequence counts as one error.
      sink(kReplacement, false);
    }
    // The byte that broke a sequence is not consumed but read again as a lead: 0xE2 0x82 0x41
    // gives one replacement, then "A". j is at least 1, so the loop always advances.
    i += j;
  }
}

}  // namespace

void append(std::string& out, char32_t cp) {
  // Surrogates and values past the last code point have no UTF-8 form.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u32string decode_lossy(std::string_view bytes) {
  std::u32string out;
  // Each code point uses up at least one byte, so this never has to grow.
  out.reserve(bytes.size());
  walk(bytes, [&](char32_t cp, bool) { out.push_back(cp); });
  return out;
}

std::string sanitize(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  walk(bytes, [&](char32_t cp, bool) { append(out, cp); });
  return out;
}

std::string encode(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points)
    append(out, cp);
  return out;
}

bool is_valid(std::string_view bytes) {
  bool valid = true;
  // The flag is needed because kReplacement may also be properly encoded in the input, which is
  // valid.
  walk(bytes, [&](char32_t, bool ok) { valid = valid && ok; });
  return valid;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Works on code points so that multi-byte spaces are recognised. Inner white space stays, text of
// nothing but white space gives an empty string, and ill-formed bytes come back replaced.
std::string trim(std::string_view text) {
  const std::u32string cps = decode_lossy(text);
  std::size_t first = 0, last = cps.size();
  while (first < last && is_white_space(cps[first]))
    ++first;
  while (last > first && is_white_space(cps[last - 1]))
    --last;
  return encode(cps.substr(first, last - first));
}

std::string take_chars(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t taken = 0;
  walk(text, [&](char32_t cp, bool) {
    // Counts code points, so a letter with a separate combining accent takes two. walk() cannot be
    // stopped early: the rest of the text is still read, just not kept.
    if (taken < count) append(out, cp);
    ++taken;
  });
  return out;
}

}  // namespace trovalex::utf8
