/*
 * Checks how a video link becomes a file: address and error rules first, then name and path
 * choices, then whole runs. The run tests write a shell script in place of yt-dlp, let it print
 * information, progress and file lines, and compare the JSON answer, the recorded arguments and
 * the files left on disk. A random token ties a run together: it prefixes the lines that are
 * parsed and the temporary files that are moved or removed. A slot holds the running process, and
 * cancelling goes through that slot, so a run must occupy it before a cancel can reach it.
 */
#include "clips/link_import.hpp"

#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <unistd.h>

#include "clips/job_launch.hpp"
#include "clips/link_commands.hpp"
#include "clips/yt_dlp.hpp"
#include "core/app_state.hpp"
#include "support/fake_host.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::FakeHost;
using testing::process_gone;
using testing::read_lines_of;
using testing::TempDir;
using testing::wait_until;
using testing::write_fake_yt_dlp;
using testing::yt_file;
using testing::yt_info;
using testing::yt_progress;

// ---- Pure rules ------------------------------------------------------------------------------------------

TEST(LinkAddress, Checks) {
  const std::string long_tail(2048 - std::string("https://x.io/").size(), 'a');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  https://x.io/v?id=1 \n", "https://x.io/v?id=1"},
      {"\u00A0http://x.io/v\u3000", "http://x.io/v"},
      {"https://x.io/a b", std::nullopt},
      {"https://x.io/a\u2009b", std::nullopt},
      {"HTTPS://x.io/v", std::nullopt},
      {"ftp://x.io/v", std::nullopt},
      {"-https://x.io", std::nullopt},
      {"https://x.io/" + long_tail, "https://x.io/" + long_tail},
      {"https://x.io/" + long_tail + "a", std::nullopt},
  };
  // A failure shows the length, not the address, since two of the cases are about 2 KB long.
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(check_link_address(url), expected) << url.size();
  }
}

// Several texts share words, so the specific phrase has to win: "Requested format is not
// available" is link_not_video although "not available in your country" is link_inaccessible, and
// "Private video. Sign in" is link_inaccessible although "Sign in to confirm" is link_unavailable.
// Empty or unknown text falls back to link_unavailable.
TEST(LinkErrors, Classification) {
  const std::pair<const char*, const char*> cases[] = {
      {"ERROR: [youtube] abc: Requested format is not available. Use --list-formats", "link_not_video"},
      {"ERROR: No video formats found!", "link_not_video"},
      {"ERROR: [youtube] abc: Private video. Sign in", "link_inaccessible"},
      {"ERROR: This video is not available in your country", "link_inaccessible"},
      {"ERROR: HTTP Error 404: Not Found", "link_inaccessible"},
      {"ERROR: Sign in to confirm you're not a bot", "link_unavailable"},
      {"ERROR: HTTP Error 429: Too Many Requests", "link_unavailable"},
      {"OSError: [Errno 28] No space left on device", "disk_full"},
      {"ERROR: Unsupported URL: https://x.io", "link_unsupported"},
      {"ERROR: Unable to download webpage: <urlopen error [Errno -2] Name or service not known>", "offline"},
      {"ERROR: timed out", "offline"},
      {"", "link_unavailable"},
      {"something else", "link_unavailable"},
  };
  for (const auto& [text, code] : cases) {
    EXPECT_EQ(classify_yt_dlp_error(text), code) << text;
  }
}

// Letters, digits and number signs such as ½ and ² stay, as do the combining marks Hindi needs; a
// run of anything else becomes one space. A title with nothing left becomes "video". Trimming
// comes before the cut at 80: 79 letters plus " b" make 81, and the cut leaves the space at the
// end.
TEST(LinkTitles, Sanitize) {
  const std::pair<std::string, std::string> cases[] = {
      {"!!! ... ???", "video"},
      {"", "video"},
      {"Mon titre: #1 ! fin", "Mon titre 1 fin"},
      {"  l'été   à Paris—2024  ", "l été à Paris 2024"},
      {"re-run_final (v2)", "re-run final v2"},
      {"Prix ½ x² \u2460 \u2167", "Prix ½ x² \u2460 \u2167"},
      {"हिंदी गाना", "हिंदी गाना"},
      {"日本語のタイトル🎉", "日本語のタイトル"},
      {std::string(100, 'a'), std::string(80, 'a')},
      {std::string(79, 'a') + " b", std::string(79, 'a') + " "},
  };
  for (const auto& [title, clean] : cases) {
    EXPECT_EQ(sanitize_title(title), clean) << title;
  }
}

// Fractions are cut (12.9 gives 12) and values too big for 64 bits saturate at UINT64_MAX instead
// of wrapping. Negative, non-finite or partly numeric text gives no value, which is distinct from
// 0; "-0" still counts as 0.
TEST(LinkProgress, Numbers) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"1048576", 1048576},
      {" 12.9 ", 12},
      {"+5", 5},
      {"-0", 0},
      {"0", 0},
      {"NA", {}},
      {"-1", {}},
      {"inf", {}},
      {"nan", {}},
      {"", {}},
      {"1e3", 1000},
      {"1e30", UINT64_MAX},
      {"18446744073709551615", UINT64_MAX},
      {"12abc", {}},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(parse_progress_number(text), value) << text;
  }
}

// ---- Names and files -------------------------------------------------------------------------------------

TEST(LinkNames, UniqueDownloadPath) {
  TempDir dir;
  // A free name is returned as it is; numbering starts at 2 once the plain name is taken, and goes
  // before the extension.
  EXPECT_EQ(unique_download_path(dir.path(), "a.mp4"), dir / "a.mp4");
  dir.write("a.mp4", "1");
  EXPECT_EQ(unique_download_path(dir.path(), "a.mp4"), dir / "a (2).mp4");
  dir.write("a (2).mp4", "2");
  EXPECT_EQ(unique_download_path(dir.path(), "a.mp4"), dir / "a (3).mp4");
  dir.write(".hidden", "");
  // A leading dot does not start an extension, so the number goes at the end instead of giving "
  // (2).hidden".
  EXPECT_EQ(unique_download_path(dir.path(), ".hidden"), dir / ".hidden (2)");
  dir.write("archive.tar.gz", "");
  // Only the last extension is split off, hence "archive.tar (2).gz".
  EXPECT_EQ(unique_download_path(dir.path(), "archive.tar.gz"), dir / "archive.tar (2).gz");
  // A dangling link is an entry too.
  std::filesystem::create_symlink(dir / "nowhere", dir / "b.mp4");
  // A check that follows links would find nothing at b.mp4 and call the name free; the entry
  // itself has to be looked at.
  EXPECT_EQ(unique_download_path(dir.path(), "b.mp4"), dir / "b (2).mp4");
}

TEST(LinkNames, FreeNameNeverReplaces) {
  TempDir dir;
  dir.write("t.mp4", "keep-1");
  // With t.mp4 this takes every name up to "t (999).mp4", the end of the range
  // unique_download_path tries.
  for (int n = 2; n <= 999; ++n)
    dir.write("t (" + std::to_string(n) + ").mp4", "keep");
  // Every numbered name is taken: the plain name would be the answer, and must not be overwritten.
  EXPECT_EQ(unique_download_path(dir.path(), "t.mp4"), dir / "t.mp4");
  const auto source = dir.write("tok.mp4", "new");
  // The move cannot rely on the suggested name alone: it keeps counting past 999 and lands on
  // 1000, leaving the existing files' contents as they were.
  auto placed = move_to_free_name(source, dir.path(), "t.mp4");
  ASSERT_TRUE(placed) << placed.message();
  EXPECT_EQ(*placed, dir / "t (1000).mp4");
  EXPECT_EQ(testing::read_text(dir / "t.mp4"), "keep-1");
  EXPECT_EQ(testing::read_text(dir / "t (1000).mp4"), "new");

  // A name that appears between the choice and the rename is not replaced either.
  const auto other = dir.write("tok2.mp4", "other");
  // Taken is an answer, not a loss: the source stays where it was, so the caller can try another
  // name.
  EXPECT_EQ(rename_no_replace(other, dir / "t (5).mp4"), PlaceResult::Taken);
  EXPECT_EQ(testing::read_text(dir / "t (5).mp4"), "keep");
  EXPECT_TRUE(std::filesystem::exists(other));
}

// The path comes from the tool's output, so it is accepted only when it lies in the output folder,
// its name starts with the run's token, and it is a regular file. Each refused case below breaks
// one of these conditions, or is empty.
TEST(LinkNames, DownloadedFileCheck) {
  TempDir dir;
  const auto folder = dir / "out";
  const std::string token = "0123456789abcdef";
  const auto good = dir.write("out/" + token + ".mp4", "v");
  dir.write("out/other.mp4", "v");
  dir.write("elsewhere/" + token + ".mp4", "v");
  std::filesystem::create_directories(folder / (token + ".dir"));
  std::filesystem::create_symlink(dir / "elsewhere" / (token + ".mp4"), folder / (token + ".link.mp4"));

  EXPECT_EQ(check_downloaded_file(good.string(), folder, token), good);
  // The folder "sub" does not exist, so the system could not resolve this path; it matches because
  // ".." is folded in the text before the file is looked at, and the folded path is what is
  // returned.
  EXPECT_EQ(check_downloaded_file((folder / "sub" / ".." / (token + ".mp4")).string(), folder, token), good);
  EXPECT_EQ(check_downloaded_file((folder / "other.mp4").string(), folder, token), std::nullopt);
  EXPECT_EQ(check_downloaded_file((dir / "elsewhere" / (token + ".mp4")).string(), folder, token),
            std::nullopt);
  // The same folding works the other way: the path begins with the folder's name, but ends up in
  // "elsewhere".
  EXPECT_EQ(check_downloaded_file((folder / ".." / "elsewhere" / (token + ".mp4")).string(), folder, token),
            std::nullopt);
  // The link has the right prefix and place, and its target is a regular file; it is refused for
  // being a link, so a file outside the folder is not taken through it.
  EXPECT_EQ(check_downloaded_file((folder / (token + ".link.mp4")).string(), folder, token), std::nullopt);
  EXPECT_EQ(check_downloaded_file((folder / (token + ".dir")).string(), folder, token), std::nullopt);
  EXPECT_EQ(check_downloaded_file((folder / (token + ".gone")).string(), folder, token), std::nullopt);
  EXPECT_EQ(check_downloaded_file("", folder, token), std::nullopt);
}

TEST(LinkNames, DownloadsFolder) {
  TempDir dir;
  const auto home = dir / "home";
  const auto config = dir / "config";
  // Replaces the real environment, so that the result does not depend on the settings of the user
  // who runs the tests.
  auto env = [&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "HOME") return home.string();
    if (std::string(name) == "XDG_CONFIG_HOME") return config.string();
    return std::nullopt;
  };
  // Without a user-dirs.dirs file the answer is the home folder itself.
  EXPECT_EQ(*downloads_folder(env), home);
  dir.write("config/user-dirs.dirs",
            "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
            "XDG_DOWNLOAD_DIR=\"$HOME/T\\\"l\\u00e9chargements\"\n");
  EXPECT_EQ(*downloads_folder(env), home / "T\"lu00e9chargements");
  dir.write("config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  EXPECT_EQ(*downloads_folder(env), std::filesystem::path("/srv/dl"));
  dir.write("config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"relative\"\n");
  // A relative value is ignored, not joined to home, and the fallback applies.
  EXPECT_EQ(*downloads_folder(env), home);
}

// ---- Runs against a fake yt-dlp --------------------------------------------------------------------------

class LinkRunTest : public ::testing::Test {
 protected:
  // Starts from the barest setup: node by name only and no ffmpeg folder. Tests that need the
  // matching options set those paths themselves before calling run().
  void SetUp() override {
    paths.data_dir = dir / "data";
    paths.node = kBareNode;
    paths.pipeline = dir / "pipeline.mjs";
    paths.yt_dlp = dir / "runtime" / "yt-dlp" / "yt-dlp";
    downloads = dir / "Downloads";
  }

  // Replaces the script at the same path, so a test can change the scenario between two runs.
  void tool(const std::string& scenario) { write_fake_yt_dlp(*paths.yt_dlp, scenario); }

  std::vector<std::string> args() const { return read_lines_of(paths.yt_dlp->string() + ".args"); }

  // The value following `flag` in the recorded arguments.
  std::string arg_after(const std::string& flag) const {
    // Finds the first occurrence only, which matters for a repeated flag such as "--print". The
    // bound i + 1 keeps a flag in last place from reading past the end.
    const auto a = args();
    for (std::size_t i = 0; i + 1 < a.size(); ++i) {
      if (a[i] == flag) return a[i + 1];
    }
    return "<absent>";
  }

  // The "-o" value is the token followed by ".%(ext)s", so its first 16 characters are the token.
  // It is known only after a run has recorded its arguments.
  std::string token() const { return arg_after("-o").substr(0, 16); }

  // Runs on import_slot unless another slot is passed. An unsuccessful download is still a
  // successful result holding {"ok": false, "code": ...}; a failed result, as for a busy slot, is
  // a test failure here and gives a null JSON value.
  json run(LinkRunMode::Kind kind, const std::string& url = "https://video.example/watch?v=1",
           const SlotHandle<ChildProcess>& slot = nullptr) {
    LinkRunMode mode{kind, downloads};
    auto result = run_yt_dlp_download(
        paths, slot ? slot : import_slot, url,
        [this](std::uint64_t d, std::uint64_t t) {
          // Some tests call run() from another thread, or two at once, while the test thread polls
          // this list.
          std::lock_guard lock(mutex);
          progress.emplace_back(d, t);
        },
        mode);
    EXPECT_TRUE(result) << result.message();
    return result ? *result : json();
  }

  // Names in `folder` that start with the run's token.
  std::vector<std::string> token_files(const std::filesystem::path& folder) const {
    std::vector<std::string> out;
    // The error code keeps a folder that was not created from throwing: it simply gives an empty
    // list, as when the run cleaned up.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(token(), 0) == 0) out.push_back(name);
    }
    return out;
  }

  TempDir dir;
  RuntimePaths paths;
  std::filesystem::path downloads;
  SlotHandle<ChildProcess> import_slot = make_slot<ChildProcess>();
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

TEST_F(LinkRunTest, ImportCommandLine) {
  // Both paths are set so that the two optional flags, "--ffmpeg-location" and "--js-runtimes",
  // appear with full paths.
  paths.ffmpeg_dir = dir / "runtime" / "ffmpeg";
  paths.node = dir.write("runtime/bin/node", "");
  tool(yt_file());
  run(LinkRunMode::Import, "  https://video.example/watch?v=1  ");
  const std::string t = token();
  ASSERT_EQ(t.size(), 16u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto imports = paths.data_dir / "imports";
  // The whole list is compared, so order counts too. "--" must come right before the address,
  // which ends the options: nothing in the address can then be read as one. The size limit
  // 8589934592 is 8 GiB.
  const std::vector<std::string> expected = {
      "--ignore-config",
      "--no-playlist",
      "--no-warnings",
      "--quiet",
      "--progress",
      "--newline",
      "--no-mtime",
      "-f",
      "bv*+ba/b",
      "-S",
      "res:1080,vcodec:h264,ext:mp4:m4a",
      "--merge-output-format",
      "mp4",
      "--remux-video",
      "mp4",
      "--max-filesize",
      "8589934592",
      "--no-simulate",
      "--print",
      "before_dl:" + t + "_INFO %(.{title,duration,is_live,extractor_key,filesize,filesize_approx})j",
      "--print",
      "after_move:" + t + "_FILE %(filepath)s",
      "--progress-template",
      "download:" + t +
          "_PROGRESS %(progress.downloaded_bytes)s %(progress.total_bytes)s "
          "%(progress.total_bytes_estimate)s %(progress.status)s",
      "--cache-dir",
      (paths.data_dir / "cache" / "yt-dlp").string(),
      "-P",
      imports.string(),
      "-o",
      t + ".%(ext)s",
      "--ffmpeg-location",
      paths.ffmpeg_dir->string(),
      "--js-runtimes",
      "node:" + paths.node.string(),
      "--",
      "https://video.example/watch?v=1",
  };
  EXPECT_EQ(args(), expected);
}

// "--js-runtimes" came with yt-dlp 2025.11: an older copy (a distribution's package) would refuse the whole
// command line, so it runs without it; a copy that gives no version is given it.
TEST(LinkJsRuntimes, KnownFromTheVersion) {
  // The comparison turns at 2025.11: October's release is below it, and a fourth part such as
  // 073148 does not disturb it. Text that is not a dated version counts like no version.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"2023.03.04", false}, {"2025.10.22", false}, {"2025.11.01.073148", true}, {"2025.11.12", true},
      {"2026.01.05", true},  {"2024.12.31", false}, {std::nullopt, true},        {"nightly", true},
  };
  for (const auto& [version, knows] : cases)
    EXPECT_EQ(yt_dlp_knows_js_runtimes(version), knows) << version.value_or("none");
}

TEST_F(LinkRunTest, AnOldCopyRunsWithoutJsRuntimes) {
  write_fake_yt_dlp(*paths.yt_dlp, yt_file(), "echo 2023.03.04\n");
  run(LinkRunMode::Import);
  EXPECT_EQ(arg_after("--js-runtimes"), "<absent>");
  EXPECT_EQ(args().back(), "https://video.example/watch?v=1");
  // Leaving out the flag must not disturb the end of the command line: "--" is still directly
  // before the address.
  EXPECT_EQ(args()[args().size() - 2], "--");
}

// Unlike an import, a download prefers the highest resolution without a 1080 cap, has no size
// limit, and goes to the user's folder. With no ffmpeg folder that flag is dropped, while a bare
// node is passed by name without a path.
TEST_F(LinkRunTest, DownloadCommandLine) {
  tool(yt_file());
  run(LinkRunMode::Download);
  EXPECT_EQ(arg_after("-S"), "res,fps,ext:mp4:m4a");
  EXPECT_EQ(arg_after("--max-filesize"), "<absent>");
  EXPECT_EQ(arg_after("--ffmpeg-location"), "<absent>");
  EXPECT_EQ(arg_after("--js-runtimes"), "node");
  EXPECT_EQ(arg_after("-P"), downloads.string());
}

TEST_F(LinkRunTest, RefusedAddressStartsNothing) {
  tool(yt_file());
  for (const char* url : {"https://x.io/a b", "HTTPS://x.io", "file:///etc/passwd"}) {
    EXPECT_EQ(run(LinkRunMode::Import, url),
              json({{"ok", false}, {"code", "link_unsupported"}, {"message", ""}}));
  }
  // The fake records its arguments when it runs, so the absence of that file shows that no
  // download was launched.
  EXPECT_FALSE(std::filesystem::exists(paths.yt_dlp->string() + ".args"));
}

// Progress is summed over streams. 524288 is below one MiB and not reported; 1048576 is. 2000000
// is less than another MiB further on, so only its "finished" line reports it. The audio then adds
// to the finished video: 2000000 + 900000 gives 2900000 for both the amount and the total.
TEST_F(LinkRunTest, ImportOfTwoStreams) {
  tool(yt_info(R"({"title":"Mon titre: #1 !","duration":12,"extractor_key":"Youtube","filesize":null,)"
               R"("filesize_approx":3000000})") +
       // Video: reported at each MiB; "NA" fields count as 0; the stream's end is always reported.
       yt_progress("NA NA NA downloading") + yt_progress("524288 2000000 NA downloading") +
       yt_progress("1048576 2000000 NA downloading") + yt_progress("2000000 2000000 NA downloading") +
       yt_progress("2000000 2000000 NA finished") +
       // Audio starts again at 0 and only estimates its size.
       yt_progress("100 NA 900000 downloading") + yt_progress("900000 NA 900000 finished") + yt_file());
  const json result = run(LinkRunMode::Import);
  const std::string t = token();
  // The cleaned title names the file, with the first six token characters to tell imports of the
  // same title apart; the answer keeps the raw title.
  const auto target = paths.data_dir / "imports" / ("Mon titre 1 " + t.substr(0, 6) + ".mp4");
  EXPECT_EQ(result, json({{"ok", true},
                          {"path", target.string()},
                          {"title", "Mon titre: #1 !"},
                          {"durationSec", 12},
                          {"platform", "youtube"}}));
  EXPECT_EQ(testing::read_text(target), "video");
  // The file was moved to its final name, not copied, so nothing with the token as prefix remains.
  EXPECT_TRUE(token_files(paths.data_dir / "imports").empty());
  // "filesize" is present (null), so "filesize_approx" is not used and the lines' own totals count.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {1048576, 2000000}, {2000000, 2000000}, {2900000, 2900000}};
  EXPECT_EQ(progress, expected);
}

// Here "filesize" is absent, so the approximate size becomes the total for every report, in place
// of the 2000000 in the lines. A "finished" line reports even at 0 bytes, and again when the
// amount has not changed since the last report.
TEST_F(LinkRunTest, ProgressTotalFromInformation) {
  tool(yt_info(R"({"title":"t","filesize_approx":5000000})") + yt_progress("NA NA NA finished") +
       yt_progress("2000000 2000000 NA downloading") + yt_progress("2000000 2000000 NA finished") +
       yt_file());
  run(LinkRunMode::Download);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {0, 5000000}, {2000000, 5000000}, {2000000, 5000000}};
  EXPECT_EQ(progress, expected);
}

TEST_F(LinkRunTest, LimitsAtTheirEdges) {
  struct Case {
    LinkRunMode::Kind kind;
    std::string info;
    std::string code;  // "" for success
  } cases[] = {
      {LinkRunMode::Import, R"({"duration":10800})", ""},
      {LinkRunMode::Import, R"({"duration":10800.5})", "video_too_long"},
      {LinkRunMode::Download, R"({"duration":10800.5})", ""},
      {LinkRunMode::Import, R"({"filesize":8589934592})", ""},
      {LinkRunMode::Import, R"({"filesize":8589934593})", "link_too_large"},
      {LinkRunMode::Import, R"({"filesize_approx":8589934593})", "link_too_large"},
      {LinkRunMode::Import, R"({"filesize":8589934593.0})", ""},
      {LinkRunMode::Download, R"({"filesize":8589934593})", ""},
      {LinkRunMode::Import, R"({"is_live":true})", "link_unsupported"},
      {LinkRunMode::Download, R"({"is_live":true})", "link_unsupported"},
      {LinkRunMode::Download, R"({"is_live":"yes"})", ""},
  };
  for (const auto& c : cases) {
    // An aborted run is stopped while it waits; the one that goes on writes its file.
    tool(yt_info(c.info) + "sleep 0.3\n" + yt_file());
    const json result = run(c.kind);
    const auto folder = c.kind == LinkRunMode::Import ? paths.data_dir / "imports" : downloads;
    SCOPED_TRACE(c.info);
    if (c.code.empty()) {
      EXPECT_EQ(result["ok"], true) << result;
    } else {
      EXPECT_EQ(result, json({{"ok", false}, {"code", c.code}, {"message", ""}}));
    }
    // Holds for both outcomes: a success has moved its file to the final name, a refusal has
    // removed what there was.
    EXPECT_TRUE(token_files(folder).empty());
  }
}

// Exit code 0 without an accepted file is link_not_video; otherwise the error text decides. The
// max-filesize message means link_too_large for an import only, because a download is given no
// such limit and falls back to link_unavailable.
TEST_F(LinkRunTest, FailuresFromTheOutcome) {
  struct Case {
    LinkRunMode::Kind kind;
    std::string scenario;
    std::string code;
  } cases[] = {
      {LinkRunMode::Import, "exit 0\n", "link_not_video"},
      {LinkRunMode::Import, "echo 'ERROR: [youtube] x: Private video' >&2\nexit 1\n", "link_inaccessible"},
      {LinkRunMode::Import, "echo 'ERROR: Requested format is not available' >&2\nexit 1\n",
       "link_not_video"},
      {LinkRunMode::Import, "echo 'ERROR: File is larger than max-filesize' >&2\nexit 1\n", "link_too_large"},
      {LinkRunMode::Download, "echo 'ERROR: File is larger than max-filesize' >&2\nexit 1\n",
       "link_unavailable"},
      // A file but a failed process: the error output decides, and the file goes.
      {LinkRunMode::Import, yt_file() + "echo 'getaddrinfo failed' >&2\nexit 2\n", "offline"},
      // A file line that names something outside the output folder is not taken.
      {LinkRunMode::Download,
       "printf x > \"$out/../$token.mp4\"\nprintf '%s_FILE %s\\n' \"$token\" \"$out/../$token.mp4\"\n",
       "link_not_video"},
      // Nor one that names a file of the folder that is not the run's.
      {LinkRunMode::Download,
       "printf mine > \"$out/mine.mp4\"\nprintf '%s_FILE %s\\n' \"$token\" \"$out/mine.mp4\"\n",
       "link_not_video"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    tool(c.scenario);
    EXPECT_EQ(run(c.kind), json({{"ok", false}, {"code", c.code}, {"message", ""}}));
    EXPECT_TRUE(token_files(c.kind == LinkRunMode::Import ? paths.data_dir / "imports" : downloads).empty());
  }
  // Cleaning up goes by the token prefix, so a file of another name survives even though the run
  // announced it as its own.
  EXPECT_EQ(testing::read_text(downloads / "mine.mp4"), "mine");
}

TEST_F(LinkRunTest, StartFailureAndBareName) {
  paths.yt_dlp.reset();
  // Neither the runtime's nor the program's copy: "yt-dlp" from the search path, here an empty folder,
  // which the answer names as such.
  const char* saved = std::getenv("PATH");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  const std::string search_path = saved ? saved : "";
  ::setenv("PATH", (dir / "empty-bin").c_str(), 1);
  // The answer is kept and compared only after PATH is restored, since the variable is shared by
  // the whole process and later tests need it to find their shell tools.
  const json answer = run(LinkRunMode::Import);
  ::setenv("PATH", search_path.c_str(), 1);
  EXPECT_EQ(answer, json({{"ok", false}, {"code", "downloader_missing"}, {"message", ""}}));
}

TEST_F(LinkRunTest, DownloadNamesNeverReplace) {
  std::filesystem::create_directories(downloads);
  std::ofstream(downloads / "Le film.mp4") << "the user's own";
  tool(yt_info(R"({"title":"Le film"})") + yt_file());
  // Downloads carry no token in their final name, so a clash is settled by numbering: the user's
  // file is first, then (2) and (3) for two runs of the same title.
  EXPECT_EQ(run(LinkRunMode::Download)["path"], (downloads / "Le film (2).mp4").string());
  EXPECT_EQ(run(LinkRunMode::Download)["path"], (downloads / "Le film (3).mp4").string());
  EXPECT_EQ(testing::read_text(downloads / "Le film.mp4"), "the user's own");
  tool(yt_info(R"({"title":"?!"})") + yt_file());
  const json punct = run(LinkRunMode::Download);
  // A title of punctuation alone names the file "video", but the answer still gives the title as
  // it was.
  EXPECT_EQ(punct["path"], (downloads / "video.mp4").string());
  EXPECT_EQ(punct["title"], "?!");
  tool(yt_file());
  const json untitled = run(LinkRunMode::Import);
  EXPECT_EQ(untitled["path"],
            (paths.data_dir / "imports" / ("video " + token().substr(0, 6) + ".mp4")).string());
  // Without an information line these fields are present as null, not left out.
  EXPECT_EQ(untitled["title"], nullptr);
  EXPECT_EQ(untitled["durationSec"], nullptr);
  EXPECT_EQ(untitled["platform"], nullptr);
}

// A fake whose run leaves a fragment, reports progress, starts a grandchild that holds its output pipes (its
// pid in "<tool>.grandchild") and then waits until it is stopped, or until `release` exists.
std::string hanging_scenario(const std::filesystem::path& release) {
  // The 2097152 bytes are 2 MiB, enough to trigger a report at once, which tests use as the sign
  // that the run is under way. On release the grandchild is killed before the file line, so that
  // the output pipes can close and the run can end.
  return yt_info(R"({"title":"long"})") + "printf frag > \"$out/$token.f137.mp4.part\"\n" +
         yt_progress("2097152 8000000 NA downloading") +
         "sleep 300 &\ngc=$!\necho $gc > \"$me.grandchild\"\n" + "while [ ! -e '" + release.string() +
         "' ]; do sleep 0.05; done\nkill $gc\n" + yt_file();
}

TEST_F(LinkRunTest, CancelLeavesNothing) {
  tool(hanging_scenario(dir / "never"));
  auto running = std::async(std::launch::async, [this] { return run(LinkRunMode::Import); });
  const auto grandchild_file = paths.yt_dlp->string() + ".grandchild";
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    // The shell creates the file before `echo` has written the number: wait for the whole line.
    return !progress.empty() && std::filesystem::exists(grandchild_file) &&
           testing::read_text(grandchild_file).find('\n') != std::string::npos;
  }));
  const long grandchild = std::stol(testing::read_text(grandchild_file));
  // Sent only once progress has arrived and the grandchild's number is readable, so there is a
  // fragment, a process tree and an occupied slot to clear.
  cancel_link_import(import_slot);
  // The grandchild would sleep for 300 seconds with the pipes open; finishing within 10 shows that
  // the run does not wait for it to end by itself.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(running.get(), json({{"ok", false}, {"code", "cancelled"}, {"message", ""}}));
  EXPECT_TRUE(token_files(paths.data_dir / "imports").empty());
  // A killed process can take a moment to disappear, so this is polled rather than checked once.
  EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }));
  EXPECT_FALSE(import_slot->occupied());
  // The cancel was consumed: nothing is left to mark the next run.
  cancel_link_import(import_slot);
  // The second cancel found an empty slot. Had it been remembered, this run would answer
  // "cancelled" instead of ok.
  tool(yt_file());
  EXPECT_EQ(run(LinkRunMode::Import)["ok"], true);
}

TEST_F(LinkRunTest, EachRunHasItsOwnCancel) {
  const auto release = dir / "release";
  tool(hanging_scenario(release));
  // The download gets a slot of its own; on import_slot it would be refused as busy, and one
  // cancel could not tell the two runs apart.
  auto download_slot = make_slot<ChildProcess>();
  auto import_run = std::async(std::launch::async, [this] { return run(LinkRunMode::Import); });
  // The runs start on other threads, so each slot must be seen occupied before the refusal and the
  // cancel below mean anything.
  ASSERT_TRUE(wait_until([&] { return import_slot->occupied(); }));
  auto download_run = std::async(std::launch::async,
                                 [&] { return run(LinkRunMode::Download, "https://x.io/2", download_slot); });
  ASSERT_TRUE(wait_until([&] { return download_slot->occupied(); }));

  // A second run on a busy slot is refused and leaves the first alone.
  auto again = run_yt_dlp_download(paths, import_slot, "https://x.io/3", nullptr, {LinkRunMode::Import, {}});
  ASSERT_FALSE(again);
  // A busy slot is a failed result with the message "busy", not an {"ok": false} answer like a
  // download that went wrong.
  EXPECT_EQ(again.message(), "busy");

  cancel_link_import(import_slot);
  EXPECT_EQ(import_run.get()["code"], "cancelled");
  // Created only after the import has ended: until then the download is still waiting, so its
  // success shows that the import's cancel did not reach it.
  std::ofstream(release) << "";
  const json downloaded = download_run.get();
  EXPECT_EQ(downloaded["ok"], true) << downloaded;
}

TEST_F(LinkRunTest, CommandsAndJobCancel) {
  // Both command contexts below use this one state, which is how job_cancel finds the import that
  // link_fetch started.
  auto state = std::make_shared<AppState>(paths);
  FakeHost host;
  const auto link_specs = link_command_specs();
  // Gives back a copy, so the found spec stays usable even when the list it came from was a
  // temporary.
  auto find = [](const std::vector<CommandSpec>& specs, const std::string& name) {
    for (const auto& spec : specs) {
      if (spec.name == name) return spec;
    }
    ADD_FAILURE() << name;
    return CommandSpec{};
  };
  Args args;
  args.set("url", "https://x.io/v");
  CommandContext ctx{args, state.get(), host};

  // Administrators only.
  process_flags().admin_capability = false;
  auto refused = find(link_specs, "video_download").body(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "not_admin");

  // An import reports on "link:progress" and is stopped by the job cancel.
  tool(hanging_scenario(dir / "never"));
  // The capability is still off here, so this also shows that importing a link, unlike
  // video_download, does not need it.
  auto fetch = std::async(std::launch::async, [&] { return find(link_specs, "link_fetch").body(ctx); });
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(paths.yt_dlp->string() + ".grandchild"); }));
  // The grandchild's file and the event are separate signs, and the event may come later, so each
  // is waited for before events()[0] is read.
  ASSERT_TRUE(wait_until([&] { return !host.events().empty(); }));
  EXPECT_EQ(host.events()[0], std::make_pair(std::string("link:progress"),
                                             json({{"downloaded", 2097152}, {"total", 8000000}})));
  Args none;
  CommandContext cancel_ctx{none, state.get(), host};
  // The cancel takes no arguments and answers null; its effect shows in the other command's
  // answer.
  EXPECT_EQ(*find(job_command_specs(), "job_cancel").body(cancel_ctx), json(nullptr));
  const auto fetched = fetch.get();
  ASSERT_TRUE(fetched);
  // A cancelled import is still a successful command, with the reason in "code".
  EXPECT_EQ((*fetched)["code"], "cancelled");
}

}  // namespace
}  // namespace trovalex
