/*
 * Accepts or rejects an identifier by its length first, then byte by byte, stopping at the first
 * byte outside the set.
 */
#include "workspace/api_id.hpp"

namespace trovalex {

bool is_valid_api_id(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  for (const char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace trovalex
