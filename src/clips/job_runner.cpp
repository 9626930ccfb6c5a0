#include "clips/job_runner.hpp"

#include <cerrno>
#include <cstdio>
#include <regex>

#include <signal.h>

#include "clips/library.hpp"
#include "core/atomic_file.hpp"
#include "core/json_read.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "core/worker.hpp"
#include "report/error_report.hpp"
#include "report/stats_report.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

constexpr std::size_t kStderrLineChars = 2000;
// How long a job that was not cancelled waits for the library lock to record its end.
constexpr auto kJobEndWait = std::chrono::seconds(1);
constexpr std::size_t kEnrichLines = 15;

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

// Adds "stage" (when missing) and the core's own "report" to a failure event.
void enrich(json& event, const JobRunState& state, const StderrTail& tail) {
  const std::string step = state.stage.value_or("prepare");
  std::string code = "unknown";
  for (const char* key : {"code", "error", "reason"}) {
    if (auto value = text_member(event, key)) {
      code = *value;
      break;
    }
  }
  const ErrorReport report{code, step, text_member(event, "message"), join_lines(tail.last(kEnrichLines)),
                           std::nullopt};
  if (!event.contains("stage")) event["stage"] = step;
  event["report"] = format_report_text(report, current_redaction_context());
}

// The cloud mode's file is kept by the workspace, which bounds it the same way.
constexpr std::uint64_t kCloudFileCeiling = 16 * 1024 * 1024;

bool cloud_mode_on(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / "cloud.json", kCloudFileCeiling);
  if (!text) return false;
  const auto parsed = parse_json(*text);
  if (!parsed) return false;
  const json& doc = *parsed;
  return doc.is_object() && doc.contains("enabled") && doc["enabled"].is_boolean() &&
         doc["enabled"].get<bool>();
}

}  // namespace

namespace {

// The pipeline's temporary names (util.mjs's tempName: "<name>.<12 hex digits>.<pid>" then ".part", with
// endings of its own after it, or ".tmp"), and those of earlier versions ("<name>.<pid>.part…", the
// recognisers' ".whisper-<pid>.wav", ".whisper-<pid>.json" and ".speech-<pid>-<n>"): the pid of the run that
// made the name is the first group.
std::optional<pid_t> temporary_name_pid(const std::string& name) {
  static const std::regex names[] = {
      std::regex(R"(.*\.(?:[0-9a-f]{12}\.)?([0-9]+)\.part(?:\.[A-Za-z0-9.]+)?)"),
      std::regex(R"(.*\.[0-9a-f]{12}\.([0-9]+)\.tmp)"),
      std::regex(R"(\.whisper-([0-9]+)\.(?:wav|json))"),
      std::regex(R"(\.speech-([0-9]+)-[0-9]+)"),
  };
  for (const auto& pattern : names) {
    std::smatch match;
    if (!std::regex_match(name, match, pattern)) continue;
    const std::string digits = match[1].str();
    if (digits.size() > 9) return std::nullopt;
    return static_cast<pid_t>(std::stol(digits));
  }
  return std::nullopt;
}

bool process_alive(pid_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

void remove_partial_files(const std::filesystem::path& project_dir, pid_t ended) {
  for (const auto& folder : {project_dir, project_dir / "media"}) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const auto pid = temporary_name_pid(it->path().filename().string());
      if (!pid || (*pid != ended && process_alive(*pid))) continue;
      // Never through a link: a link goes itself, and a folder's content goes without following any.
      std::error_code remove_ec;
      std::filesystem::remove_all(it->path(), remove_ec);
    }
  }
}

void StderrTail::push(std::string line) {
  std::lock_guard lock(mutex_);
  if (lines_.size() == kLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> StderrTail::last(std::size_t n) const {
  std::lock_guard lock(mutex_);
  const std::size_t from = lines_.size() > n ? lines_.size() - n : 0;
  return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end());
}

std::optional<json> job_event_for_line(const std::string& line, JobRunState& state, const StderrTail& tail) {
  const std::string text = utf8::trim(line);
  if (text.empty()) return std::nullopt;
  auto parsed = parse_json(text);
  if (!parsed) return json{{"type", "raw"}, {"line", text}};
  json value = std::move(parsed).value();
  if (!value.is_object()) return value;
  const auto type = text_member(value, "type");
  if (!type) return value;

  if (*type == "stage") {
    if (auto step = text_member(value, "step")) state.stage = *step;
  } else if (*type == "error") {
    if (!state.first_failure) {
      state.first_failure =
          JobRunState::Failure{text_member(value, "code").value_or("unknown"),
                               state.stage.value_or("prepare"), text_member(value, "message")};
    }
  } else if (*type == "clip-failed") {
    if (!state.first_failure) {
      state.first_failure = JobRunState::Failure{text_member(value, "code").value_or("render_failed"),
                                                 "render", text_member(value, "detail")};
    }
  } else if (*type == "done") {
    state.done_seen = true;
    const auto status = text_member(value, "status");
    if ((status == "done" || status == "partial") && value.contains("stats") && value["stats"].is_object()) {
      state.stats = std::make_pair(*status, value["stats"]);
    }
  }

  const bool failed_done = *type == "done" && text_member(value, "status") == "failed" &&
                           (!value.contains("clips") || !value["clips"].is_array() || value["clips"].empty());
  if (*type == "error" || failed_done) enrich(value, state, tail);
  return value;
}

void start_job_threads(Host& host, AppState& state, const std::string& project_id, ChildProcess child) {
  auto tail = std::make_shared<StderrTail>();
  UniqueFd out = child.take_stdout();
  auto err = std::make_shared<UniqueFd>(child.take_stderr());
  state.job_slot->with([&](std::optional<ChildProcess>& slot) { slot = std::move(child); });
  process_flags().job_cancel_requested = false;
  state.job_runners += 1;

  state.threads.submit([&host, tail, slot = state.job_slot, &runners = state.job_runners,
                        data_dir = state.paths.data_dir, project_id,
                        out = std::make_shared<UniqueFd>(std::move(out)), err](const std::stop_token& stop) {
    // Counted out last of all, once the job's end is written.
    struct RunnerDone {
      std::atomic<int>& runners;
      ~RunnerDone() { runners -= 1; }
    } runner_done{runners};
    Worker stderr_reader;
    if (err->valid()) {
      stderr_reader = Worker([&host, tail, err](const std::stop_token& stop_reading) {
        read_lines(err->get(), stop_reading, [&](std::string line) {
          line = utf8::take_chars(line, kStderrLineChars);
          tail->push(line);
          host.emit("job:message", json{{"type", "stderr"}, {"line", line}});
        });
      });
    }
    // The state that owns this thread is going: the pipeline goes first, as a cancelled one, so its output
    // ends and the thread with it.
    std::stop_callback on_stop(stop, [&slot] {
      slot->with([](std::optional<ChildProcess>& running) {
        if (running) running->kill_tree(SIGKILL);
      });
    });
    JobRunState run;
    if (out->valid()) {
      read_lines(out->get(), [&](const std::string& line) {
        if (auto event = job_event_for_line(line, run, *tail)) host.emit("job:message", *event);
      });
      out->reset();
    }
    std::optional<ChildProcess> finished = slot->take();
    const bool stopping = stop.stop_requested();
    // A cancelled pipeline has closed its output: whatever it started and left is ended before it is reaped.
    if (finished && (process_flags().job_cancel_requested.load() || stopping)) finished->kill_tree(SIGKILL);
    const pid_t ended = finished ? finished->pid() : -1;
    const int code = finished ? finished->wait() : -1;
    finished.reset();
    remove_partial_files(projects_dir(data_dir) / project_id, ended);
    const bool cancelled = process_flags().job_cancel_requested.load() || stopping || code == 130;
    const std::string status = cancelled ? "cancelled" : "failed";
    // The job's end is not held up by the library: a cancelled job takes the lock only when it is free at
    // once, another waits a moment; else its end is left for the next holder of the lock to record.
    const auto wait = cancelled ? std::chrono::milliseconds(0) : kJobEndWait;
    if (auto repaired = update_library_status(data_dir, project_id, status, wait); !repaired) {
      if (repaired.message() == kLibraryBusy) {
        leave_end_record(data_dir, project_id, status);
      } else {
        // The entry keeps the status the pipeline gave it; the next start repairs it.
        std::fprintf(stderr, "[job] bibliothèque non mise à jour : %s\n", repaired.message().c_str());
      }
    }

    if (!cancelled) {
      stderr_reader.join();
      if (run.stats) {
        send_stats_report(data_dir, project_id, run.stats->second,
                          json{{"status", run.stats->first},
                               {"mode", cloud_mode_on(data_dir) ? "cloud" : "local"},
                               {"exitCode", code}});
      }
      const std::string stack = join_lines(tail->last(StderrTail::kLines));
      if (run.first_failure) {
        write_report(data_dir, ErrorReport{run.first_failure->code, run.first_failure->stage,
                                           run.first_failure->message, stack, project_id});
      } else if (code != 0 && !run.done_seen) {
        write_report(data_dir,
                     ErrorReport{"pipeline_crash", run.stage.value_or("prepare"),
                                 "le pipeline s'est arrêté (code " + std::to_string(code) + ") sans rapport",
                                 stack, project_id});
      }
    } else {
      // What a cancelled pipeline left holding its error output is not waited for.
      stderr_reader.request_stop();
      stderr_reader.join();
    }
    host.emit("job:message", json{{"type", "exit"}, {"code", code}});
  });
}

}  // namespace trovalex
