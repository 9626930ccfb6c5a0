/*
 * Checks both halves of a restart: request_restart ends the running job and asks the host to exit
 * with a special code, and exec_again starts the program anew or says why it can't.
 */
#include <csignal>
#include <future>

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "support/fake_host.hpp"
#include "support/temp_dir.hpp"
#include "update/restart.hpp"

namespace trovalex {
namespace {

TEST(Restart, StopsTheJobAsACancellationThenAsksForTheRestartCode) {
  testing::FakeHost host;
  testing::TempDir dir;
  auto state = std::make_shared<AppState>(RuntimePaths{"node", "p", dir.path()});
  // The shell starts a second process and waits for it, so stopping the job must reach the whole
  // group and not just the shell.
  auto child = ChildProcess::spawn({{"/bin/sh", "-c", "sleep 60 & wait"}});
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  state->job_slot->with([&](std::optional<ChildProcess>& slot) { slot = std::move(child).value(); });
  process_flags().job_cancel_requested = false;

  // Runs on another thread because this one has to pump the host and empty the job slot meanwhile.
  auto restart = std::async(std::launch::async, [&] { request_restart(host, state.get()); });
  // The job runner's part: take the ended job out of its slot.
  ASSERT_TRUE(host.pump_until(
      [&] {
        return state->job_slot->with(
            [](std::optional<ChildProcess>& c) { return c && c->try_wait().has_value(); });
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(process_flags().job_cancel_requested);
  EXPECT_EQ(state->job_slot->take()->wait(), 128 + SIGTERM);
  restart.get();
  EXPECT_EQ(host.exit_codes, std::vector<int>{kRestartExitCode});
  EXPECT_EQ(kRestartExitCode, 2147483647);
  // Signal 0 to a negative pid only probes whether the group has members left. Up to 3,000 tries
  // of 20 ms allow it a minute to disappear.
  for (int i = 0; i < 3000 && ::kill(-pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(-pid, 0), 0);
}

TEST(Restart, AMissingExecutableIsReported) {
  char name[] = "trovalex-desktop";
  char* argv[] = {name, nullptr};
  auto again = exec_again("/nonexistent/trovalex-desktop", argv);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.message(),
            "relance impossible de /nonexistent/trovalex-desktop : No such file or directory");
}

}  // namespace
}  // namespace trovalex
