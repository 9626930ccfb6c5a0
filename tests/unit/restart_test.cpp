/*
 * Runs a real child process as the current job and checks two exits in turn. The window rules
 * first hold the exit and ask the page; after request_restart the same rules let exit and close
 * through while the job still runs. The process-wide flags are shared with other tests, so they
 * are set first and cleared at the end.
 */
#include "update/restart.hpp"

#include <gtest/gtest.h>

#include "app/quit_rules.hpp"
#include "app/window_rules.hpp"
#include "core/app_state.hpp"
#include "core/clock.hpp"
#include "support/fake_host.hpp"

namespace trovalex {
namespace {

TEST(Restart, ItsExitPassesTheQuitRulesWhileAJobRuns) {
  ProcessFlags& flags = process_flags();
  flags.quitting = false;
  flags.tray_present = false;
  const std::uint64_t now = unix_now_secs();
  flags.renderer_started_at = now - 100;
  // The rules' clock returns this same value, so the beat stays zero seconds old however long the
  // test takes.
  flags.renderer_beat_at = now;  // the page is alive

  testing::FakeHost host;
  auto state = std::make_shared<AppState>(RuntimePaths{"node", "p", "/d"});
  auto child = ChildProcess::spawn({{"/bin/sleep", "60"}});
  ASSERT_TRUE(child);
  state->job_slot->with([&](std::optional<ChildProcess>& slot) { slot = std::move(child).value(); });
  WindowRules rules(
      host, [&] { return state.get(); }, [&] { return now; });
  // Without the restart, the rules hold the exit and ask the page.
  EXPECT_FALSE(rules.on_exit_requested());
  ASSERT_EQ(host.events().size(), 1u);
  EXPECT_EQ(host.events()[0].first, "app:close-requested");

  request_restart(host, nullptr);
  EXPECT_EQ(host.exit_codes, (std::vector<int>{2147483647}));
  EXPECT_TRUE(rules.on_exit_requested());
  EXPECT_TRUE(rules.on_close_requested());
  EXPECT_EQ(host.events().size(), 1u);  // nothing more asked of the page
  EXPECT_TRUE(is_job_running(state.get()));

  // The kill comes before the wait, which would otherwise last until the sleep ends by itself.
  state->job_slot->with([&](std::optional<ChildProcess>& slot) {
    slot->kill_tree(SIGKILL);
    slot->wait();
    slot.reset();
  });
  flags.quitting = false;
  flags.renderer_started_at = flags.renderer_beat_at = 0;
}

}  // namespace
}  // namespace trovalex
