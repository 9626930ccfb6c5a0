/*
 * Decides when a silent or ended page is loaded again, and when its process may be ended.
 * RendererWatchdog works from stamps in the process flags (last beat, last start, last reload),
 * and its reloads all pass through reload(), which resets them. PageProcessEnds keeps its own
 * times and only answers questions: its caller reports loads, calls and ends to it.
 */
#include "app/watchdog.hpp"

#include <algorithm>
#include <cstdio>

#include "core/app_state.hpp"

namespace trovalex {

RendererWatchdog::RendererWatchdog(Host& host, Clock now) : host_(host), now_(std::move(now)) {}

bool RendererWatchdog::revive(bool force) {
  ProcessFlags& flags = process_flags();
  // Both are 0 until a page was started: there is nothing to revive yet.
  const std::uint64_t last = std::max(flags.renderer_beat_at.load(), flags.renderer_started_at.load());
  if (last == 0) return false;
  if (page_is_alive(flags.renderer_beat_at, flags.renderer_started_at, now_())) return false;
  const std::uint64_t now = now_();
  if (!force && !may_reload_unforced(now)) return false;
  char line[80];
  std::snprintf(line, sizeof line, "[app] vue muette depuis plus de %llu s : rechargement",
                static_cast<unsigned long long>(kPageSilenceLimitSecs));
  return reload(now, line);
}

bool RendererWatchdog::on_page_process_ended(PageProcessEnd why) {
  if (why == PageProcessEnd::Requested) return false;
  const std::uint64_t now = now_();
  // Silence is not tested here: the last beat may be seconds old although the process is gone.
  if (!may_reload_unforced(now)) return false;
  return reload(now, "[app] vue rechargée après l'arrêt de son processus web");
}

bool RendererWatchdog::may_reload_unforced(std::uint64_t now) const {
  if (host_.main_window_visible() == std::optional<bool>(false)) return false;
  const std::uint64_t reloaded = process_flags().renderer_reloaded_at;
  // A clock set back counts as no time elapsed, where a plain unsigned subtraction would wrap to a
  // huge wait and allow the reload.
  return (now > reloaded ? now - reloaded : 0) >= kReloadSpacingSecs;
}

bool RendererWatchdog::reload(std::uint64_t now, const char* line) {
  ProcessFlags& flags = process_flags();
  // Stamped before the host is asked: the old beat no longer counts and the new page gets its full
  // time to start, so the next check does not reload it again.
  flags.renderer_reloaded_at = now;
  flags.renderer_started_at = now;
  flags.renderer_beat_at = 0;
  if (!host_.main_window_visible().has_value()) return false;
  std::fprintf(stderr, "%s\n", line);
  host_.reload_main_view();
  return true;
}

void RendererWatchdog::start() {
  thread_ = Worker([this](const std::stop_token& stop) {
    while (!wait_or_stop(stop, kWatchdogPeriod))
      revive(false);
  });
}

void PageProcessEnds::load_began(std::uint64_t now) {
  load_began_at_ = now;
}

void PageProcessEnds::page_called(std::uint64_t now) {
  called_at_ = now;
}

bool PageProcessEnds::may_end(std::uint64_t now) const {
  const auto since = [now](std::uint64_t then) { return now > then ? now - then : 0; };
  if (since(std::max(load_began_at_, ended_at_)) < kPageSilenceLimitSecs) return false;
  if (ended_at_ == 0) return true;
  // A page that called since the last end came back: the next end waits only the first spacing again.
  return since(ended_at_) >= (called_at_ > ended_at_ ? kReloadSpacingSecs : spacing_);
}

void PageProcessEnds::ended(std::uint64_t now) {
  // The first end leaves the spacing at 60; later ones without a call make it 120, 240, 480, then
  // 960, where it stays.
  if (ended_at_ != 0)
    spacing_ =
        called_at_ > ended_at_ ? kReloadSpacingSecs : std::min(spacing_ * 2, kLongestProcessEndSpacingSecs);
  ended_at_ = now;
}

void RendererWatchdog::on_second_instance() {
  host_.show_main_window();
  revive(true);
}

}  // namespace trovalex
