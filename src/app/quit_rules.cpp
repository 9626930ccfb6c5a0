#include "app/quit_rules.hpp"

#include <thread>

#include <signal.h>

#include "clips/link_import.hpp"
#include "host/host.hpp"
#include "live/live_process.hpp"

namespace trovalex {

bool is_job_running(const AppState* state) {
  return state != nullptr && state->job_slot->occupied();
}

void stop_job(const SlotHandle<ChildProcess>& job_slot, std::chrono::milliseconds grace) {
  const pid_t pid = job_slot->with([](std::optional<ChildProcess>& child) -> pid_t {
    if (!child) return -1;
    process_flags().job_cancel_requested = true;
    // The pipeline removes its partial files and stops its tools on SIGTERM.
    child->kill_tree(SIGTERM);
    return child->pid();
  });
  if (pid <= 0) return;
  // What is still there after the grace is killed, off the caller's thread. The runner takes the child out
  // of the slot once it has ended, and a later job is another process: only this one is killed.
  std::thread([job_slot, pid, grace] {
    std::this_thread::sleep_for(grace);
    job_slot->with([pid](std::optional<ChildProcess>& child) {
      if (child && child->pid() == pid) child->kill_tree(SIGKILL);
    });
  }).detach();
}

bool wait_job_end(const SlotHandle<ChildProcess>& job_slot, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (job_slot->occupied()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Each run is marked cancelled before its process tree goes, so it leaves no partial file behind.
void stop_downloads(const AppState& state) {
  cancel_link_import(state.link_import_slot);
  cancel_link_import(state.video_download_slot);
}

void stop_children(const AppState& state) {
  stop_job(state.job_slot);
  stop_live(state);
  stop_downloads(state);
}

void quit_app(Host& host, const AppState* state) {
  process_flags().quitting = true;
  if (state == nullptr) {
    host.exit_app(0);
    return;
  }
  host.hide_main_window();
  // The children get their grace away from the main thread; the program ends once the job is gone.
  std::thread([&host, state] {
    stop_children(*state);
    (void)wait_job_end(state->job_slot, kJobStopGrace + std::chrono::seconds(2));
    host.run_on_main([&host] { host.exit_app(0); });
  }).detach();
}

}  // namespace trovalex
