#include "app/restart.hpp"

#include <chrono>
#include <thread>

#include "core/app_state.hpp"
#include "host/host.hpp"

namespace trovalex {

void request_restart(Host& host) {
  // Nothing asks the page first: a close or exit seen from now on goes through.
  process_flags().quitting = true;
  host.exit_app(kRestartExitCode);
}

void restart(Host& host) {
  request_restart(host);
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace trovalex
