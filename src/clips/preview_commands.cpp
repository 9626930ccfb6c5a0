/*
 * Answers two preview queries, one for a web address and one for a local video, by running outside
 * tools and turning their output into JSON for the page. link_info_result checks the address and
 * the downloader before it starts anything, then reads one JSON line of metadata.
 * file_preview_result makes two runs in order, because the duration from ffprobe sets the point at
 * which ffmpeg takes the frame. Expected failures come back as ordinary values with "ok" false and
 * a code, not as a failed Result.
 */
#include "clips/preview_commands.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <sodium.h>

#include "clips/link_import.hpp"
#include "clips/media_probe.hpp"
#include "clips/yt_dlp.hpp"
#include "core/app_state.hpp"
#include "core/json_read.hpp"
#include "core/utf8.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

// A title over its limit is cut, but a thumbnail address over its limit is dropped whole, since a
// shortened address would no longer lead to the picture.
constexpr std::size_t kPreviewTitleChars = 300;
constexpr std::size_t kThumbnailMaxBytes = 2048;
// A frame of this size or less is no picture.
constexpr std::size_t kFrameMinBytes = 100;

json query_failure(const char* code) {
  return json{{"ok", false}, {"code", code}};
}

// Only A to Z change, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A decimal floating-point number as the whole of `text` (a leading "+" allowed).
std::optional<double> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  // from_chars takes no leading "+", hence the removal above, and it stops at the first byte that
  // does not fit, so the end is compared too: "12.5" gives 12.5, while "12.5s" and "N/A" give
  // nothing. It does accept "inf" and "nan", which the caller has to refuse.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string base64(const std::string& bytes) {
  if (sodium_init() < 0) return {};
  // The encoded length counts the closing NUL that libsodium writes, and the resize below drops
  // it: 3 bytes need a size of 5 and leave 4 characters.
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);
  return out;
}

}  // namespace

json link_info_result(const RuntimePaths& paths, const std::string& url, const PreviewLimits& limits) {
  const auto address = check_link_address(url);
  if (!address) return query_failure("link_unsupported");
  if (!yt_dlp_installed(paths)) return query_failure("downloader_missing");

  SpawnOptions command;
  // With both a user and a runtime copy present, this may itself run "--version" on each. That
  // time comes on top of limits.link, which covers only the metadata run.
  const fs::path exe = choose_yt_dlp(paths);
  command.argv = {exe.string(),
                  "--ignore-config",
                  "--no-playlist",
                  "--no-warnings",
                  "--quiet",
                  "--skip-download",
                  "--socket-timeout",
                  "10",
                  "--print",
                  "%(.{title,duration,thumbnail,extractor_key,is_live})j",
                  "--cache-dir",
                  yt_dlp_cache_dir(paths.data_dir).string(),
                  "--js-runtimes",
                  yt_dlp_js_runtime(paths),
                  "--",
                  *address};
  // An older copy would refuse the whole command line over this option. The flag and its value
  // must go together: a value left behind would be read as one more address to look up.
  if (!yt_dlp_knows_js_runtimes(probe_yt_dlp_version(exe))) {
    const auto option = std::find(command.argv.begin(), command.argv.end(), "--js-runtimes");
    command.argv.erase(option, option + 2);
  }
  command.end_group_with_parent = true;
  // The whole process group is ended at the limit, because the downloader can start helpers of its
  // own, such as the JavaScript runtime, that would otherwise live on and hold the pipe open.
  const auto output = run_with_timeout(command, limits.link, kill_process_tree);
  if (!output) return query_failure("link_unavailable");

  const std::string text = utf8::sanitize(*output);
  json answer;
  bool found = false;
  // The first line that parses as JSON ends the search, whatever its type, and a bare number or
  // null is then refused by the object check below. For "x\n{}" the first pass covers offset 0 to
  // 1 and fails, and the second starts at 2 and finds the object. A start equal to the text size
  // is still a valid, empty substr.
  for (std::size_t start = 0; start <= text.size() && !found;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto parsed = parse_json(std::string_view(text).substr(start, end - start));
    found = parsed.ok();
    if (found) answer = std::move(parsed).value();
    start = end + 1;
  }
  if (!found || !answer.is_object()) return query_failure("link_unavailable");

  // Every member is set up front so that the page gets the same shape each time. A member that is
  // absent or of an unexpected type, such as a null duration, keeps its default and does not fail
  // the query.
  json result = {{"ok", true},       {"title", nullptr},    {"durationSec", nullptr}, {"thumbnail", nullptr},
                 {"image", nullptr}, {"platform", nullptr}, {"live", false}};
  if (auto title = answer.find("title"); title != answer.end() && title->is_string())
    result["title"] = utf8::take_chars(title->get_ref<const std::string&>(), kPreviewTitleChars);
  if (auto duration = answer.find("duration"); duration != answer.end() && duration->is_number()) {
    const double seconds = duration->get<double>();
    if (std::isfinite(seconds)) result["durationSec"] = seconds;
  }
  if (auto thumbnail = answer.find("thumbnail"); thumbnail != answer.end() && thumbnail->is_string()) {
    const std::string& address_text = thumbnail->get_ref<const std::string&>();
    // An address that is not https or is over 2048 bytes leaves both members null, and the rest of
    // the answer still stands.
    if (address_text.rfind("https://", 0) == 0 && address_text.size() <= kThumbnailMaxBytes) {
      result["thumbnail"] = address_text;
      result["image"] = address_text;
    }
  }
  if (auto platform = answer.find("extractor_key"); platform != answer.end() && platform->is_string())
    result["platform"] = ascii_lower(platform->get<std::string>());
  if (auto live = answer.find("is_live"); live != answer.end() && live->is_boolean())
    result["live"] = live->get<bool>();
  return result;
}

std::string preview_seek_time(std::optional<double> duration) {
  char text[64];
  // A duration of 125 s gives "12.500"; without a duration the frame is taken at "0.000".
  std::snprintf(text, sizeof text, "%.3f", duration ? *duration / 10 : 0.0);
  return text;
}

json file_preview_result(const RuntimePaths& paths, const std::filesystem::path& path,
                         const PreviewLimits& limits) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A directory exists too, so it is ruled out by name; anything else that exists goes on to the
  // tools, which decide whether it is a video.
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status))
    return query_failure("source_missing");
  const std::string input = media_tool_input(path);

  SpawnOptions probe;
  probe.argv = {tool_exe_path(paths, "ffprobe").string(),
                "-v",
                "error",
                "-show_entries",
                "format=duration",
                "-of",
                "csv=p=0",
                input};
  std::optional<double> duration;
  // A failed or unreadable probe is not the end of the query: duration stays empty and the frame
  // is still tried from the start. Zero, negative and non-finite values count as no duration.
  if (auto output = run_with_timeout(probe, limits.probe, terminate_child)) {
    auto value = parse_decimal(utf8::trim(utf8::sanitize(*output)));
    if (value && std::isfinite(*value) && *value > 0) duration = *value;
  }

  SpawnOptions frame;
  // "-ss" stands before "-i" so that ffmpeg seeks in the input and does not decode everything up
  // to that point. The scale fits the frame inside 480 by 480 with even sides: 1920x1080 becomes
  // 480x270.
  frame.argv = {tool_exe_path(paths, "ffmpeg").string(),
                "-v",
                "error",
                "-nostdin",
                "-ss",
                preview_seek_time(duration),
                "-i",
                input,
                "-frames:v",
                "1",
                "-vf",
                "scale=480:480:force_original_aspect_ratio=decrease:force_divisible_by=2",
                "-q:v",
                "5",
                "-f",
                "image2pipe",
                "-c:v",
                "mjpeg",
                "-"};
  std::optional<std::string> image;
  // An exit code of 0 does not prove that a frame was written, so an output of 100 bytes or less
  // is treated as no image.
  if (auto output = run_with_timeout(frame, limits.frame, terminate_child);
      output && output->size() > kFrameMinBytes) {
    image = "data:image/jpeg;base64," + base64(*output);
  }

  // Either half is enough for an answer: an audio file can give a duration without an image. Only
  // when both are missing does the query fail.
  if (!image && !duration) return query_failure("preview_failed");
  json result = {{"ok", true}, {"image", nullptr}, {"durationSec", nullptr}, {"title", nullptr}};
  if (image) result["image"] = *image;
  if (duration) result["durationSec"] = *duration;
  const std::string stem = path.stem().string();
  // File names are plain bytes on Linux, and nlohmann::json throws when it serializes invalid
  // UTF-8, so such a name leaves the title null. The stem loses only the last extension:
  // "clip.final.mp4" gives "clip.final".
  if (!stem.empty() && utf8::is_valid(stem)) result["title"] = utf8::take_chars(stem, kPreviewTitleChars);
  return result;
}

std::vector<CommandSpec> preview_command_specs() {
  return {
      {"link_info",
       CommandKind::Async,
       {{"url", convert::text}},
       StateAccess::needed,
       [](CommandContext& ctx) -> Result<json> {
         return link_info_result(clone_runtime_paths(*ctx.state), ctx.args.text("url"));
       }},
      {"file_preview",
       CommandKind::Async,
       {{"path", convert::text}},
       StateAccess::needed,
       [](CommandContext& ctx) -> Result<json> {
         return file_preview_result(clone_runtime_paths(*ctx.state), ctx.args.text("path"));
       }},
  };
}

}  // namespace trovalex
