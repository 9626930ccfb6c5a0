/*
 * Exercises the environment check, app information and quit commands. Pure helpers are called
 * directly, while commands go through `run`, which puts a real command table and dispatcher over a
 * fake host and returns the parsed reply. The process flags and PATH outlive a single test, so the
 * quit test clears the flags it uses before and after, and PATH is put back once changed.
 */
#include "app/app_commands.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "clips/yt_dlp.hpp"
#include "core/app_state.hpp"
#include "support/fake_host.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using testing::FakeHost;
using testing::TempDir;

TEST(EnvCheck, ResultTable) {
  EXPECT_EQ(env_check_result(2, std::nullopt), json::parse(R"({"cores":2,"ffmpeg":null,"ok":false,"warnings":[
              "2 cœurs : le minimum conseillé est 4 (clips ~2× plus lents).",
              "ffmpeg introuvable : réinstallez Trovalex."]})"));
  EXPECT_EQ(env_check_result(0, "ffmpeg version 6")["cores"], 1);
  EXPECT_EQ(env_check_result(4, "ffmpeg version 6"),
            json::parse(R"({"cores":4,"ffmpeg":"ffmpeg version 6","ok":true,"warnings":[]})"));
  EXPECT_EQ(env_check_result(8, std::nullopt)["warnings"].size(), 1u);
  // Without the video downloader links cannot be imported: the check says so last.
  EXPECT_EQ(env_check_result(2, std::nullopt, false)["warnings"].back(),
            "yt-dlp introuvable : les liens vidéo ne peuvent pas être importés.");
  EXPECT_EQ(env_check_result(8, "ffmpeg version 6", false)["ok"], false);
}

TEST(EnvCheck, FirstOutputLine) {
  // No output gives nullopt, but a blank first line gives an empty string. A line of 200
  // characters is cut to 120, and a byte that is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(first_output_line(""), std::nullopt);
  EXPECT_EQ(first_output_line("ffmpeg version 5.1\r\nbuilt with gcc\n"), "ffmpeg version 5.1");
  EXPECT_EQ(first_output_line(std::string(200, 'v') + "\nrest"), std::string(120, 'v'));
  EXPECT_EQ(first_output_line("\nsecond"), "");
  EXPECT_EQ(first_output_line("bad \xff byte"), "bad \xEF\xBF\xBD byte");
}

// Runs one command of the table through a dispatcher over `state`.
json run(FakeHost& host, std::shared_ptr<AppState> state, const std::string& name, bool& ok) {
  BlockingPool pool;
  Dispatcher dispatcher(std::move(CommandTable::build(app_command_specs(yt_dlp_installed))).value(), host,
                        pool);
  dispatcher.manage_state(std::move(state));
  std::string body;
  dispatcher.handle(PageCall{name, "{}", std::make_shared<Replier>([&](bool good, std::string text) {
                               ok = good;
                               body = std::move(text);
                             })});
  // Read as soon as `handle` returns, without pumping the host: a command that replied later would
  // leave `body` empty and make the parse throw.
  return json::parse(body);
}

TEST(AppCommands, EnvCheckRunsTheRuntimeFfmpeg) {
  TempDir dir;
  // The script exits with 9 unless its first argument is `-version`, so the expected line also
  // proves how it was called.
  const auto tool =
      dir.write("ffmpeg/ffmpeg",
                "#!/bin/sh\n[ \"$1\" = -version ] || exit 9\nprintf 'ffmpeg version test\\r\\nmore\\n'\n");
  ::chmod(tool.c_str(), 0755);
  RuntimePaths paths{"node", "p.mjs", dir.path()};
  paths.ffmpeg_dir = dir / "ffmpeg";
  FakeHost host;
  bool ok = false;
  const json result = run(host, std::make_shared<AppState>(paths), "env_check", ok);
  ASSERT_TRUE(ok) << result;
  EXPECT_EQ(result["ffmpeg"], "ffmpeg version test");

  paths.ffmpeg_dir = dir / "missing";
  EXPECT_EQ(run(host, std::make_shared<AppState>(paths), "env_check", ok)["ffmpeg"], nullptr);

  // No copy of the video downloader anywhere: the check says so.
  const char* saved = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer from getenv; `saved` then just tells whether
  // PATH was set.
  const std::string old_path = saved != nullptr ? saved : "";
  ::setenv("PATH", (dir / "empty").c_str(), 1);
  // The script still runs with this PATH: /bin/sh is an absolute path, and `[` and `printf` are
  // shell builtins.
  paths.ffmpeg_dir = dir / "ffmpeg";
  const json without = run(host, std::make_shared<AppState>(paths), "env_check", ok);
  if (saved != nullptr) {
    ::setenv("PATH", old_path.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  EXPECT_EQ(without["ok"], false);
  EXPECT_EQ(without["warnings"].back(), "yt-dlp introuvable : les liens vidéo ne peuvent pas être importés.");
}

TEST(AppCommands, AppInfoAndQuit) {
  FakeHost host;
  bool ok = false;
  process_flags().tray_present = false;
  const json info =
      run(host, std::make_shared<AppState>(RuntimePaths{"node", "p", "/data/com.trovalex.desktop"}),
          "app_info", ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(info["version"], "0.5.168");
  EXPECT_EQ(info["platform"], "windows");
  EXPECT_EQ(info["dataDir"], "/data/com.trovalex.desktop");
  EXPECT_EQ(info["background"], false);
  EXPECT_EQ(info["mediaBase"], nullptr);
  EXPECT_EQ(info["videoPlayback"], true);

  // Quitting with a running job asks its whole process group to end, and exits with 0 once the job is gone.
  auto state = std::make_shared<AppState>(RuntimePaths{"node", "p", "/d"});
  // Two processes share the group, so a signal to the shell alone would leave `sleep` running and
  // fail the group check below.
  auto child = ChildProcess::spawn({{"/bin/sh", "-c", "sleep 60 & wait"}});
  ASSERT_TRUE(child);
  // Taken before the child moves into the slot. It is also the group id, which `-pid` relies on
  // below.
  const pid_t pid = child->pid();
  state->job_slot->with([&](std::optional<ChildProcess>& slot) { slot = std::move(child).value(); });
  process_flags().quitting = false;
  process_flags().job_cancel_requested = false;
  EXPECT_EQ(run(host, state, "app_quit", ok), nullptr);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(process_flags().quitting);
  EXPECT_FALSE(host.visible);
  // The job runner's part: take the ended job out of its slot.
  ASSERT_TRUE(host.pump_until([&] {
    return state->job_slot->with(
        [](std::optional<ChildProcess>& c) { return c && c->try_wait().has_value(); });
  }));
  EXPECT_TRUE(process_flags().job_cancel_requested);
  // A death by signal reads as 128 plus the signal number, here 128 + 15 = 143, so SIGTERM ended
  // the job.
  EXPECT_EQ(state->job_slot->take()->wait(), 128 + SIGTERM);
  EXPECT_TRUE(host.pump_until([&] { return !host.exit_codes.empty(); }));
  EXPECT_EQ(host.exit_codes, std::vector<int>{0});
  // Nothing of the group is left once the orphaned grandchild has been reaped.
  for (int i = 0; i < 3000 && ::kill(-pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Signal 0 just tests for existence; the loop above gives up after 3000 × 20 ms, a minute.
  EXPECT_NE(::kill(-pid, 0), 0);
  process_flags().quitting = false;
  process_flags().job_cancel_requested = false;
}

TEST(AppCommands, PathToJsonString) {
  EXPECT_EQ(*path_to_json_string("/home/é"), "/home/é");
  // Refused rather than repaired as in first_output_line, since a replaced byte would name another
  // path.
  auto bad = path_to_json_string(std::string("/home/\xff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace trovalex
