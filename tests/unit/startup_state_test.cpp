/*
 * Checks what is settled before the app does its work: where its tools and data folder are, what
 * time it is, and whether its page still responds. The functions take their surroundings as
 * arguments, such as a folder, a lookup for environment variables or a point in time, so nearly
 * all cases run without touching the real system. The exceptions read the current clock and the
 * account's own home folder.
 */
#include <map>

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/runtime_paths.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using testing::TempDir;

TEST(RuntimePaths, WithoutRuntimeFolderUsesBareNodeAndTreeScript) {
  const RuntimePaths paths =
      resolve_runtime_paths("/home/u/.local/share/x", std::nullopt, "/src/pipeline.mjs");
  // Without a runtime folder, node is a bare name with no folder before it, and the script is the
  // third argument unchanged.
  EXPECT_EQ(paths.node, "node");
  EXPECT_EQ(paths.pipeline, "/src/pipeline.mjs");
  EXPECT_EQ(paths.data_dir, "/home/u/.local/share/x");
  EXPECT_FALSE(paths.ffmpeg_dir || paths.assets_dir || paths.yt_dlp || paths.whisper);
}

TEST(RuntimePaths, ResolvesWhatTheRuntimeFolderHolds) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
  } cases[] = {
      {"empty runtime folder", {"runtime/.keep"}},
      {"only node", {"runtime/bin/node"}},
      {"all tools",
       {"runtime/bin/node", "runtime/pipeline/pipeline.mjs", "runtime/ffmpeg/ffmpeg", "runtime/assets/a.bin",
        "runtime/yt-dlp/yt-dlp", "runtime/whisper/whisper-cli"}},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that no tool of an earlier case is found again.
    TempDir dir;
    for (const auto& f : c.files)
      dir.write(f);
    // The expected values come from the same list that created the files, so a new case needs only
    // its files.
    const auto has = [&](const std::string& f) {
      return std::find(c.files.begin(), c.files.end(), f) != c.files.end();
    };
    // The second argument is the parent folder; "runtime" is added by the function itself.
    const RuntimePaths p = resolve_runtime_paths("/data", dir.path(), "/tree/pipeline.mjs");
    const auto rt = dir.path() / "runtime";
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.node, has("runtime/bin/node") ? rt / "bin/node" : fs::path("node"));
    EXPECT_EQ(p.pipeline, has("runtime/pipeline/pipeline.mjs") ? rt / "pipeline/pipeline.mjs"
                                                               : fs::path("/tree/pipeline.mjs"));
    // For ffmpeg and the assets the result is the folder, while for yt-dlp and whisper it is the
    // program file.
    EXPECT_EQ(p.ffmpeg_dir, has("runtime/ffmpeg/ffmpeg") ? std::optional(rt / "ffmpeg") : std::nullopt);
    EXPECT_EQ(p.assets_dir, has("runtime/assets/a.bin") ? std::optional(rt / "assets") : std::nullopt);
    EXPECT_EQ(p.yt_dlp, has("runtime/yt-dlp/yt-dlp") ? std::optional(rt / "yt-dlp/yt-dlp") : std::nullopt);
    EXPECT_EQ(p.whisper,
              has("runtime/whisper/whisper-cli") ? std::optional(rt / "whisper/whisper-cli") : std::nullopt);
  }
}

TEST(Paths, StripVerbatimPrefix) {
  // The prefix goes before a drive letter, and "UNC\" turns back into the two backslashes of a
  // network share. A volume name keeps its prefix, because without it the rest is no longer a
  // valid path.
  const std::pair<const char*, const char*> cases[] = {
      {R"(\\?\C:\Program Files\App)", R"(C:\Program Files\App)"},
      {R"(\\?\UNC\server\share\x)", R"(\\server\share\x)"},
      {R"(\\?\Volume{1}\x)", R"(\\?\Volume{1}\x)"},
      {"/home/user/.local/share", "/home/user/.local/share"},
      {"", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(strip_verbatim_prefix(in).string(), out) << in;
}

TEST(Paths, AppDataDirFollowsXdgAndNeverASharedFolder) {
  // The inner lambda holds its own copy of the map, since it is called after env_of has returned.
  auto env_of = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  auto dir = resolve_app_data_dir(env_of({{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}));
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "/x/data/com.trovalex.desktop");

  // A relative XDG folder is ignored, as the XDG rules say.
  dir = resolve_app_data_dir(env_of({{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/u"}}));
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "/home/u/.local/share/com.trovalex.desktop");

  // Without HOME the account's own home folder is used, not a temporary folder.
  dir = resolve_app_data_dir(env_of({}));
  ASSERT_TRUE(dir);
  // rfind with position 0 can match only at the start, so npos means the path does not begin with
  // "/tmp".
  EXPECT_EQ(dir->string().rfind("/tmp", 0), std::string::npos);
  EXPECT_EQ(dir->filename(), "com.trovalex.desktop");
}

TEST(Clock, SecondsSince1970) {
  using namespace std::chrono;
  // The result is unsigned, so a time before 1970 has to stop at 0 instead of wrapping to a huge
  // number. Parts of a second are dropped: 1999 ms gives 1.
  EXPECT_EQ(unix_secs_at(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(unix_secs_at(system_clock::time_point(milliseconds(-1))), 0u);
  EXPECT_EQ(unix_secs_at(system_clock::time_point(milliseconds(1999))), 1u);
  EXPECT_EQ(unix_secs_at(system_clock::time_point(seconds(1700000000))), 1700000000u);
  // Reads the real clock, so this fails on a machine whose clock is set before that moment.
  EXPECT_GT(unix_now_secs(), 1700000000u);
}

TEST(Liveness, PageAliveWithinThirtySeconds) {
  // Silence is counted from the later of the last beat and the start, and exactly 30 s still
  // counts as alive: 1030 - 1000 passes, 1031 - 1000 does not. In the last row the beat lies ahead
  // of now, where a plain unsigned subtraction would wrap to a huge silence.
  struct Case {
    std::uint64_t beat, started, now;
    bool alive;
  } cases[] = {
      {0, 0, 1000, true},                               // never started
      {0, 1000, 1030, true},                            // started 30 s ago
      {0, 1000, 1031, false},                           // silent since start
      {1050, 1000, 1080, true},                         // a recent heartbeat
      {1000, 1050, 1079, true},                         // a reload after the last beat counts
      {1000, 900, 1031, false}, {2000, 0, 1000, true},  // clock went back
  };
  for (const auto& c : cases)
    EXPECT_EQ(page_is_alive(c.beat, c.started, c.now), c.alive) << c.beat << " " << c.now;
}

}  // namespace
}  // namespace trovalex
