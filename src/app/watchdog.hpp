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

  // The main view's page process ended under it. After a crash or an end for memory the page is reloaded
  // at once, on the same rules as an unforced reload except the silence: not while the window is hidden,
  // and not within 60 s of the last reload, so a page that dies again right after coming back is left to
  // the watchdog instead of looping. An end the program asked for reloads nothing. True when a reload was
  // asked for.
  bool on_page_process_ended(PageProcessEnd why);

 private:
  // What an unforced reload waits for: a window that is not hidden, and the spacing since the last reload.
  bool may_reload_unforced(std::uint64_t now) const;
  // Starts the page again from `now`, then asks the host to reload it; `line` goes to the log first.
  bool reload(std::uint64_t now, const char* line);

  Host& host_;
  Clock now_;
  Worker thread_;  // last: stopped and joined before the rest goes
};

}  // namespace trovalex
