// What closing the main window and quitting do: a running clip job holds them while the page is alive and
// asks the user first; a tray icon turns closing into hiding; a silent page holds nothing.
#pragma once

#include <cstdint>
#include <functional>

#include "core/app_state.hpp"
#include "host/host.hpp"

namespace trovalex {

enum class CloseAction {
  Close,             // let the window close (the program then exits)
  HideToTray,        // keep running with the window hidden
  AskPage,           // hold the close and send "app:close-requested"
  StopJobThenClose,  // the page is silent: end the job, then close
};

CloseAction decide_close(bool quitting, bool tray_present, bool job_running, bool page_alive);

class WindowRules {
 public:
  using StateLookup = std::function<AppState*()>;
  using Clock = std::function<std::uint64_t()>;

  WindowRules(Host& host, StateLookup state, Clock now);

  // The main window's close button. True when the window may close.
  bool on_close_requested();
  // The main loop is about to end because the last window went away. True when it may.
  bool on_exit_requested();
  void on_focus_gained();
  void on_resized();
  // Quits unless a job would be lost without the user's say (the tray's "quit").
  void request_quit();

 private:
  bool page_alive() const;
  void emit_close_requested();

  Host& host_;
  StateLookup state_;
  Clock now_;
};

}  // namespace trovalex
