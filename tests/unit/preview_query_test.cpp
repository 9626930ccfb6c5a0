/*
 * Shell scripts stand in for ffprobe, ffmpeg and yt-dlp, and the JSON answers built from their
 * output are compared with expected ones; one test makes and previews a real clip with the
 * installed ffmpeg. The scripts sit in a temporary directory and, in the file and link fixtures,
 * leave their arguments in a ".args" file beside themselves, which the tests read back to check
 * the command lines. A script replaces the one before it, so it has to run before the next is
 * written. The last test changes PATH for the whole process and restores it before it ends.
 */
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <sodium.h>

#include "clips/media_probe.hpp"
#include "clips/preview_commands.hpp"
#include "clips/yt_dlp.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::process_gone;
using testing::read_lines_of;
using testing::TempDir;
using testing::wait_until;
using testing::write_fake_yt_dlp;
using testing::write_tool;

// Short limits for the tools that hang, which only a limit ends; a tool that answers gets a minute, room for
// a loaded machine to start it.
constexpr auto kShort = std::chrono::milliseconds(800);
constexpr auto kRoomy = std::chrono::milliseconds(60'000);
// PartialAnswers relies on the order of these values: the second bounds the duration probe and the
// third the frame grab. The loop in Failures raises only the link limit.
const PreviewLimits kShortLimits{kShort, kShort, kShort};
const PreviewLimits kRoomyLimits{kRoomy, kRoomy, kRoomy};

// ---- The bounded run -------------------------------------------------------------------------------------

TEST(PreviewRun, OnlyCleanEndsAnswer) {
  TempDir dir;
  // Each call rewrites the same path, so a command must be run before the next script is made.
  const auto tool = [&](const std::string& body) { return write_tool(dir / "tool", body).string(); };
  SpawnOptions command;
  command.argv = {tool("printf 'out\\n'; echo noise >&2\n")};
  // Only standard output is returned, with its final newline kept; the noise on standard error is
  // left out.
  EXPECT_EQ(run_with_timeout(command, std::chrono::seconds(60), terminate_child), "out\n");
  command.argv = {tool("printf out; exit 3\n")};
  // A non-zero exit discards output that was already read, so a caller never gets half an answer
  // from a failed tool.
  EXPECT_EQ(run_with_timeout(command, std::chrono::seconds(5), terminate_child), std::nullopt);
  command.argv = {(dir / "missing").string()};
  EXPECT_EQ(run_with_timeout(command, std::chrono::seconds(5), terminate_child), std::nullopt);
  // More than 8 MiB: the rest meets a closed pipe and the child fails.
  command.argv = {tool("head -c 9000000 /dev/zero\n")};
  EXPECT_EQ(run_with_timeout(command, std::chrono::seconds(5), terminate_child), std::nullopt);
  command.argv = {tool("head -c 8388608 /dev/zero\n")};
  // 8 x 1024 x 1024 = 8388608 bytes is exactly the cap and is still accepted, so the limit is
  // inclusive.
  EXPECT_EQ(run_with_timeout(command, std::chrono::seconds(60), terminate_child)->size(), 8388608u);
}

TEST(PreviewRun, HangStopsTheTree) {
  // The script writes the pid to a temporary name and renames it, so once the ".grandchild" file
  // exists it holds a complete number. The final wait keeps the tool alive until the limit ends
  // it, and "partial" must not come back as an answer.
  TempDir dir;
  SpawnOptions command;
  command.argv = {
      write_tool(dir / "tool",
                 "sleep 300 &\necho $! > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.grandchild\"\nprintf partial\nwait\n")
          .string()};
  // A time limit that passed before the tool had started its child shows nothing: it runs again with twice
  // the time.
  const auto pid_file = dir / "tool.grandchild";
  // The limit goes 0.5, 1, 2, 4, 8, 16, 32 s, so there are at most seven runs.
  for (auto limit = std::chrono::milliseconds(500);; limit *= 2) {
    EXPECT_EQ(run_with_timeout(command, limit, kill_process_tree), std::nullopt);
    if (std::filesystem::exists(pid_file) || limit >= std::chrono::seconds(32)) break;
  }
  const long grandchild = std::stol(testing::read_text(pid_file));
  // Polling is needed because a killed process may take a moment to disappear after the run has
  // returned.
  EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }, std::chrono::seconds(60)));
}

TEST(PreviewRun, ToolPaths) {
  TempDir dir;
  RuntimePaths paths;
  // The bare name leaves the lookup to the search path. It is also the answer when a directory is
  // set but does not hold the tool; once the file exists there, even an empty one, the full path
  // is used.
  EXPECT_EQ(tool_exe_path(paths, "ffprobe"), "ffprobe");
  paths.ffmpeg_dir = dir / "ffmpeg";
  EXPECT_EQ(tool_exe_path(paths, "ffprobe"), "ffprobe");
  dir.write("ffmpeg/ffprobe", "");
  EXPECT_EQ(tool_exe_path(paths, "ffprobe"), dir / "ffmpeg" / "ffprobe");
  // The "file:" prefix stops ffmpeg from taking a leading dash as an option or "concat:" as a
  // protocol. A relative name is first made absolute against the current directory.
  EXPECT_EQ(media_tool_input("/v/-x.mp4"), "file:/v/-x.mp4");
  EXPECT_EQ(media_tool_input("concat:a|b"),
            "file:" + (std::filesystem::current_path() / "concat:a|b").string());
}

// ---- file_preview ----------------------------------------------------------------------------------------

std::string decode_base64(const std::string& text) {
  // Base64 text is longer than the bytes it encodes, so a buffer of the text's size is large
  // enough; it is cut to the decoded length afterwards.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // With no end pointer passed, sodium reports an error if trailing characters are left undecoded,
  // so the zero result covers the whole text.
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                              text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(length);
  return out;
}

TEST(PreviewFile, RealToolsOnAGeneratedClip) {
  TempDir dir;
  RuntimePaths paths;
  // A name that would read as an option, and a colon that would read as a protocol.
  const auto clip = dir / "-mon clip:1.mp4";
  SpawnOptions make;
  make.argv = {"ffmpeg",
               "-v",
               "error",
               "-y",
               "-f",
               "lavfi",
               "-i",
               "testsrc=duration=3:size=640x360:rate=10",
               "-pix_fmt",
               "yuv420p",
               ("./" + clip.filename().string())};
  // The clip is named relative to this directory, and its "./" prefix keeps ffmpeg from reading
  // "-mon" as an option while making it.
  make.cwd = dir.path();
  auto made = run_captured(make, std::chrono::seconds(60));
  // A machine without a usable ffmpeg skips the test instead of failing it, as this says nothing
  // about the preview code.
  if (!made || made->status != 0) GTEST_SKIP() << "ffmpeg cannot make a test clip here";

  const json result = file_preview_result(paths, clip);
  ASSERT_EQ(result["ok"], true) << result;
  EXPECT_NEAR(result["durationSec"].get<double>(), 3.0, 0.05);
  // Only the last extension is dropped from the title; the dash, the space and the colon stay.
  EXPECT_EQ(result["title"], "-mon clip:1");
  const std::string image = result["image"];
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(image.rfind(prefix, 0), 0u);
  const std::string jpeg = decode_base64(image.substr(prefix.size()));
  ASSERT_GT(jpeg.size(), 100u);
  // FF D8 is the marker that opens a JPEG stream, so the image is more than well-formed base64.
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");

  // A directory gets the same code as a file that does not exist.
  EXPECT_EQ(file_preview_result(paths, dir.path()), json({{"ok", false}, {"code", "source_missing"}}));
  EXPECT_EQ(file_preview_result(paths, dir / "none.mp4"), json({{"ok", false}, {"code", "source_missing"}}));
  // Not a video at all: neither a duration nor a frame.
  EXPECT_EQ(file_preview_result(paths, dir.write("notes.txt", "hello")),
            json({{"ok", false}, {"code", "preview_failed"}}));
}

// Points ffmpeg_dir at scripts, so file_preview_result runs them through the same path lookup as
// real tools. A test calls tools() before asking for a preview, then args() to see what was
// passed.
class PreviewFakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    paths.ffmpeg_dir = dir / "ffmpeg";
    video = dir.write("clips/film.final.mp4", "not really a video");
  }
  // ffprobe answers `probe_body`; ffmpeg prints `frame_bytes` bytes unless `frame_body` is given.
  void tools(const std::string& probe_body, const std::string& frame_body) {
    // The arguments are saved before the body runs, so they can be read even when the tool then
    // fails or hangs until it is stopped.
    write_tool(dir / "ffmpeg" / "ffprobe", "printf '%s\\n' \"$@\" > \"$0.args\"\n" + probe_body);
    write_tool(dir / "ffmpeg" / "ffmpeg", "printf '%s\\n' \"$@\" > \"$0.args\"\n" + frame_body);
  }
  // Zero bytes encode to a run of "A" in base64, which makes the expected image easy to write
  // down.
  static std::string bytes(int count) { return "head -c " + std::to_string(count) + " /dev/zero\n"; }
  std::vector<std::string> args(const char* tool) const {
    return read_lines_of(dir / "ffmpeg" / (std::string(tool) + ".args"));
  }

  TempDir dir;
  RuntimePaths paths;
  std::filesystem::path video;
};

TEST_F(PreviewFakeTools, CommandLines) {
  // 101 bytes is the smallest frame that counts, since PartialAnswers shows 100 being refused.
  tools("echo 123.456\n", bytes(101));
  const json result = file_preview_result(paths, video);
  EXPECT_EQ(result["durationSec"], 123.456);
  EXPECT_EQ(result["title"], "film.final");
  // 101 bytes are 33 groups of three plus two bytes: 33 x 4 + 3 = 135 letters "A", then one "=" of
  // padding.
  EXPECT_EQ(result["image"], "data:image/jpeg;base64," + std::string(135, 'A') + "=");
  const std::string input = "file:" + video.string();
  EXPECT_EQ(args("ffprobe"), (std::vector<std::string>{"-v", "error", "-show_entries", "format=duration",
                                                       "-of", "csv=p=0", input}));
  // The frame is taken a tenth of the way in: 123.456 s gives 12.3456, rounded to 12.346. Placing
  // -ss before -i makes ffmpeg seek in the input instead of decoding up to that point.
  EXPECT_EQ(args("ffmpeg"),
            (std::vector<std::string>{
                "-v", "error", "-nostdin", "-ss", "12.346", "-i", input, "-frames:v", "1", "-vf",
                "scale=480:480:force_original_aspect_ratio=decrease:force_divisible_by=2", "-q:v", "5", "-f",
                "image2pipe", "-c:v", "mjpeg", "-"}));
}

TEST_F(PreviewFakeTools, PartialAnswers) {
  // The probe and the frame fail independently, and the answer is an error only when both give
  // nothing. A duration that is not a number, zero, infinite or from a failed probe counts as
  // none, and the frame is then taken at the start.
  struct Case {
    std::string probe, frame;
    json expected;  // "image" stands for a frame of 200 bytes when it is true
    std::string seek;
  } cases[] = {
      // No duration: a frame at 0 s still makes a preview.
      {"echo N/A\n", bytes(200), {{"ok", true}, {"image", true}, {"durationSec", nullptr}}, "0.000"},
      {"echo 0\n", bytes(200), {{"ok", true}, {"image", true}, {"durationSec", nullptr}}, "0.000"},
      {"echo inf\n", bytes(200), {{"ok", true}, {"image", true}, {"durationSec", nullptr}}, "0.000"},
      {"echo 60; exit 1\n", bytes(200), {{"ok", true}, {"image", true}, {"durationSec", nullptr}}, "0.000"},
      // A tiny frame is no frame; the duration alone still answers.
      {"echo 10\n", bytes(100), {{"ok", true}, {"image", nullptr}, {"durationSec", 10.0}}, "1.000"},
      {"echo N/A\n", bytes(100), {{"ok", false}, {"code", "preview_failed"}}, "0.000"},
      {"echo 10\n",
       bytes(200) + "exit 1\n",
       {{"ok", true}, {"image", nullptr}, {"durationSec", 10.0}},
       "1.000"},
      // Tools that hang are stopped at their limits.
      {"exec sleep 60\n", bytes(200), {{"ok", true}, {"image", true}, {"durationSec", nullptr}}, "0.000"},
      {"echo 10\n", "exec sleep 60\n", {{"ok", true}, {"image", nullptr}, {"durationSec", 10.0}}, "1.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe + " / " + c.frame);
    tools(c.probe, c.frame);
    const auto hangs = [](const std::string& tool) { return tool.find("sleep 60") != std::string::npos; };
    // Only the tool that hangs gets the short limit, so a slow start of the other one cannot
    // change the outcome.
    const PreviewLimits limits{kRoomy, hangs(c.probe) ? kShort : kRoomy, hangs(c.frame) ? kShort : kRoomy};
    json result = file_preview_result(paths, video, limits);
    if (result.contains("image") && result["image"].is_string()) {
      // 200 bytes need 67 groups of four characters, the last one padded: 67 x 4 = 268.
      EXPECT_EQ(result["image"].get<std::string>().size(),
                std::string("data:image/jpeg;base64,").size() + 268);
      // Once its size is checked, the long image text is swapped for true so that the whole answer
      // can be compared with the table.
      result["image"] = true;
    }
    if (result["ok"] == true) {
      EXPECT_EQ(result["title"], "film.final");
    }
    // The table leaves the title out. Erasing a missing key does nothing, so error answers pass
    // through here as well.
    result.erase("title");
    EXPECT_EQ(result, c.expected);
    // Index 4 is the value after "-ss", as the full list in CommandLines shows.
    EXPECT_EQ(args("ffmpeg")[4], c.seek);
  }
}

TEST(PreviewSeek, ThreeDecimals) {
  EXPECT_EQ(preview_seek_time(123.456), "12.346");
  // Without a duration there is no tenth to take, so the seek falls back to the start.
  EXPECT_EQ(preview_seek_time(std::nullopt), "0.000");
  EXPECT_EQ(preview_seek_time(5), "0.500");
}

// ---- link_info -------------------------------------------------------------------------------------------

class PreviewLinkInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    paths.data_dir = dir / "data";
    paths.node = kBareNode;
    paths.yt_dlp = dir / "runtime" / "yt-dlp" / "yt-dlp";
  }
  json ask(const std::string& scenario, const std::string& url = "https://x.io/v",
           const PreviewLimits& limits = kRoomyLimits) {
    // Rewrites the downloader for each question, so a test can ask several in a row with different
    // scenarios.
    write_fake_yt_dlp(*paths.yt_dlp, scenario);
    return link_info_result(paths, url, limits);
  }

  TempDir dir;
  RuntimePaths paths;
};

TEST_F(PreviewLinkInfo, Answers) {
  const std::string thumb = "https://i.example/" + std::string(2048 - 18, 't');
  // The warning line is skipped, the first JSON object is used and the one after it is ignored.
  // The title of 310 characters is cut to 300.
  const json full = ask("echo 'WARNING: noise'\necho '{\"title\":\"" + std::string(310, 'T') +
                        "\",\"duration\":12,\"thumbnail\":\"" + thumb +
                        "\",\"extractor_key\":\"YouTube\",\"is_live\":true}'\necho '{\"other\":1}'\n");
  EXPECT_EQ(full, json({{"ok", true},
                        {"title", std::string(300, 'T')},
                        {"durationSec", 12.0},
                        {"thumbnail", thumb},
                        {"image", thumb},
                        {"platform", "youtube"},
                        {"live", true}}));
  // The JSON library treats 12 and 12.0 as equal, so the comparison above would not notice an
  // integer here.
  EXPECT_TRUE(full["durationSec"].is_number_float());
  // The order matters: "--" ends the options, so the link after it cannot be read as one.
  const std::vector<std::string> expected = {"--ignore-config",
                                             "--no-playlist",
                                             "--no-warnings",
                                             "--quiet",
                                             "--skip-download",
                                             "--socket-timeout",
                                             "10",
                                             "--print",
                                             "%(.{title,duration,thumbnail,extractor_key,is_live})j",
                                             "--cache-dir",
                                             (paths.data_dir / "cache" / "yt-dlp").string(),
                                             "--js-runtimes",
                                             "node",
                                             "--",
                                             "https://x.io/v"};
  EXPECT_EQ(read_lines_of(paths.yt_dlp->string() + ".args"), expected);

  // Fields with an unusable value are dropped one by one without failing the answer: a thumbnail
  // that is not https, a title that is a number, and a live flag that is not a boolean, which
  // counts as false.
  const json sparse = ask(R"(echo '{"thumbnail":"http://i.example/a.jpg","is_live":"yes","title":7}')"
                          "\n");
  EXPECT_EQ(sparse, json({{"ok", true},
                          {"title", nullptr},
                          {"durationSec", nullptr},
                          {"thumbnail", nullptr},
                          {"image", nullptr},
                          {"platform", nullptr},
                          {"live", false}}));
  // At 2049 characters the thumbnail is dropped, not shortened like a title, because a cut link
  // would lead nowhere.
  EXPECT_EQ(ask("echo '{\"thumbnail\":\"" + thumb + "x\"}'\n")["thumbnail"], nullptr);
}

TEST_F(PreviewLinkInfo, Failures) {
  const json unavailable = {{"ok", false}, {"code", "link_unavailable"}};
  // A usable object does not count when the downloader exits with an error.
  EXPECT_EQ(ask("echo '{\"title\":\"t\"}'; exit 1\n"), unavailable);
  // Unlike plain noise, a line holding valid JSON that is not an object ends the search, so the
  // good object after it is not used.
  EXPECT_EQ(ask("echo '[1,2]'\necho '{\"title\":\"t\"}'\n"), unavailable);
  EXPECT_EQ(ask("echo nothing here\n"), unavailable);
  // The space makes the link itself unacceptable, which has its own code, apart from a downloader
  // that failed.
  EXPECT_EQ(ask("echo x", "https://x.io/a b"), json({{"ok", false}, {"code", "link_unsupported"}}));

  // A probe that hangs is stopped with everything it started. A limit that passed before the probe had
  // started its child shows nothing: it runs again with twice the time.
  const std::string pid_file = paths.yt_dlp->string() + ".grandchild";
  // The loop works on a copy, so the shared constant stays as it is. The link limit goes from 0.8
  // s up to 51.2 s, the first doubling past 32 s.
  for (PreviewLimits limits = kShortLimits;; limits.link *= 2) {
    EXPECT_EQ(ask("sleep 300 &\necho $! > \"$me.tmp\"\nmv \"$me.tmp\" \"$me.grandchild\"\nwait\n",
                  "https://x.io/v", limits),
              unavailable);
    if (std::filesystem::exists(pid_file) || limits.link >= std::chrono::seconds(32)) break;
  }
  const long grandchild = std::stol(testing::read_text(pid_file));
  EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }));
}

// With no copy of the downloader anywhere, the answer says so instead of "link_unavailable"; any one copy
// (the user's, the runtime's, or one on the search path) counts as installed.
TEST_F(PreviewLinkInfo, NoDownloaderAnywhere) {
  const char* saved = std::getenv("PATH");
  // The text is copied because the pointer from getenv may no longer be valid once setenv has
  // changed the variable. Afterwards the pointer only tells whether PATH was set at all.
  const std::string old_path = saved != nullptr ? saved : "";
  const auto search = dir / "search";
  // With PATH reduced to this empty directory, a yt-dlp installed on the machine cannot be found
  // and upset the result.
  std::filesystem::create_directories(search);
  ::setenv("PATH", search.c_str(), 1);
  RuntimePaths bare;
  bare.data_dir = dir / "data";
  bare.node = kBareNode;
  EXPECT_FALSE(yt_dlp_installed(bare));
  EXPECT_EQ(link_info_result(bare, "https://x.io/v", kRoomyLimits),
            json({{"ok", false}, {"code", "downloader_missing"}}));
  // A file that cannot be run is no downloader.
  std::ofstream(search / "yt-dlp") << "#!/bin/sh\n";
  EXPECT_FALSE(yt_dlp_installed(bare));
  write_fake_yt_dlp(search / "yt-dlp", "exit 1\n");
  EXPECT_TRUE(yt_dlp_installed(bare));
  // Each copy is removed before the next is placed, so every positive check rests on a single
  // location.
  std::filesystem::remove(search / "yt-dlp");

  write_fake_yt_dlp(user_yt_dlp_path(bare.data_dir), "exit 1\n");
  EXPECT_TRUE(yt_dlp_installed(bare));
  std::filesystem::remove(user_yt_dlp_path(bare.data_dir));
  write_fake_yt_dlp(*paths.yt_dlp, "exit 1\n");
  EXPECT_TRUE(yt_dlp_installed(paths));
  // PATH belongs to the whole process, so later tests need it back; if it was unset before, it is
  // unset again.
  if (saved != nullptr) {
    ::setenv("PATH", old_path.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

}  // namespace
}  // namespace trovalex
