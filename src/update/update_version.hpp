// Version texts of updates (semantic versions) and the publication date shown with an update.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovalex {

// A semantic version: MAJOR.MINOR.PATCH, an optional "-" pre-release and an optional "+" build part, with
// no leading zeros in numbers. Numbers are kept as their digits, so any length compares.
struct SemanticVersion {
  std::string major;
  std::string minor;
  std::string patch;
  std::vector<std::string> pre_release;
  std::string build;
};

// None unless `text` is a strict semantic version (no "v" prefix, no missing part).
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: negative when a < b, 0 when equal (the build part is ignored), positive when a > b.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// An RFC 3339 date-time ("2025-03-01T00:00:00Z", "…T10:20:30.5+02:00") in the form shown with an update:
// "2025-03-01 0:00:00.0 +00:00:00" (its own offset kept, fraction without trailing zeros, at least one
// digit). None when the text is not a valid RFC 3339 date-time.
std::optional<std::string> format_update_date(std::string_view s);

}  // namespace trovalex
