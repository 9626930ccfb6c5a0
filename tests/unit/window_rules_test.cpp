#include "app/window_rules.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include "app/app_commands.hpp"
#include "app/quit_rules.hpp"
#include "app/watchdog.hpp"
#include "clips/yt_dlp.hpp"
#include "live/live_process.hpp"
#include "support/fake_host.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using testing::FakeHost;

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    ProcessFlags& f = process_flags();
    f.quitting = f.tray_present = f.job_cancel_requested = f.reload_site_on_focus = false;
    f.renderer_started_at = f.renderer_beat_at = f.renderer_reloaded_at = 0;
  }
  void start_job() {
    auto child = ChildProcess::spawn({{"/bin/sleep", "60"}});
    ASSERT_TRUE(child);
    state->job_slot->with([&](std::optional<ChildProcess>& slot) { slot = std::move(child).value(); });
  }
  void beat_ago(std::uint64_t secs) {
    process_flags().renderer_started_at = now - 100;
    process_flags().renderer_beat_at = now - secs;
  }
  WindowRules rules() {
    return WindowRules(
        host, [this] { return state.get(); }, [this] { return now; });
  }
  std::size_t close_requests() {
    std::size_t n = 0;
    for (const auto& [name, payload] : host.events())
      n += name == "app:close-requested";
    return n;
  }

  FakeHost host;
  std::shared_ptr<AppState> state = std::make_shared<AppState>(RuntimePaths{"node", "p", "/d"});
  std::uint64_t now = 1'000'000;
};

TEST(CloseDecision, Table) {
  struct Case {
    bool quitting, tray, job, alive;
    CloseAction action;
  } cases[] = {
      {true, true, true, true, CloseAction::Close},
      {true, false, true, false, CloseAction::Close},
      {false, true, true, true, CloseAction::HideToTray},
      {false, true, false, false, CloseAction::HideToTray},
      {false, false, false, true, CloseAction::Close},
      {false, false, false, false, CloseAction::Close},
      {false, false, true, true, CloseAction::AskPage},
      {false, false, true, false, CloseAction::StopJobThenClose},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_close(c.quitting, c.tray, c.job, c.alive), c.action)
        << c.quitting << c.tray << c.job << c.alive;
  }
}

TEST_F(ShellTest, CloseWithJobAsksThePageWhileItBeats) {
  start_job();
  for (std::uint64_t age : {10u, 30u}) {
    beat_ago(age);
    EXPECT_FALSE(rules().on_close_requested()) << age;
  }
  EXPECT_EQ(close_requests(), 2u);
  EXPECT_FALSE(process_flags().job_cancel_requested);

  beat_ago(31);  // silent: the job ends and the window closes
  EXPECT_TRUE(rules().on_close_requested());
  EXPECT_TRUE(process_flags().job_cancel_requested);
  const int status = state->job_slot->with([](std::optional<ChildProcess>& c) { return c->wait(); });
  EXPECT_EQ(status, 128 + SIGTERM);
}

TEST_F(ShellTest, TrayHidesAndQuittingCloses) {
  start_job();
  beat_ago(1);
  process_flags().tray_present = true;
  EXPECT_FALSE(rules().on_close_requested());
  EXPECT_FALSE(host.visible);
  EXPECT_EQ(close_requests(), 0u);
  process_flags().quitting = true;
  EXPECT_TRUE(rules().on_close_requested());
}

TEST_F(ShellTest, RequestQuit) {
  start_job();
  beat_ago(5);
  host.visible = false;
  rules().request_quit();  // a job and a live page: ask first
  EXPECT_TRUE(host.visible);
  EXPECT_EQ(close_requests(), 1u);
  EXPECT_TRUE(host.exit_codes.empty());
  EXPECT_FALSE(rules().on_exit_requested());

  beat_ago(40);  // silent page: quit without asking, once the job has ended
  rules().request_quit();
  EXPECT_TRUE(process_flags().quitting);
  EXPECT_FALSE(host.visible);
  EXPECT_TRUE(rules().on_exit_requested());
  // The job is asked to end (SIGTERM); the program ends once the runner has taken the ended job out.
  ASSERT_TRUE(host.pump_until([&] {
    return state->job_slot->with(
        [](std::optional<ChildProcess>& c) { return c && c->try_wait().has_value(); });
  }));
  EXPECT_EQ(state->job_slot->take()->wait(), 128 + SIGTERM);
  EXPECT_TRUE(host.pump_until([&] { return !host.exit_codes.empty(); }));
  EXPECT_EQ(host.exit_codes, std::vector<int>{0});
}

TEST_F(ShellTest, FocusReloadsTheSiteViewOnceAndResizeAsksForRelayout) {
  process_flags().reload_site_on_focus = true;
  rules().on_focus_gained();
  rules().on_focus_gained();
  EXPECT_EQ(host.site_reloads, 1);
  rules().on_resized();
  EXPECT_EQ(host.events().back().first, "window:relayout");
}

TEST_F(ShellTest, Watchdog) {
  RendererWatchdog watchdog(host, [this] { return now; });
  EXPECT_FALSE(watchdog.revive(false));  // never started
  process_flags().renderer_started_at = now;
  now += 30;
  EXPECT_FALSE(watchdog.revive(false));  // 30 s of silence is still alive
  now += 1;
  EXPECT_TRUE(watchdog.revive(false));  // 31 s: reload
  EXPECT_EQ(host.main_reloads, 1);
  EXPECT_EQ(process_flags().renderer_started_at, now);
  EXPECT_EQ(process_flags().renderer_beat_at, 0u);

  now += 40;  // silent again, but the last reload was 40 s ago
  EXPECT_FALSE(watchdog.revive(false));
  now += 20;
  EXPECT_TRUE(watchdog.revive(false));
  EXPECT_EQ(host.main_reloads, 2);

  // A beating page is left alone.
  process_flags().renderer_beat_at = now + 200;
  now += 205;
  EXPECT_FALSE(watchdog.revive(false));

  // Hidden to the tray: no unforced reload; a second start shows the window and reloads at once.
  now += 45;
  host.visible = false;
  EXPECT_FALSE(watchdog.revive(false));
  watchdog.on_second_instance();
  EXPECT_TRUE(host.visible);
  EXPECT_EQ(host.main_reloads, 3);

  // A second start while the page is alive only brings the window forward.
  process_flags().renderer_beat_at = now;
  watchdog.on_second_instance();
  EXPECT_EQ(host.main_reloads, 3);
  EXPECT_EQ(host.shows, 2);
}

// The page's process dies under a beating page: a crash or an end for memory reloads it at once, before
// the page has been silent long enough for the watchdog; an end the program asked for, a hidden window or a
// reload less than 60 s old leaves it to the watchdog.
TEST_F(ShellTest, PageProcessEndReloadsAtOnceOnlyAfterACrash) {
  RendererWatchdog watchdog(host, [this] { return now; });
  beat_ago(2);
  EXPECT_FALSE(watchdog.on_page_process_ended(PageProcessEnd::Requested));
  EXPECT_EQ(host.main_reloads, 0);

  host.visible = false;
  EXPECT_FALSE(watchdog.on_page_process_ended(PageProcessEnd::Crashed));
  EXPECT_EQ(host.main_reloads, 0);
  host.visible = true;

  EXPECT_TRUE(watchdog.on_page_process_ended(PageProcessEnd::Crashed));
  EXPECT_EQ(host.main_reloads, 1);
  EXPECT_EQ(process_flags().renderer_reloaded_at, now);
  EXPECT_EQ(process_flags().renderer_started_at, now);
  EXPECT_EQ(process_flags().renderer_beat_at, 0u);

  // The page that came back dies again 20 s later: no loop of reloads; the watchdog takes it once the page
  // is silent and 60 s have passed since the reload.
  process_flags().renderer_beat_at = now + 5;
  now += 20;
  EXPECT_FALSE(watchdog.on_page_process_ended(PageProcessEnd::OutOfMemory));
  EXPECT_EQ(host.main_reloads, 1);
  now += 30;
  EXPECT_FALSE(watchdog.revive(false));  // silent 45 s, but 50 s since the reload
  now += 10;
  EXPECT_TRUE(watchdog.revive(false));
  EXPECT_EQ(host.main_reloads, 2);

  // Past the spacing, an end for memory reloads at once like a crash.
  process_flags().renderer_beat_at = now + 60;
  now += 61;
  EXPECT_TRUE(watchdog.on_page_process_ended(PageProcessEnd::OutOfMemory));
  EXPECT_EQ(host.main_reloads, 3);
}

// The page's process does not answer. A process that is starting is not judged before it had 30 s from its
// load or from the end that started it, whatever the engine says meanwhile (on a busy machine a starting
// process may not answer for many seconds); ends of processes that keep not answering come 60 s, then 120,
// 240, ... apart, at most 16 min; a page that called the host since the last end brings the first spacing
// back.
TEST(WatchdogProcessEnds, AStartingProcessHasItsTimeAndEndsComeFurtherApart) {
  PageProcessEnds ends;
  std::uint64_t now = 1000;
  ends.load_began(now);
  now += 29;
  EXPECT_FALSE(ends.may_end(now)) << "a page that is still starting";
  now += 1;
  ASSERT_TRUE(ends.may_end(now));
  ends.ended(now);

  // The new process is judged again every few seconds (the engine's own checks): not before 30 s from the
  // end, and then not before 60 s, however often it is asked.
  std::vector<std::uint64_t> ended_at{now};
  const std::uint64_t start = now;
  for (now = start + 1; now <= start + 2820; ++now) {
    if (!ends.may_end(now)) continue;
    ends.ended(now);
    ended_at.push_back(now);
  }
  std::vector<std::uint64_t> gaps;
  for (std::size_t i = 1; i < ended_at.size(); ++i)
    gaps.push_back(ended_at[i] - ended_at[i - 1]);
  EXPECT_EQ(gaps, (std::vector<std::uint64_t>{60, 120, 240, 480, 960, 960}));

  // A load that began later gives the page its 30 s again, from then.
  now = ended_at.back() + 2000;
  ends.load_began(now - 10);
  EXPECT_FALSE(ends.may_end(now));
  EXPECT_TRUE(ends.may_end(now + 20));

  // A page that came back (it called the host) and hung again waits only 60 s after the last end.
  ends.ended(now + 20);
  ends.page_called(now + 25);
  EXPECT_FALSE(ends.may_end(now + 79));
  EXPECT_TRUE(ends.may_end(now + 80));
}

TEST(TrayLabels, Cleaning) {
  EXPECT_EQ(clean_tray_label("Ouvrir\a Trovalex\n"), "Ouvrir Trovalex");
  EXPECT_EQ(clean_tray_label(std::string(100, 'a')), std::string(60, 'a'));
  EXPECT_EQ(clean_tray_label("\x01 \x02"), " ");

  FakeHost host;
  BlockingPool pool;
  Dispatcher dispatcher(std::move(CommandTable::build(app_command_specs(yt_dlp_installed))).value(), host,
                        pool);
  std::string body;
  auto call = [&](const std::string& args) {
    dispatcher.handle(
        PageCall{"tray_labels", args, std::make_shared<Replier>([&](bool, std::string b) { body = b; })});
  };
  call(R"({"open":"Open\u0007 Trovalex","quit":" \u0001 "})");
  EXPECT_EQ(body, "null");
  EXPECT_EQ(host.tray_open, "Open Trovalex");
  EXPECT_EQ(host.tray_quit, "Quitter Trovalex");  // a blank label changes nothing
  call(R"({"open":"x"})");
  EXPECT_EQ(json::parse(body),
            "invalid args `quit` for command `tray_labels`: command tray_labels missing required key quit");
  EXPECT_EQ(host.tray_open, "Open Trovalex");
}

}  // namespace
}  // namespace trovalex

namespace trovalex {
namespace {

// Stopping writes the stop line and kills the clipper's whole group at once, whether or not it obeys; a
// reader of the input outside the group still finds the line.
TEST(StopLive, StopLineThenTheWholeGroupAtOnce) {
  testing::TempDir dir;
  const auto seen = dir / "seen";
  const auto group_pid = dir / "grandchild";
  const std::string script =
      "exec 3<&0; setsid sh -c ': > \"$0.ready\"; read line; echo \"$line\" > \"$0.tmp\"; mv \"$0.tmp\" "
      "\"$0\"' '" +
      seen.string() + "' <&3 & sleep 300 & echo $! > '" + group_pid.string() + ".tmp'; mv '" +
      group_pid.string() + ".tmp' '" + group_pid.string() + "'; while :; do sleep 1; done";
  SpawnOptions options{{"/bin/sh", "-c", script}};
  options.in = Stdio::Pipe;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  // Both are there, the reader outside the group already.
  for (int i = 0;
       i < 3000 && !(std::filesystem::exists(group_pid) && std::filesystem::exists(seen.string() + ".ready"));
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream pid_file(group_pid);
  pid_t sleeper = 0;
  pid_file >> sleeper;
  ASSERT_GT(sleeper, 0);
  AppState state{RuntimePaths{}};
  auto input = std::make_shared<LiveInput>();
  input->fd = child->take_stdin();
  state.live_slot->with([&](std::optional<LiveProcess>& live) {
    live = LiveProcess{std::move(child).value(), input, "a"};
  });
  input.reset();
  stop_live(state);
  EXPECT_FALSE(state.live_slot->occupied());
  EXPECT_NE(::kill(pid, 0), 0);  // reaped
  // Its group went with it (a process nobody has reaped yet counts as gone).
  auto gone = [](pid_t which) {
    std::ifstream stat("/proc/" + std::to_string(which) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return ::kill(which, 0) != 0 ||
           (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
  };
  for (int i = 0; i < 3000 && !gone(sleeper); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gone(sleeper));
  std::string line;
  for (int i = 0; i < 3000 && line.empty(); ++i) {
    std::ifstream in(seen);
    std::getline(in, line);
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(line, "{\"cmd\":\"stop\"}");
  // Nothing to stop: nothing happens.
  AppState empty{RuntimePaths{}};
  stop_live(empty);
  EXPECT_FALSE(empty.live_slot->occupied());
}

}  // namespace
}  // namespace trovalex
