/*
 * Runs the code that picks between two copies of yt-dlp, the one installed with the runtime and
 * the user's own under the data folder, and that refreshes the user's copy from the installed one.
 * Shell scripts stand in for both copies: they answer the version query and log their calls, so a
 * test can see which copy was asked and how often. The fixture lays out the copies and the
 * "yt-dlp.checked" marker, which holds the time of the last update. Tests of the update pass in a
 * fixed time, so the one-day limit is checked to the second without waiting.
 */
#include "clips/downloader_refresh.hpp"

#include <gtest/gtest.h>

#include "clips/yt_dlp.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using testing::read_lines_of;
using testing::read_text;
using testing::TempDir;
using testing::write_fake_yt_dlp;

// Markers are set relative to this time: kNow - 86400 is exactly one day old.
constexpr std::uint64_t kNow = 1700000000;

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths.data_dir = dir / "data";
    paths.node = kBareNode;
  }

  // A copy of yt-dlp that answers "--version" with `version` (none: fails) and records any other call.
  std::filesystem::path copy_at(const std::filesystem::path& path,
                                const std::optional<std::string>& version) {
    // The version is echoed with two spaces on each side, so a test that compares it with the bare
    // version also checks that the answer is trimmed. Other calls append to "<path>.runs", whose
    // absence later proves that none was made.
    return write_fake_yt_dlp(path, "echo ran >> \"$me.runs\"\n",
                             version ? "echo '  " + *version + "  '\n" : std::string("exit 1\n"));
  }
  // Also points paths.yt_dlp at the copy, which is how the code under test learns of it. The
  // user's copy needs no such step, as its place follows from data_dir.
  std::filesystem::path runtime(const std::optional<std::string>& version) {
    paths.yt_dlp = copy_at(dir / "runtime" / "yt-dlp" / "yt-dlp", version);
    return *paths.yt_dlp;
  }
  std::filesystem::path user(const std::optional<std::string>& version) {
    return copy_at(user_yt_dlp_path(paths.data_dir), version);
  }
  std::filesystem::path marker() const { return paths.data_dir / "bin" / "yt-dlp.checked"; }
  void set_marker(const std::string& text) const { dir.write("data/bin/yt-dlp.checked", text); }
  std::optional<std::string> user_version() const {
    return probe_yt_dlp_version(user_yt_dlp_path(paths.data_dir));
  }
  // The log sits beside the script under its own name, so it survives a rewrite of the script and
  // the count adds up over both.
  int version_calls(const std::filesystem::path& exe) const {
    return static_cast<int>(read_lines_of(exe.string() + ".version-calls").size());
  }

  TempDir dir;
  RuntimePaths paths;
};

TEST_F(DownloaderTest, Choice) {
  // Neither copy: the search path's.
  EXPECT_EQ(choose_yt_dlp(paths), "yt-dlp");
  const auto mine = user("2024.01.01");
  EXPECT_EQ(choose_yt_dlp(paths), mine);
  const auto installed = runtime("2024.03.10");
  EXPECT_EQ(choose_yt_dlp(paths), installed);
  // Equal versions: the user's copy wins the tie.
  user("2024.03.10");
  EXPECT_EQ(choose_yt_dlp(paths), mine);
  // A further component makes a version newer: 2024.03.10.1 comes after 2024.03.10.
  user("2024.03.10.1");
  EXPECT_EQ(choose_yt_dlp(paths), mine);
  // A copy that cannot tell its version loses to one that can, whichever of the two it is; the
  // next step turns the roles round.
  user(std::nullopt);
  EXPECT_EQ(choose_yt_dlp(paths), installed);
  user("2023.12.30");
  runtime(std::nullopt);
  EXPECT_EQ(choose_yt_dlp(paths), mine);
  // A runtime copy that is gone counts as none.
  std::filesystem::remove(installed);
  EXPECT_EQ(runtime_yt_dlp_path(paths), std::nullopt);
  EXPECT_EQ(choose_yt_dlp(paths), mine);
}

TEST_F(DownloaderTest, VersionProbeIsKeptAndBounded) {
  const auto exe = copy_at(dir / "a" / "yt-dlp", "2024.01.01");
  EXPECT_EQ(probe_yt_dlp_version(exe), "2024.01.01");
  EXPECT_EQ(probe_yt_dlp_version(exe), "2024.01.01");
  // Two probes but one process: the second answer came from the kept result.
  EXPECT_EQ(version_calls(exe), 1);
  // A replaced file is asked again.
  copy_at(exe, "2024.02.02");
  // Both version strings have ten characters, so the file's size cannot be relied on to show the
  // change.
  EXPECT_EQ(probe_yt_dlp_version(exe), "2024.02.02");
  EXPECT_EQ(version_calls(exe), 2);

  // A copy that does not answer in time gives no version; that is not kept.
  const auto slow = write_fake_yt_dlp(dir / "b" / "yt-dlp", "", "  sleep 300\n");
  EXPECT_EQ(probe_yt_dlp_version(slow, std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_EQ(probe_yt_dlp_version(slow, std::chrono::milliseconds(300)), std::nullopt);
  // One call for each probe: had the first timeout been kept, the count would be 1 and a briefly
  // overloaded machine would hide a working copy.
  EXPECT_EQ(version_calls(slow), 2);
  // Empty answers and failures give none.
  EXPECT_EQ(probe_yt_dlp_version(write_fake_yt_dlp(dir / "c" / "yt-dlp", "", "  echo '   '\n")),
            std::nullopt);
  EXPECT_EQ(probe_yt_dlp_version(copy_at(dir / "d" / "yt-dlp", std::nullopt)), std::nullopt);
  EXPECT_EQ(probe_yt_dlp_version(dir / "missing"), std::nullopt);
}

TEST_F(DownloaderTest, MarkerReading) {
  // Space around the number and a leading plus are accepted. Whatever else is not a plain number
  // gives 0, and so does one past the 64-bit maximum, which must not wrap or be clamped.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"1700000000", 1700000000},
      {" +42\n", 42},
      {"", 0},
      {"+", 0},
      {"-5", 0},
      {"12a", 0},
      {"1 2", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},
  };
  // No marker file yet: 0, the same as an unreadable one, which makes an update due.
  EXPECT_EQ(read_refresh_marker(paths.data_dir), 0u);
  for (const auto& [text, value] : cases) {
    set_marker(text);
    EXPECT_EQ(read_refresh_marker(paths.data_dir), value) << text;
  }
}

TEST_F(DownloaderTest, OncePerDay) {
  const auto installed = runtime("2024.03.10");
  // One second short of a day, so the update must do nothing and leave the marker as it is.
  set_marker(std::to_string(kNow - 86399));
  update_yt_dlp(paths.data_dir, installed, kNow);
  EXPECT_FALSE(std::filesystem::exists(user_yt_dlp_path(paths.data_dir)));
  EXPECT_EQ(read_text(marker()), std::to_string(kNow - 86399));

  // The clock was set back: nothing until that time plus a day.
  set_marker(std::to_string(kNow + 10));
  update_yt_dlp(paths.data_dir, installed, kNow);
  // The times are unsigned: kNow - (kNow + 10) would wrap to a huge age and look overdue.
  EXPECT_FALSE(std::filesystem::exists(user_yt_dlp_path(paths.data_dir)));

  // Exactly a day old is due.
  set_marker(std::to_string(kNow - 86400));
  update_yt_dlp(paths.data_dir, installed, kNow);
  EXPECT_EQ(user_version(), "2024.03.10");
  EXPECT_EQ(read_text(marker()), std::to_string(kNow));

  set_marker("not a number");
  // The earlier step left a copy of this same version; without its removal the check below would
  // pass even if no update ran.
  std::filesystem::remove(user_yt_dlp_path(paths.data_dir));
  update_yt_dlp(paths.data_dir, installed, kNow);
  EXPECT_EQ(user_version(), "2024.03.10");
  EXPECT_EQ(read_text(marker()), std::to_string(kNow));
}

TEST_F(DownloaderTest, UserCopyReplacedOnlyWhenOlder) {
  // The versions before the update and the user's version after it. A missing value is a copy that
  // exists but fails when asked.
  struct Case {
    std::optional<std::string> user, runtime, after;
  } cases[] = {
      {"2024.01.01", "2024.03.10", "2024.03.10"}, {std::nullopt, "2024.03.10", "2024.03.10"},
      {"2024.05.05", "2024.03.10", "2024.05.05"}, {"2024.03.10", "2024.03.10", "2024.03.10"},
      {"2024.01.01", std::nullopt, "2024.01.01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.value_or("-") + " / " + c.runtime.value_or("-"));
    // This removes the marker too. All cases use the same kNow, so a marker left by one case would
    // make the next one not due.
    std::filesystem::remove_all(paths.data_dir);
    const auto mine = user(c.user);
    const auto installed = runtime(c.runtime);
    update_yt_dlp(paths.data_dir, installed, kNow);
    EXPECT_EQ(user_version(), c.after);
    // yt-dlp's own self-update is never run, and nothing of the copy is left behind.
    EXPECT_FALSE(std::filesystem::exists(mine.string() + ".runs"));
    EXPECT_FALSE(std::filesystem::exists(paths.data_dir / "bin" / "yt-dlp.copy"));
  }
}

TEST_F(DownloaderTest, FailedCopyKeepsTheUserCopy) {
  const auto mine = user("2024.01.01");
  // The temporary name is taken by a folder: the copy fails and the user copy stays as it was.
  std::filesystem::create_directories(paths.data_dir / "bin" / "yt-dlp.copy" / "x");
  // The folder "x" inside keeps "yt-dlp.copy" from being empty, so a plain remove cannot clear the
  // name either.
  update_yt_dlp(paths.data_dir, runtime("2024.03.10"), kNow);
  EXPECT_EQ(user_version(), "2024.01.01");
  // A failed copy still counts as the day's attempt, so it is not retried at every start.
  EXPECT_EQ(read_text(marker()), std::to_string(kNow));
}

// Neither the marker nor the copy is written through a link at its name: the file a link points at keeps
// its bytes.
TEST_F(DownloaderTest, NothingIsWrittenThroughALink) {
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard links" : "symbolic links");
    std::filesystem::remove_all(paths.data_dir);
    const auto victim = dir.write("victim", "precious");
    const auto installed = runtime("2024.03.10");
    std::filesystem::create_directories(paths.data_dir / "bin");
    // Read through the link, the marker says "precious", which is no number and counts as 0, so
    // the update is due and does reach both names.
    for (const auto& name : {marker(), paths.data_dir / "bin" / "yt-dlp.copy"}) {
      if (hard) {
        // A hard link is the same file under a second name, so a check for symbolic links would
        // not notice it. The write has to replace the name, not the contents.
        std::filesystem::create_hard_link(victim, name);
      } else {
        std::filesystem::create_symlink(victim, name);
      }
    }
    update_yt_dlp(paths.data_dir, installed, kNow);
    EXPECT_EQ(read_text(victim), "precious");
    EXPECT_EQ(read_text(marker()), std::to_string(kNow));
    EXPECT_EQ(user_version(), "2024.03.10");
  }
}

TEST_F(DownloaderTest, StartUp) {
  // The result has two levels: whether the call succeeded, and whether it started a refresh. With
  // no installed copy it succeeds and starts nothing.
  auto none = start_yt_dlp_refresh(paths);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  runtime("2024.03.10");
  auto started = start_yt_dlp_refresh(paths);
  ASSERT_TRUE(started);
  EXPECT_TRUE(*started);
  // The copying goes on after the call has returned, so the test polls for its effect.
  EXPECT_TRUE(testing::wait_until([&] { return user_version() == "2024.03.10"; }));
}

}  // namespace
}  // namespace trovalex
