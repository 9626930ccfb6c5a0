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
// The longest wait between two ends of a page process that keeps not answering.
inline constexpr std::uint64_t kLongestProcessEndSpacingSecs = 960;

// When the host may end the main view's page process because it does not answer, to start the page again in
// a new one. A process is not judged before it had the time a page has to start (30 s), counted from when
// the page's last load began or from the end that started it: on a busy machine a process that is starting
// may not answer for many seconds. So a process is ended at most once per load, and ends of processes that
// keep not answering come further and further apart (60 s, then twice the last wait, at most 16 min), until
// the page calls the host again. Meanwhile a silent page gets reloads, which a process that is only slow
// takes in its turn. Times are whole seconds of `unix_now_secs`. Main thread only.
class PageProcessEnds {
 public:
  // A load of the page began at `now`.
  void load_began(std::uint64_t now);
  // The page called the host at `now`: its process runs scripts. The next end waits only the first spacing.
  void page_called(std::uint64_t now);
  // Whether the page's process may be ended now.
  bool may_end(std::uint64_t now) const;
  // The process was ended at `now`: the page loads again in a new one, whose start begins then.
  void ended(std::uint64_t now);

 private:
  std::uint64_t load_began_at_ = 0;
  std::uint64_t ended_at_ = 0;   // 0: never
  std::uint64_t called_at_ = 0;  // 0: never
  std::uint64_t spacing_ = kReloadSpacingSecs;
};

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
