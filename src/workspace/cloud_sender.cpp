#include "workspace/cloud_sender.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clips/library.hpp"
#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/json_read.hpp"
#include "core/regular_file.hpp"
#include "core/utf8.hpp"
#include "host/host.hpp"
#include "publish/clip_locator.hpp"
#include "publish/publication_api.hpp"
#include "session/service_api.hpp"
#include "workspace/cloud_state.hpp"
#include "workspace/storage_transfer.hpp"

namespace trovalex {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEvent = "cloud:message";
constexpr int kUploadAttempts = 4;

struct Candidate {
  std::string key;
  std::string project_id;
  std::optional<std::string> project_title;
  std::optional<std::string> clip_title;
  std::optional<std::string> caption;
  json hashtags = json::array();
  std::uint64_t mtime = 0;
  std::uint32_t clip_index = 0;
};

enum class Ending { Sent, Failed, Stopped, Offline };

struct Outcome {
  Ending ending = Ending::Failed;
  std::string code;
  json record;  // the "sent" entry
};

Outcome failed(std::string code) {
  return Outcome{Ending::Failed, std::move(code), nullptr};
}

bool is_cloud_stop_code(const std::string& code) {
  return code == "cloud_off" || code == "plan_required";
}

Outcome refused(std::string code) {
  const bool stop = is_cloud_stop_code(code);
  return Outcome{stop ? Ending::Stopped : Ending::Failed, std::move(code), nullptr};
}

std::optional<std::uint64_t> non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

bool is_on(const json& file) {
  return file.contains("enabled") && file["enabled"] == true;
}

json locked_read(const fs::path& data_dir) {
  std::lock_guard<std::mutex> guard(cloud_lock());
  return read_cloud_file(data_dir);
}

std::optional<std::string> project_title_of(const json& entry) {
  const auto title = text_member(entry, "title");
  if (!title) return std::nullopt;
  std::string trimmed = utf8::take_chars(utf8::trim(utf8::sanitize(*title)), 200);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::vector<Candidate> collect_candidates(const json& entries, const json& sent, std::uint64_t since) {
  std::vector<Candidate> out;
  if (!entries.is_array()) return out;
  for (const json& entry : entries) {
    if (!entry.is_object()) continue;
    const auto id = text_member(entry, "id");
    if (!id || !entry.contains("clips") || !entry["clips"].is_array()) continue;
    for (const json& clip : entry["clips"]) {
      if (!clip.is_object() || !clip.contains("status") || clip["status"] != "done") continue;
      const auto index = clip.contains("index") ? non_negative_integer(clip["index"]) : std::nullopt;
      const auto output = text_member(clip, "output");
      if (!index || *index > std::numeric_limits<std::uint32_t>::max() || !output) continue;
      struct stat info {};
      if (::stat(output->c_str(), &info) != 0 || info.st_mtime < 0) continue;
      const auto mtime = static_cast<std::uint64_t>(info.st_mtime);
      std::string key = *id + ":" + std::to_string(*index);
      if (sent.contains(key) && sent[key].is_object() && sent[key].contains("mtime")) {
        const auto recorded = non_negative_integer(sent[key]["mtime"]);
        if (recorded && *recorded == mtime) continue;
      }
      if (mtime < since) continue;
      Candidate c;
      c.key = std::move(key);
      c.project_id = *id;
      c.project_title = project_title_of(entry);
      if (const auto title = text_member(clip, "title")) c.clip_title = clean_multiline_text(*title, 2200);
      if (const auto caption = text_member(clip, "caption")) c.caption = clean_multiline_text(*caption, 2200);
      if (clip.contains("hashtags") && clip["hashtags"].is_array()) c.hashtags = clip["hashtags"];
      c.mtime = mtime;
      c.clip_index = static_cast<std::uint32_t>(*index);
      out.push_back(std::move(c));
    }
  }
  return out;
}

json clip_ref(const Candidate& c) {
  return json{{"localId", c.key}, {"projectId", c.project_id}, {"clipIndex", c.clip_index}};
}

// The "siteProject" of the project's job.json: text of 1 to 64 bytes.
std::optional<std::string> site_project_of(const fs::path& data_dir, const std::string& project_id) {
  const auto text = read_file(data_dir / "projects" / project_id / "job.json");
  if (!text) return std::nullopt;
  const auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto site = text_member(*parsed, "siteProject");
  if (!site || site->empty() || site->size() > 64) return std::nullopt;
  return site;
}

class Sender {
 public:
  Sender(const fs::path& data_dir, Host& host, const CloudWaits& waits)
      : data_dir_(data_dir), host_(host), waits_(waits) {}

  // Runs passes; true when the sender ended with a stop (a rescan request is then not honoured).
  bool run_passes() {
    for (;;) {
      cloud_rescan_requested.exchange(false);
      const json entries = read_library_projects(data_dir_);
      const json file = locked_read(data_dir_);
      if (!is_on(file)) return false;
      std::uint64_t since = std::numeric_limits<std::uint64_t>::max();
      if (file.contains("since")) since = non_negative_integer(file["since"]).value_or(since);
      const json sent = file.contains("sent") && file["sent"].is_object() ? file["sent"] : json::object();
      for (const Candidate& candidate : collect_candidates(entries, sent, since)) {
        const Outcome outcome = process(entries, candidate);
        if (outcome.ending == Ending::Stopped || outcome.ending == Ending::Offline) {
          if (outcome.ending == Ending::Stopped && outcome.code == "plan_required") {
            (void)set_cloud_enabled(data_dir_, false);
          }
          emit(json{{"type", "stopped"},
                    {"code", outcome.ending == Ending::Offline ? "offline" : outcome.code}});
          return true;
        }
        if (outcome.ending == Ending::Sent) {
          record(candidate, outcome.record);
          emit(json{{"type", "sent"}, {"clip", clip_ref(candidate)}});
        } else {
          emit(json{{"type", "failed"}, {"clip", clip_ref(candidate)}, {"code", outcome.code}});
        }
        if (!is_on(locked_read(data_dir_))) break;
      }
      if (!cloud_rescan_requested.load()) return false;
    }
  }

  void emit(const json& payload) { host_.emit(kEvent, payload); }

 private:
  Outcome process(const json& entries, const Candidate& candidate) {
    emit(json{{"type", "sending"}, {"clip", clip_ref(candidate)}});
    const auto located = locate_finished_clip(entries, data_dir_, candidate.project_id, candidate.clip_index);
    if (!located) return failed("clip_missing");

    bool site_project_wanted = true;
    bool re_enabled = false;
    bool new_slot_taken = false;
    for (;;) {  // one slot per turn
      CloudClipFields fields;
      fields.project_id = candidate.project_id;
      fields.project_title = candidate.project_title;
      fields.clip_title = candidate.clip_title;
      fields.caption = candidate.caption;
      fields.hashtags = candidate.hashtags;
      fields.clip_index = candidate.clip_index;
      fields.size_bytes = located->size_bytes;
      fields.duration_sec = located->duration_sec;
      if (site_project_wanted) fields.site_project = site_project_of(data_dir_, candidate.project_id);
      ApiResult slot = send_api_request("POST", cloud_api_url("/clips"), cloud_clip_request(fields));
      if (!slot.ok()) {
        if (std::holds_alternative<TransportFailure>(*slot.failure))
          return Outcome{Ending::Offline, "", nullptr};
        const auto& failure = std::get<StatusFailure>(*slot.failure);
        const std::string code = cloud_error_code(failure.status, failure.body);
        if (code == "cloud_off" && !re_enabled) {
          if (!send_api_request("PUT", cloud_api_url(""), json{{"enabled", true}}).ok())
            return Outcome{Ending::Stopped, "cloud_off", nullptr};
          re_enabled = true;
          continue;
        }
        if (code == "project_not_found" && site_project_wanted) {
          site_project_wanted = false;
          continue;
        }
        return refused(code);
      }
      const json& data = *slot.data;
      if (!data.is_object() || !data.contains("clipId") || !data["clipId"].is_string())
        return failed("server_error");
      const std::string clip_id = data["clipId"].get<std::string>();
      json video_id = data.contains("videoId") ? data["videoId"] : json(nullptr);
      if (data.contains("status") && data["status"] == "ready") return sent(candidate, clip_id, video_id);
      const auto upload_url = text_member(data, "uploadUrl");
      if (!upload_url || upload_url->rfind("https://", 0) != 0) return failed("server_error");

      bool re_upload_allowed = true;
      for (;;) {  // one upload per turn
        if (auto uploaded = upload(*upload_url, located->path); uploaded) return *uploaded;
        ApiResult done =
            send_api_request("POST", cloud_api_url("/clips/complete"), json{{"clipId", clip_id}});
        if (done.ok()) {
          if (done.data->is_object() && done.data->contains("videoId") && !(*done.data)["videoId"].is_null())
            video_id = (*done.data)["videoId"];
          return sent(candidate, clip_id, video_id);
        }
        if (std::holds_alternative<TransportFailure>(*done.failure))
          return Outcome{Ending::Offline, "", nullptr};
        const auto& failure = std::get<StatusFailure>(*done.failure);
        const std::string code = cloud_error_code(failure.status, failure.body);
        if (code == "upload_missing" && re_upload_allowed) {
          re_upload_allowed = false;
          continue;
        }
        if (code == "upload_not_found" && !new_slot_taken) {
          new_slot_taken = true;
          break;
        }
        return refused(code);
      }
    }
  }

  // Sends the file to the storage address; nothing when it arrived, else the clip's outcome.
  std::optional<Outcome> upload(const std::string& url, const fs::path& path) {
    // Opened once for every attempt, and streamed from this descriptor: nothing is held in memory.
    auto clip = open_regular_file(path);
    if (!clip || clip->info.st_size < 0) return failed("clip_missing");
    const auto size = static_cast<std::uint64_t>(clip->info.st_size);
    for (int attempt = 1; attempt <= kUploadAttempts; ++attempt) {
      const TransferOutcome put =
          storage_put_file(url, "video/mp4", clip->fd.get(), size, TransferTimeouts{});
      if (put.read_failed) return failed("clip_missing");
      if (put.answered() && put.status < 300) return std::nullopt;
      const bool retry = !put.answered() || put.status == 429 || put.status >= 500;
      // A redirect is not followed, so the file is not stored: refused like a 4xx.
      if (!retry) return failed("upload_failed");
      waits_.sleep(std::chrono::seconds(1LL << attempt));
    }
    return failed("upload_failed");
  }

  static Outcome sent(const Candidate& candidate, const std::string& clip_id, const json& video_id) {
    return Outcome{
        Ending::Sent, "",
        json{
            {"clipId", clip_id}, {"videoId", video_id}, {"mtime", candidate.mtime}, {"at", unix_now_secs()}}};
  }

  void record(const Candidate& candidate, const json& entry) {
    std::lock_guard<std::mutex> guard(cloud_lock());
    json file = read_cloud_file(data_dir_);
    if (!file.contains("sent") || !file["sent"].is_object()) file["sent"] = json::object();
    file["sent"][candidate.key] = entry;
    (void)write_cloud_file(data_dir_, file);
  }

  const fs::path data_dir_;
  Host& host_;
  const CloudWaits& waits_;
};

struct SpawnArgs {
  fs::path data_dir;
  Host* host;
};

void* sender_thread(void* raw) {
  std::unique_ptr<SpawnArgs> args(static_cast<SpawnArgs*>(raw));
  run_cloud_sender(args->data_dir, *args->host);
  return nullptr;
}

}  // namespace

std::string clean_multiline_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for (const char32_t cp : utf8::decode_lossy(text)) {
    if (kept == limit) break;
    if (cp != U'\n' && utf8::is_control(cp)) continue;
    utf8::append(out, cp);
    ++kept;
  }
  return out;
}

json cloud_clip_request(const CloudClipFields& fields) {
  const std::string job_title = fields.project_title.value_or("Trovalex");
  std::string title =
      fields.clip_title ? utf8::take_chars(utf8::trim(*fields.clip_title), 200) : std::string();
  if (title.empty()) title = job_title + " #" + std::to_string(fields.clip_index);
  std::vector<std::string> tags;
  for (const json& tag : fields.hashtags) {
    if (tags.size() == 30) break;
    if (!tag.is_string()) continue;
    std::string cleaned = utf8::take_chars(utf8::trim(utf8::sanitize(tag.get<std::string>())), 100);
    if (!cleaned.empty()) tags.push_back(std::move(cleaned));
  }
  json body{
      {"jobId", fields.project_id},
      {"clipId", std::to_string(fields.clip_index)},
      {"jobTitle", job_title},
      {"title", title},
      {"contentType", "video/mp4"},
      {"size", fields.size_bytes},
      {"durationSec", std::max(std::round(fields.duration_sec * 10.0) / 10.0, 0.1)},
      {"aspect", "9:16"},
      {"caption", fields.caption.value_or("")},
      {"hashtags", make_json_string_array(tags)},
  };
  if (fields.site_project) body["projectId"] = *fields.site_project;
  return body;
}

void run_cloud_sender(const fs::path& data_dir, Host& host, const CloudWaits& waits) {
  if (cloud_sender_running.exchange(true)) {
    cloud_rescan_requested.store(true);
    return;
  }
  Sender sender(data_dir, host, waits);
  for (;;) {
    const bool stopped = sender.run_passes();
    cloud_sender_running.store(false);
    // A start that landed after the last look at the request is taken up here rather than lost, unless
    // another sender has started meanwhile.
    if (!stopped && cloud_rescan_requested.load() && !cloud_sender_running.exchange(true)) continue;
    break;
  }
  sender.emit(json{{"type", "idle"}, {"state", read_cloud_status(data_dir)}});
}

void spawn_cloud_sender(const fs::path& data_dir, Host& host) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* args = new SpawnArgs{data_dir, &host};
  pthread_t thread{};
  // Without a thread no pass happens; the next start tries again.
  if (pthread_create(&thread, &attr, sender_thread, args) != 0) delete args;
  pthread_attr_destroy(&attr);
}

}  // namespace trovalex
