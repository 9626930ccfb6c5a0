/*
 * Applies the closing and quitting rules to the host. Each request looks up the state and the
 * flags afresh, since a job may end or the page fall silent between two requests. Holding a close
 * or an exit means returning false after the page was sent the question; the answer comes back
 * later by another way.
 */
#include "app/window_rules.hpp"

#include "app/quit_rules.hpp"

namespace trovalex {

CloseAction decide_close(bool quitting, bool tray_present, bool job_running, bool page_alive) {
  // Tested first: with a tray icon present, a quit under way would otherwise only hide the window.
  if (quitting) return CloseAction::Close;
  // Hiding ends nothing, so a running job needs no question here.
  if (tray_present) return CloseAction::HideToTray;
  if (!job_running) return CloseAction::Close;
  return page_alive ? CloseAction::AskPage : CloseAction::StopJobThenClose;
}

WindowRules::WindowRules(Host& host, StateLookup state, Clock now)
    : host_(host), state_(std::move(state)), now_(std::move(now)) {}

bool WindowRules::page_alive() const {
  return page_is_alive(process_flags(), now_());
}

void WindowRules::emit_close_requested() {
  host_.emit("app:close-requested", nullptr);
}

bool WindowRules::on_close_requested() {
  ProcessFlags& flags = process_flags();
  AppState* state = state_();
  switch (decide_close(flags.quitting, flags.tray_present, is_job_running(state), page_alive())) {
    case CloseAction::Close:
      return true;
    case CloseAction::HideToTray:
      host_.hide_main_window();
      return false;
    case CloseAction::AskPage:
      emit_close_requested();
      return false;
    case CloseAction::StopJobThenClose:
      if (state != nullptr) stop_job(state->job_slot);
      return true;
  }
  return true;
}

bool WindowRules::on_exit_requested() {
  if (process_flags().quitting || !is_job_running(state_()) || !page_alive()) return true;
  // Looks at job and page once more: it asks the page, or quits if the job has ended in between.
  request_quit();
  return false;
}

void WindowRules::on_focus_gained() {
  // Read and cleared in one step, so one request gives one reload.
  if (process_flags().reload_site_on_focus.exchange(false)) host_.reload_site_view();
}

void WindowRules::on_resized() {
  host_.emit("window:relayout", nullptr);
}

void WindowRules::request_quit() {
  AppState* state = state_();
  if (is_job_running(state) && page_alive()) {
    // The window may be hidden in the tray, where the page's question would not be seen.
    host_.show_main_window();
    emit_close_requested();
    return;
  }
  quit_app(host_, state);
}

}  // namespace trovalex
