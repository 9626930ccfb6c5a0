/*
 * Turns the page's job request into a running pipeline process. The request is read into a
 * JobRequest, checked against the session, the source, the installation and the project id, then
 * flattened into command-line options by small builders. A builder that finds its value unusable
 * returns nothing and its option is left out, while a bad "more" or passage fails the whole
 * launch. For a re-export the edit is first written to a file that the options point to. Once
 * spawned, the child is handed to the job threads, and the page gets the project id without
 * waiting for the job to end.
 */
#include "clips/job_launch.hpp"

#include <cmath>
#include <cstdio>

#include "app/quit_rules.hpp"
#include "clips/child_env.hpp"
#include "clips/job_runner.hpp"
#include "clips/link_import.hpp"
#include "core/app_state.hpp"
#include "core/atomic_file.hpp"
#include "core/utf8.hpp"
#include "report/error_report.hpp"
#include "session/session_store.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

// Limit on the serialised edit, in bytes (512 KiB); a longer one refuses the launch.
constexpr std::size_t kMaxEditBytes = 524288;
// Limit on the "--launch" JSON, in bytes (16 KiB); a longer one is left out and the job starts
// without it.
constexpr std::size_t kMaxLaunchBytes = 16384;

// Built once, on the first call. Keys must match those read_job_request looks up, and a new field
// needs a line in both.
const std::vector<FieldSpec>& job_request_fields() {
  static const std::vector<FieldSpec> fields = [] {
    auto opt = [](std::string key, auto convert, bool positional = false) {
      FieldSpec f{std::move(key), false, convert};
      f.positional = positional;
      return f;
    };
    // For fields whose JobRequest member has a plain default instead of being optional:
    // null_is_absent is turned off for them.
    auto defaulted = [](std::string key, auto convert) {
      FieldSpec f{std::move(key), false, convert};
      f.null_is_absent = false;
      return f;
    };
    auto free = [](std::string key) {
      FieldSpec f{std::move(key), false, nullptr, true};
      return f;
    };
    return std::vector<FieldSpec>{
        {"sourcePath", true, convert::text},
        opt("prompt", convert::text, true),
        opt("language", convert::text, true),
        opt("projectId", convert::text, true),
        opt("siteProjectId", convert::text),
        defaulted("cleanup", convert::boolean),
        opt("aiBroll", convert::text),
        defaulted("clips", convert::u32),
        defaulted("clipLength", convert::u32),
        opt("clipLengthKey", convert::text),
        opt("rangeStartSec", convert::f64),
        opt("rangeEndSec", convert::f64),
        defaulted("resume", convert::boolean),
        opt("more", convert::u32),
        defaulted("passage", convert::boolean),
        free("style"),
        opt("subtitleLanguage", convert::text),
        free("subtitles"),
        free("sections"),
        opt("batchId", convert::text),
        opt("montageFrom", convert::text_list),
        opt("editClip", convert::u32),
        free("edit"),
    };
  }();
  return fields;
}

// An absent key gives nullopt. get throws on a value that is not a string, so the key must be one
// declared with convert::text.
std::optional<std::string> text_field(const std::map<std::string, json>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second.get<std::string>();
}

std::optional<json> json_field(const std::map<std::string, json>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// One line without indentation. The replace handler puts U+FFFD in place of invalid UTF-8, where
// the default one would throw.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string two_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// Both bounds are excluded: 0 and 86400 fail, as do NaN and infinity. A range starting at 0
// therefore adds no "--from", which leaves the start open.
bool in_day(const std::optional<double>& v) {
  return v && std::isfinite(*v) && *v > 0 && *v < 86400;
}

}  // namespace

Result<JobRequest> read_job_request(const JsonNode& node) {
  TRY_ASSIGN(auto m, read_struct("JobRequest", job_request_fields(), node));
  JobRequest r;
  // sourcePath is the one required field, so at() finds it once read_struct has succeeded. The
  // others are tested with count first, because operator[] would insert a null for a missing key
  // and get would then throw.
  r.source_path = m.at("sourcePath").get<std::string>();
  r.prompt = text_field(m, "prompt");
  r.language = text_field(m, "language");
  r.project_id = text_field(m, "projectId");
  r.site_project_id = text_field(m, "siteProjectId");
  if (m.count("cleanup")) r.cleanup = m["cleanup"].get<bool>();
  r.ai_broll = text_field(m, "aiBroll");
  if (m.count("clips")) r.clips = m["clips"].get<std::uint32_t>();
  if (m.count("clipLength")) r.clip_length = m["clipLength"].get<std::uint32_t>();
  r.clip_length_key = text_field(m, "clipLengthKey");
  if (m.count("rangeStartSec")) r.range_start_sec = m["rangeStartSec"].get<double>();
  if (m.count("rangeEndSec")) r.range_end_sec = m["rangeEndSec"].get<double>();
  if (m.count("resume")) r.resume = m["resume"].get<bool>();
  if (m.count("more")) r.more = m["more"].get<std::uint32_t>();
  if (m.count("passage")) r.passage = m["passage"].get<bool>();
  r.style = json_field(m, "style");
  r.subtitle_language = text_field(m, "subtitleLanguage");
  r.subtitles = json_field(m, "subtitles");
  r.sections = json_field(m, "sections");
  r.batch_id = text_field(m, "batchId");
  if (m.count("montageFrom")) r.montage_from = m["montageFrom"].get<std::vector<std::string>>();
  if (m.count("editClip")) r.edit_clip = m["editClip"].get<std::uint32_t>();
  r.edit = json_field(m, "edit");
  return r;
}

// The parsed request is dropped: it is read here to refuse a malformed one early, and job_start
// reads it again from the argument.
Result<json> job_request_arg(const JsonNode& node) {
  TRY_ASSIGN([[maybe_unused]] JobRequest checked, read_job_request(node));
  return kept_as_sent();
}

// Rebuilds the style from known keys, so anything else the page sent is left out. An unknown id
// drops the whole style, but a bad colour, flag or word count drops just itself. With id "impact",
// accentColor "#ff00aa" and maxWords 20, the result has "#FF00AA" and keeps maxWords at null,
// since 20 is above 12.
std::optional<std::string> build_style_argument(const std::optional<json>& style) {
  if (!style || !style->is_object()) return std::nullopt;
  auto id = style->find("id");
  if (id == style->end() || !id->is_string()) return std::nullopt;
  const std::string name = id->get<std::string>();
  if (name != "classic" && name != "karaoke-pop" && name != "impact" && name != "boxed") return std::nullopt;
  json out = {{"id", name}, {"maxWords", nullptr}};
  if (auto accent = style->find("accentColor"); accent != style->end() && accent->is_string()) {
    std::string color = accent->get<std::string>();
    // The length is tested first, so the loops below can index 1 to 6.
    bool ok = color.size() == 7 && color[0] == '#';
    for (std::size_t i = 1; ok && i < 7; ++i)
      ok = std::isxdigit(static_cast<unsigned char>(color[i])) != 0;
    if (ok) {
      for (std::size_t i = 1; i < 7; ++i) {
        // In ASCII a lower-case letter is 32 above its capital: 'f' is 102, 'F' is 70.
        if (color[i] >= 'a' && color[i] <= 'f') color[i] = static_cast<char>(color[i] - 32);
      }
      out["accentColor"] = color;
    }
  }
  for (const char* flag : {"emojis", "keywords"}) {
    if (auto v = style->find(flag); v != style->end() && v->is_boolean()) out[flag] = *v;
  }
  if (auto words = style->find("maxWords"); words != style->end() && words->is_number_integer()) {
    const auto n = words->get<std::int64_t>();
    if (n >= 1 && n <= 12) out["maxWords"] = n;
  }
  return compact(out);
}

std::optional<std::string> build_launch_argument(const std::optional<json>& subtitles,
                                                 const std::optional<json>& sections, std::uint32_t clips) {
  const bool subtitles_ok = subtitles && subtitles->is_object();
  // One to 20 sections, each an object. A single entry of another type rejects the whole list, yet
  // valid subtitles are still sent without it.
  bool sections_ok = sections && sections->is_array() && !sections->empty() && sections->size() <= 20;
  if (sections_ok) {
    for (const auto& s : *sections)
      sections_ok = sections_ok && s.is_object();
  }
  if (!subtitles_ok && !sections_ok) return std::nullopt;
  // 0 counts as 1 and 15 becomes 10. This ceiling is lower than the 20 of "--clips", so the two
  // numbers can differ within one command line.
  json out = {{"maxClips", std::clamp<std::uint32_t>(clips == 0 ? 1 : clips, 1, 10)}};
  if (sections_ok) out["sections"] = *sections;
  if (subtitles_ok) out["subtitles"] = *subtitles;
  std::string text = compact(out);
  // Dropped whole rather than cut, as JSON cut in the middle could not be parsed.
  if (text.size() > kMaxLaunchBytes) return std::nullopt;
  return text;
}

// Joins up to ten ids with commas. Invalid ones are skipped without counting: with 12 ids of which
// the first is invalid, the second to the eleventh are taken. Duplicates are kept.
std::optional<std::string> build_montage_from_argument(const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return std::nullopt;
  std::string out;
  int taken = 0;
  for (const auto& id : *ids) {
    if (taken == 10) break;
    if (!is_valid_id(id)) continue;
    if (taken++ > 0) out += ",";
    out += id;
  }
  if (taken == 0) return std::nullopt;
  return out;
}

std::optional<std::string> check_ai_broll_mode(const std::optional<std::string>& value) {
  if (value && (*value == "video" || *value == "images")) return value;
  return std::nullopt;
}

// Checks the shape, not whether the language exists: " fr-CA " gives "fr-CA", while "f" is too
// short and "fr_CA" fails on the underscore.
std::optional<std::string> check_language_code(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string code = utf8::trim(*value);
  if (code.size() < 2 || code.size() > 8) return std::nullopt;
  for (char c : code) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
  }
  return code;
}

std::string serialize_edit_json(const json& edit) {
  return compact(edit);
}

std::string new_project_id(std::uint64_t now_millis) {
  return "local-" + std::to_string(now_millis);
}

// The id enters the path unchanged, so the caller must have validated it. Clip 7 gives
// "edit-07.json"; the largest 32-bit number makes 20 characters, well within the buffer.
std::filesystem::path edit_file_path(const std::filesystem::path& data_dir, const std::string& project_id,
                                     std::uint32_t edit_clip) {
  char name[32];
  std::snprintf(name, sizeof name, "edit-%02u.json", edit_clip);
  return data_dir / "projects" / project_id / "media" / name;
}

// Flags and values are separate elements, so a prompt with spaces stays one argument. The project
// id is a parameter of its own because the request may have none, and job_start then makes one.
Result<std::vector<std::string>> build_pipeline_options(
    const JobRequest& r, const std::string& project_id,
    const std::optional<std::filesystem::path>& edit_file) {
  std::vector<std::string> args = {"--source", r.source_path, "--project", project_id};
  args.insert(args.end(),
              {"--clips", std::to_string(std::clamp<std::uint32_t>(r.clips == 0 ? 1 : r.clips, 1, 20))});
  // A known key wins over the number of seconds. Without one, the number is clamped: 3 becomes 5
  // and 120 becomes 90.
  const bool keyed = r.clip_length_key && (*r.clip_length_key == "auto" || *r.clip_length_key == "short" ||
                                           *r.clip_length_key == "medium" || *r.clip_length_key == "long");
  args.insert(args.end(),
              {"--clip-length",
               keyed ? *r.clip_length_key : std::to_string(std::clamp<std::uint32_t>(r.clip_length, 5, 90))});
  if (r.resume) args.emplace_back("--resume");
  if (r.more) {
    // Extra clips need a project named in the request itself, as a freshly made id has nothing to
    // add to, and they exclude re-exporting a clip.
    if (!r.project_id || !is_valid_id(*r.project_id) || *r.more < 1 || *r.more > 20 || r.edit_clip) {
      return make_error("more_invalid");
    }
    args.insert(args.end(), {"--more", std::to_string(*r.more)});
  }
  if (edit_file && r.edit_clip)
    args.insert(args.end(), {"--edit", std::to_string(*r.edit_clip), "--edit-file", edit_file->string()});
  if (r.prompt) {
    const std::string prompt = utf8::trim(*r.prompt);
    // A prompt of nothing but blanks is the same as none.
    if (!prompt.empty()) args.insert(args.end(), {"--prompt", utf8::take_chars(prompt, 1000)});
  }
  if (r.site_project_id && is_valid_id(*r.site_project_id))
    args.insert(args.end(), {"--site-project", *r.site_project_id});
  // Cleanup comes first: when it is set, the passage flag and the range are ignored, even if they
  // are invalid.
  if (r.cleanup) {
    args.emplace_back("--cleanup");
  } else if (r.passage) {
    const auto& a = r.range_start_sec;
    const auto& b = r.range_end_sec;
    // Unlike in_day, a start of 0 is allowed here. The length must be 1 to 181 seconds: 12.5 to
    // 72.25 lasts 59.75 and gives "12.50" and "72.25", while 10 to 10.5 fails.
    const bool ok = a && b && std::isfinite(*a) && std::isfinite(*b) && *a >= 0 && *b >= 0 && *a < 86400 &&
                    *b < 86400 && *b - *a >= 1 && *b - *a <= 181;
    if (!ok) return make_error("passage_invalid");
    args.insert(args.end(), {"--passage", "--from", two_decimals(*a), "--to", two_decimals(*b)});
  } else {
    // Without a passage, each end stands alone and is rounded to a whole second: 90.4 gives "90".
    // An end out of range is left out and not refused, and the order of the two is not compared.
    if (in_day(r.range_start_sec))
      args.insert(args.end(), {"--from", std::to_string(std::llround(*r.range_start_sec))});
    if (in_day(r.range_end_sec))
      args.insert(args.end(), {"--to", std::to_string(std::llround(*r.range_end_sec))});
  }
  if (auto mode = check_ai_broll_mode(r.ai_broll)) args.insert(args.end(), {"--ai-broll", *mode});
  if (auto code = check_language_code(r.language)) args.insert(args.end(), {"--language", *code});
  if (auto style = build_style_argument(r.style)) args.insert(args.end(), {"--style", *style});
  if (auto code = check_language_code(r.subtitle_language))
    args.insert(args.end(), {"--subtitle-language", *code});
  if (auto launch = build_launch_argument(r.subtitles, r.sections, r.clips))
    args.insert(args.end(), {"--launch", *launch});
  if (r.batch_id && r.batch_id->size() <= 40 && is_valid_id(*r.batch_id))
    args.insert(args.end(), {"--batch", *r.batch_id});
  if (auto montage = build_montage_from_argument(r.montage_from))
    args.insert(args.end(), {"--montage-from", *montage});
  return args;
}

namespace {

// Rejects with `code`, first filing the launch report when the code deserves one.
Error launch_failure(const std::filesystem::path& data_dir, const std::string& code) {
  // These three codes go back to the page without a report; the other codes passed here are filed
  // under the "launch" stage.
  if (code != "busy" && code != "session_required" && code != "edit_invalid") {
    write_report(data_dir, ErrorReport{code, "launch", std::nullopt, std::nullopt, std::nullopt});
  }
  return make_error(code);
}

Result<json> job_start(CommandContext& ctx) {
  AppState& state = *ctx.state;
  const auto& data_dir = state.paths.data_dir;
  const bool online = state.online.load();
  TRY_ASSIGN(JobRequest r, read_job_request(JsonNode{ctx.args.get("request"), "", nullptr}));

  // Tested before the edit file is written, so a request made during a job does not replace a file
  // that job may be using.
  if (state.job_slot->occupied()) return launch_failure(data_dir, "busy");
  const auto token = read_session_token();
  if (!token) return launch_failure(data_dir, "session_required");
  std::error_code ec;
  if (!std::filesystem::exists(r.source_path, ec)) return launch_failure(data_dir, "source_missing");
  if (!verify_pipeline_script(state.paths.pipeline, expected_pipeline_digest())) {
    return launch_failure(data_dir, "install_broken");
  }
  // Every project id that reaches a path must be a plain identifier.
  if (r.project_id && !is_valid_id(*r.project_id)) {
    // The code follows what was asked for, with "more" ahead of an edit. The plain case below
    // returns its error directly and files no report.
    if (r.more) return launch_failure(data_dir, "more_invalid");
    if (r.edit_clip || r.edit) return launch_failure(data_dir, "edit_invalid");
    return make_error("projet invalide");
  }
  // The request's id is kept so that the run works on that project; a first run gets one made from
  // the clock.
  const std::string project_id = r.project_id.value_or(new_project_id(unix_now_millis()));

  std::optional<std::filesystem::path> edit_file;
  if (r.edit_clip) {
    // The clip number and the edit go together: one without the other is refused, here or in the
    // branch below. Up to 99 the number fits the two digits of the file name. The project must
    // come from the request, since a new one has no clip to export again.
    if (!r.edit || *r.edit_clip < 1 || *r.edit_clip > 99 || !r.edit->is_object() || !r.project_id) {
      return launch_failure(data_dir, "edit_invalid");
    }
    const std::string text = serialize_edit_json(*r.edit);
    if (text.size() > kMaxEditBytes) return launch_failure(data_dir, "edit_invalid");
    const auto path = edit_file_path(data_dir, project_id, *r.edit_clip);
    // The media folder is not created here: its absence means the project has nothing to
    // re-export.
    if (!std::filesystem::is_directory(path.parent_path(), ec))
      return launch_failure(data_dir, "edit_invalid");
    // Whatever stands at the name (a link, a named pipe) is replaced, never written into or waited on.
    if (!write_file_atomic(path, text)) return launch_failure(data_dir, "edit_invalid");
    edit_file = path;
  } else if (r.edit) {
    return launch_failure(data_dir, "edit_invalid");
  }

  auto options = build_pipeline_options(r, project_id, edit_file);
  // The builder's error message is itself a code such as "passage_invalid", so it can serve as the
  // report's code.
  if (!options) return launch_failure(data_dir, options.message());

  SpawnOptions spawn;
  // Node takes the first path as its script and passes what follows to it, so the options must
  // come after both.
  spawn.argv = {state.paths.node.string(), state.paths.pipeline.string()};
  spawn.argv.insert(spawn.argv.end(), options->begin(), options->end());
  // The token is given to the environment builder and kept out of argv, which other processes on
  // the machine can list.
  spawn.env = child_environment(ChildKind::PipelineJob, state.paths, token, online);
  spawn.in = Stdio::Null;
  auto child = ChildProcess::spawn(spawn);
  if (!child) return launch_failure(data_dir, "install_broken");

  // Moves the child into the job slot, which is what makes the "busy" test above refuse a second
  // start. Later progress, and the end, reach the page as "job:message" events.
  start_job_threads(ctx.host, state, project_id, std::move(child).value());
  return json{{"projectId", project_id}};
}

// Asks both a link import and a job to stop, without testing which is running. The null answer
// does not say whether there was one.
Result<json> job_cancel(CommandContext& ctx) {
  cancel_link_import(ctx.state->link_import_slot);
  stop_job(ctx.state->job_slot);
  return json(nullptr);
}

}  // namespace

// Both handlers dereference ctx.state without a test, so StateAccess::needed must stay on each.
std::vector<CommandSpec> job_command_specs() {
  return {
      {"job_start", CommandKind::Sync, {{"request", job_request_arg}}, StateAccess::needed, job_start},
      {"job_cancel", CommandKind::Sync, {}, StateAccess::needed, job_cancel},
  };
}

}  // namespace trovalex
