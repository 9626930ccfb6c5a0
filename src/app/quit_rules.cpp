#include "app/quit_rules.hpp"

#include <signal.h>

#include "clips/link_import.hpp"

namespace trovalex {

bool is_job_running(const AppState* state) {
  return state != nullptr && state->job_slot->occupied();
}

void stop_job(const SlotHandle<ChildProcess>& job_slot) {
  job_slot->with([](std::optional<ChildProcess>& child) {
    if (!child) return;
    process_flags().job_cancel_requested = true;
    child->kill_tree(SIGKILL);
  });
}

void stop_live(const SlotHandle<LiveProcess>& live_slot, std::chrono::milliseconds grace) {
  live_slot->with([grace](std::optional<LiveProcess>& live) {
    if (!live) return;
    LiveProcess process = std::move(*live);
    live.reset();
    (void)process.child.write_stdin("{\"cmd\":\"stop\"}\n");
    process.child.close_stdin();
    process.child.wait_for(grace);
    // Also what it started, should it have ended first.
    process.child.kill_tree(SIGKILL);
    process.child.wait();
  });
}

// Each run is marked cancelled before its process tree goes, so it leaves no partial file behind.
void stop_downloads(const AppState& state) {
  cancel_link_import(state.link_import_slot);
  cancel_link_import(state.video_download_slot);
}

void stop_children(const AppState& state) {
  stop_job(state.job_slot);
  stop_live(state.live_slot);
  stop_downloads(state);
}

}  // namespace trovalex
