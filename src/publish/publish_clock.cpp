/*
 * Pairs the steady clock, which changes of the system time do not move, with a sleep that blocks
 * the calling thread.
 */
#include "publish/publish_clock.hpp"

#include <thread>

namespace trovalex {

PublishClock system_publish_clock() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::seconds duration) { std::this_thread::sleep_for(duration); }};
}

}  // namespace trovalex
