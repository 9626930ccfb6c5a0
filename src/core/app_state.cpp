/*
 * Holds the process-wide flags and decides from the page's last sign of life whether it still
 * counts as alive.
 */
#include "core/app_state.hpp"

#include <algorithm>

namespace trovalex {

ProcessFlags& process_flags() {
  static ProcessFlags flags;
  return flags;
}

bool page_is_alive(std::uint64_t beat_at, std::uint64_t started_at, std::uint64_t now) {
  const std::uint64_t last = std::max(beat_at, started_at);
  if (last == 0) return true;
  // A clock set back gives a silence of 0; the unsigned subtraction would wrap to a huge number.
  const std::uint64_t silence = now > last ? now - last : 0;
  return silence <= kPageSilenceLimitSecs;
}

bool page_is_alive(const ProcessFlags& flags, std::uint64_t now) {
  return page_is_alive(flags.renderer_beat_at.load(), flags.renderer_started_at.load(), now);
}

}  // namespace trovalex
