#include "update/restart.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "app/quit_rules.hpp"
#include "core/app_state.hpp"
#include "host/host.hpp"

namespace trovalex {

void request_restart(Host& host, const AppState* state) {
  if (state != nullptr) {
    stop_children(*state);
    // Until the job's runner has marked it cancelled in the library: the new version would otherwise find
    // it interrupted.
    (void)wait_job_end(*state, kJobStopGrace + std::chrono::seconds(2));
  }
  // Nothing asks the page first: a close or exit seen from now on goes through.
  process_flags().quitting = true;
  host.exit_app(kRestartExitCode);
}

Result<void> exec_again(const std::filesystem::path& executable, char** argv) {
  ::execv(executable.c_str(), argv);
  return make_error("relance impossible de " + executable.string() + " : " + std::strerror(errno));
}

}  // namespace trovalex
