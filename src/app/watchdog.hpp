// The page proves every few seconds that it is alive; when it falls silent, the main view is reloaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/worker.hpp"
#include "host/host.hpp"

namespace trovalex {

inline constexpr std::uint64_t kReloadSpacingSecs = 60;
inline constexpr std::chrono::seconds kWatchdogPeriod{10};

class RendererWatchdog {
 public:
  using Clock = std::function<std::uint64_t()>;

  RendererWatchdog(Host& host, Clock now);

  // Reloads the main view when its page has been silent more than 30 s. Unless forced, a hidden window
  // is left alone and reloads are at least 60 s apart. True when a reload was asked for.
  bool revive(bool force);

  // The watchdog thread: a check every 10 s until the watchdog goes, which stops and joins it.
  void start();

  // A second start of the program: the window comes forward, and a silent page is reloaded at once.
  void on_second_instance();

 private:
  Host& host_;
  Clock now_;
  Worker thread_;  // last: stopped and joined before the rest goes
};

}  // namespace trovalex
