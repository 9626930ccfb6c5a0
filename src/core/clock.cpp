/*
 * Floors a system-clock time to whole seconds, with any time before 1970 giving 0 so the unsigned
 * result cannot wrap.
 */
#include "core/clock.hpp"

namespace trovalex {

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point at) {
  const auto since_epoch = at.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
}

std::uint64_t unix_now_secs() {
  return unix_secs_at(std::chrono::system_clock::now());
}

}  // namespace trovalex
