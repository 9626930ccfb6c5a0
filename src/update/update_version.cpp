/*
 * Parses and orders semantic versions, and rewrites publication dates for display. Parsing cuts
 * the text from the right, build part first, then pre-release, then the three numbers, and refuses
 * it at the first broken rule. Comparison relies on that strictness, because it ranks numbers as
 * digit strings without converting them. Dates are read at fixed positions, range-checked, then
 * printed with their own offset.
 */
#include "update/update_version.hpp"

#include <cstdio>

namespace trovalex {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool all_digits(std::string_view s) {
  // Refusing empty text here also lets `valid_number` read the first character without a check of
  // its own.
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// A number part: digits, no leading zero unless it is "0".
bool valid_number(std::string_view s) {
  return all_digits(s) && (s.size() == 1 || s[0] != '0');
}

bool identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::vector<std::string>> split_identifiers(std::string_view text, bool numeric_rule) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches doubled, leading and trailing dots: after a trailing dot, `start` equals the text's
    // length and the part is empty.
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (!identifier_char(c)) return std::nullopt;
    // Leading zeros are refused only under the numeric rule, which the pre-release uses and the
    // build part does not: 1.0.0-01 fails, 1.0.0+01 passes.
    if (numeric_rule && all_digits(part) && !valid_number(part)) return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

int compare_numbers(const std::string& a, const std::string& b) {
  // With no leading zeros, more digits means a larger number: "10" beats "9", though plain text
  // order would say the opposite. At equal length, text order and numeric order agree.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // The build part goes first because it may contain hyphens: in 1.0.0+a-b, looking for the dash
  // first would find a false pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    auto build = split_identifiers(core.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = split_identifiers(core.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    core = core.substr(0, dash);
  }
  const auto first = core.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = core.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view major = core.substr(0, first);
  const std::string_view minor = core.substr(first + 1, second - first - 1);
  const std::string_view patch = core.substr(second + 1);
  if (!valid_number(major) || !valid_number(minor) || !valid_number(patch)) return std::nullopt;
  v.major = std::string(major);
  v.minor = std::string(minor);
  v.patch = std::string(patch);
  return v;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  for (auto [x, y] : {std::pair{&a.major, &b.major}, {&a.minor, &b.minor}, {&a.patch, &b.patch}}) {
    if (int c = compare_numbers(*x, *y); c != 0) return c;
  }
  // A pre-release ranks below the release itself.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool xn = all_digits(x);
    const bool yn = all_digits(y);
    int c = 0;
    if (xn && yn) {
      c = compare_numbers(x, y);
    } else if (xn != yn) {
      c = xn ? -1 : 1;  // numbers rank below words
    } else {
      c = x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal at this point, so the longer list ranks higher: 1.0.0-alpha
  // comes before 1.0.0-alpha.1.
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

namespace {

bool read_fixed(std::string_view s, std::size_t at, std::size_t count, int& out) {
  if (at + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// `month` must be 1 to 12, as it indexes the table; the caller tests the month before it calls
// this.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<std::string> format_update_date(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test must come before the direct reads of separators, the last of which is at index
  // 16. Nineteen characters cover the date and time up to the seconds.
  if (!read_fixed(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !read_fixed(s, 5, 2, month) ||
      s[7] != '-' || !read_fixed(s, 8, 2, day) || !(s[10] == 'T' || s[10] == 't' || s[10] == ' ') ||
      !read_fixed(s, 11, 2, hour) || s[13] != ':' || !read_fixed(s, 14, 2, minute) || s[16] != ':' ||
      !read_fixed(s, 17, 2, second))
    return std::nullopt;
  // A second of 60 is refused, so leap seconds do not parse.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  std::size_t at = 19;
  std::string fraction;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t begin = at;
    while (at < s.size() && is_digit(s[at]))
      ++at;
    if (at == begin) return std::nullopt;
    // Digits past the ninth are cut off, not rounded.
    fraction = std::string(s.substr(begin, std::min<std::size_t>(at - begin, 9)));  // nanoseconds
  }
  // "250" becomes "25", while "000" becomes empty and then "0".
  while (!fraction.empty() && fraction.back() == '0')
    fraction.pop_back();
  if (fraction.empty()) fraction = "0";

  int offset_hours = 0, offset_minutes = 0;
  bool negative = false;
  // Both forms must end exactly at the end of the text, so anything after the offset makes the
  // date invalid.
  if (at + 1 == s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    // UTC
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && read_fixed(s, at + 1, 2, offset_hours) &&
             s[at + 3] == ':' && read_fixed(s, at + 4, 2, offset_minutes)) {
    if (offset_hours > 23 || offset_minutes > 59) return std::nullopt;
    // An offset of -00:00 is printed with a plus sign.
    negative = s[at] == '-' && (offset_hours != 0 || offset_minutes != 0);
  } else {
    return std::nullopt;
  }
  char head[64];
  // The hour has no leading zero, and the closing dot awaits the fraction:
  // 2025-03-01T09:05:00.250-05:30 becomes "2025-03-01 9:05:00.25 -05:30:00".
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %d:%02d:%02d.", year, month, day, hour, minute, second);
  char tail[32];
  std::snprintf(tail, sizeof tail, " %c%02d:%02d:00", negative ? '-' : '+', offset_hours, offset_minutes);
  return std::string(head) + fraction + tail;
}

}  // namespace trovalex
