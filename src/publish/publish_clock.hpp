// Every wait of a publication (back-offs between upload attempts, the post follow-up's pauses and its
// deadline) goes through this, so tests run them on a clock of their own.
#pragma once

#include <chrono>
#include <functional>

namespace trovalex {

struct PublishClock {
  // A monotonic time.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::seconds)> sleep;
};

// The steady clock and a real sleep.
PublishClock system_publish_clock();

}  // namespace trovalex
