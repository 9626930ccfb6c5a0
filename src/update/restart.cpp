#include "update/restart.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "app/quit_rules.hpp"
#include "clips/library.hpp"
#include "core/app_state.hpp"
#include "host/host.hpp"

namespace trovalex {

void request_restart(Host& host, const AppState* state) {
  if (state != nullptr) {
    const bool job_was_running = is_job_running(state);
    stop_children(*state);
    (void)wait_job_end(state->job_slot, kJobStopGrace + std::chrono::seconds(2));
    // The job's runner marks it cancelled in the library just after the child is gone; the new version
    // would otherwise find it interrupted.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (job_was_running && !pending_library_ids(state->paths.data_dir).empty() &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  host.exit_app(kRestartExitCode);
}

Result<void> exec_again(const std::filesystem::path& executable, char** argv) {
  ::execv(executable.c_str(), argv);
  return make_error("relance impossible de " + executable.string() + " : " + std::strerror(errno));
}

}  // namespace trovalex
