#include "app/quit_rules.hpp"

#include <mutex>
#include <thread>

#include <signal.h>

#include "core/blocking_pool.hpp"
#include "core/worker.hpp"
#include "host/host.hpp"

namespace trovalex {

namespace {

std::mutex& stoppers_lock() {
  static std::mutex lock;
  return lock;
}

ChildStoppers& stoppers() {
  static ChildStoppers set;
  return set;
}

// A copy, so that a stop runs without the lock.
ChildStoppers current_stoppers() {
  std::lock_guard lock(stoppers_lock());
  return stoppers();
}

}  // namespace

void set_child_stoppers(ChildStoppers given) {
  std::lock_guard lock(stoppers_lock());
  stoppers() = std::move(given);
}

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
  // What is still there after the grace is killed, off the caller's thread (sooner when the program goes).
  // The runner takes the child out of the slot once it has ended, and a later job is another process: only
  // this one is killed.
  background_pool().submit([job_slot, pid, grace](const std::stop_token& stop) {
    (void)wait_or_stop(stop, grace);
    job_slot->with([pid](std::optional<ChildProcess>& child) {
      if (child && child->pid() == pid) child->kill_tree(SIGKILL);
    });
  });
}

bool wait_job_end(const AppState& state, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (state.job_slot->occupied() || state.job_runners.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void stop_downloads(const AppState& state) {
  if (auto stop = current_stoppers().downloads) stop(state);
}

void stop_children(const AppState& state) {
  const ChildStoppers stop = current_stoppers();
  stop_job(state.job_slot);
  if (stop.live) stop.live(state);
  if (stop.downloads) stop.downloads(state);
}

void quit_app(Host& host, const AppState* state) {
  process_flags().quitting = true;
  if (state == nullptr) {
    host.exit_app(0);
    return;
  }
  host.hide_main_window();
  // The children get their grace away from the main thread; the program ends once the job is gone. The wait
  // is bounded, so the pool that holds it never waits long for it.
  background_pool().submit([&host, state] {
    stop_children(*state);
    (void)wait_job_end(*state, kJobStopGrace + std::chrono::seconds(2));
    host.run_on_main([&host] { host.exit_app(0); });
  });
}

}  // namespace trovalex
