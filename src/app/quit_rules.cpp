#include "app/quit_rules.hpp"

#include <signal.h>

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

void stop_live(const SlotHandle<LiveProcess>& live_slot) {
  live_slot->with([](std::optional<LiveProcess>& live) {
    if (!live) return;
    LiveProcess process = std::move(*live);
    live.reset();
    (void)process.child.write_stdin("{\"cmd\":\"stop\"}\n");
    process.child.close_stdin();
    process.child.kill_tree(SIGKILL);
    process.child.wait();
  });
}

}  // namespace trovalex
