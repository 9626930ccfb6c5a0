/*
 * Answers the page's commands about the program itself, and holds the text helpers they share with
 * other code. Handlers take a CommandContext and return JSON or an error; app_command_specs ties
 * them to their names, argument converters and state needs. Handlers that read ctx.state are
 * registered as needing it, while the tray and heartbeat handlers do without it. The machine check
 * gathers its facts in one function and turns them into an answer in another, which depends on its
 * arguments alone.
 */
#include "app/app_commands.hpp"

#include <thread>

#include "app/quit_rules.hpp"
#include "app_config.hpp"
#include "core/app_state.hpp"
#include "core/child_process.hpp"
#include "core/clock.hpp"
#include "core/service_config.hpp"
#include "core/utf8.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

// The media tool gets this long to print its version.
constexpr std::chrono::seconds kEnvCheckTimeout{10};

// A data folder whose name is not valid UTF-8 fails the whole command here, before any answer is
// built.
Result<json> app_info(CommandContext& ctx) {
  TRY_ASSIGN(json data_dir, path_to_json_string(ctx.state->paths.data_dir));
  return json{
      {"version", std::string(config::kVersion)},
      {"platform", std::string(config::kPlatform)},
      {"site", get_service_base_url()},
      {"dataDir", std::move(data_dir)},
      {"mediaBase", nullptr},
      {"videoPlayback", true},
      {"background", process_flags().tray_present.load()},
  };
}

Result<json> app_quit(CommandContext& ctx) {
  quit_app(ctx.host, ctx.state);
  return json(nullptr);
}

// A tool that cannot be started or runs past the time limit leaves version empty, which
// env_check_result reports as a warning and not as a failed command. The program is taken from the
// configured folder when there is one, else by its bare name.
Result<json> env_check(CommandContext& ctx, const DownloaderCheck& downloader_installed) {
  unsigned cores = std::thread::hardware_concurrency();
  const auto& dir = ctx.state->paths.ffmpeg_dir;
  const std::string program = dir ? (*dir / "ffmpeg").string() : std::string("ffmpeg");
  std::optional<std::string> version;
  if (auto run = run_captured({{program, "-version"}}, kEnvCheckTimeout); run && !run->timed_out) {
    version = first_output_line(run->out);
  }
  return env_check_result(cores, version, downloader_installed(ctx.state->paths));
}

// A label with nothing visible left after cleaning is passed to the host as nullopt. Blankness
// starts out true, so an empty text counts as blank too.
Result<json> tray_labels(CommandContext& ctx) {
  auto usable = [](const std::string& raw) -> std::optional<std::string> {
    std::string cleaned = clean_tray_label(raw);
    bool blank = true;
    for (char32_t cp : utf8::decode_lossy(cleaned))
      blank = blank && utf8::is_white_space(cp);
    if (blank) return std::nullopt;
    return cleaned;
  };
  ctx.host.set_tray_labels(usable(ctx.args.text("open")), usable(ctx.args.text("quit")));
  return json(nullptr);
}

// Stores the current time in the process-wide flags; it touches no application state, so it can be
// registered with StateAccess::none.
Result<json> renderer_alive(CommandContext&) {
  process_flags().renderer_beat_at = unix_now_secs();
  return json(nullptr);
}

}  // namespace

// Counts code points, not bytes, so a multi-byte character is never cut in half. Dropped control
// characters do not use up the limit: 5 of them followed by 60 letters keep all 60 letters.
std::string clean_tray_label(std::string_view text) {
  std::u32string kept;
  for (char32_t cp : utf8::decode_lossy(text)) {
    if (kept.size() == 60) break;
    if (!utf8::is_control(cp)) kept.push_back(cp);
  }
  return utf8::encode(kept);
}

// Without a newline, find returns npos and substr takes the whole text. "v1\r\nmore" gives "v1",
// and "\nmore" gives an empty string, not nullopt.
std::optional<std::string> first_output_line(std::string_view output) {
  if (output.empty()) return std::nullopt;
  std::string_view line = output.substr(0, output.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return utf8::take_chars(utf8::sanitize(line), 120);
}

// ok is true only when no warning was added: 2 cores with both tools present give one warning and
// ok false. A count of 0, which hardware_concurrency returns when it cannot tell, is treated as 1.
json env_check_result(unsigned cores, const std::optional<std::string>& ffmpeg, bool downloader) {
  if (cores == 0) cores = 1;
  json warnings = json::array();
  if (cores < 4) {
    warnings.push_back(std::to_string(cores) + " cœurs : le minimum conseillé est 4 (clips ~2× plus lents).");
  }
  if (!ffmpeg) warnings.push_back("ffmpeg introuvable : réinstallez Trovalex.");
  if (!downloader) warnings.push_back("yt-dlp introuvable : les liens vidéo ne peuvent pas être importés.");
  return json{{"cores", cores},
              {"ffmpeg", ffmpeg ? json(*ffmpeg) : json(nullptr)},
              {"ok", warnings.empty()},
              {"warnings", warnings}};
}

// The JSON library throws when it serializes a string that is not UTF-8, so such a path becomes an
// ordinary error here.
Result<json> path_to_json_string(const std::filesystem::path& path) {
  if (!utf8::is_valid(path.native())) return make_error("path contains invalid UTF-8 characters");
  return json(path.string());
}

std::vector<CommandSpec> app_command_specs(DownloaderCheck downloader_installed) {
  return {
      {"app_info", CommandKind::Sync, {}, StateAccess::needed, app_info},
      {"app_quit", CommandKind::Sync, {}, StateAccess::needed, app_quit},
      {"env_check",
       CommandKind::Sync,
       {},
       StateAccess::needed,
       [downloader_installed = std::move(downloader_installed)](CommandContext& ctx) {
         return env_check(ctx, downloader_installed);
       }},
      {"renderer_alive", CommandKind::Async, {}, StateAccess::none, renderer_alive},
      {"tray_labels",
       CommandKind::Sync,
       {{"open", convert::text}, {"quit", convert::text}},
       StateAccess::none,
       tray_labels},
  };
}

}  // namespace trovalex
