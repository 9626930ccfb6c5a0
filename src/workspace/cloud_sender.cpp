/*
 * Uploads finished clips to the service in passes. A pass takes a snapshot of the library and of
 * cloud.json, lists the clips that still need sending, and leads each through a small state
 * machine: ask for a slot, upload, confirm. A success is recorded in cloud.json at once, which is
 * how a later pass knows to skip it. Two atomic flags keep a second sender from running and let
 * its start ask for another pass instead. The lock on cloud.json is held only for short reads and
 * writes, not during a transfer.
 */
#include "workspace/cloud_sender.hpp"

#include <bitset>
#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clips/edit_state.hpp"
#include "clips/library.hpp"
#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/json_read.hpp"
#include "core/regular_file.hpp"
#include "core/utf8.hpp"
#include "host/host.hpp"
#include "net/retry.hpp"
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

// One clip to send. The titles and the caption are cleaned while collecting, but the hashtags stay
// raw until the request is built. The key joins project id and clip index, such as "p1:3", and
// names the clip's entry under "sent".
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

// Sent and Failed end one clip and the pass goes on; Stopped and Offline end the whole sender.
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

// Picks between ending the sender and ending only this clip: "plan_required" gives Stopped, while
// a code such as "server_error" gives Failed.
Outcome refused(std::string code) {
  const bool stop = is_cloud_stop_code(code);
  return Outcome{stop ? Ending::Stopped : Ending::Failed, std::move(code), nullptr};
}

// Accepts both integer kinds of the JSON library, since a signed value can still be zero or more.
// -1, 2.0 and text all give nothing.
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
  // Trimming comes before the cut at 200 characters, and a title left empty counts as absent so
  // that the default job title can take its place.
  std::string trimmed = utf8::take_chars(utf8::trim(utf8::sanitize(*title)), 200);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// A clip is skipped when its recorded mtime equals the file's, and otherwise when the file is
// older than since. With since 1000 and a recorded mtime of 1200, a file at 1200 is skipped and
// one at 1300 is sent again; an unrecorded file at 900 is left out.
std::vector<Candidate> collect_candidates(const json& entries, const json& sent, std::uint64_t since) {
  std::vector<Candidate> out;
  if (!entries.is_array()) return out;
  for (const json& entry : entries) {
    // Malformed entries are passed over one at a time, so a bad record does not hide the clips
    // after it.
    if (!entry.is_object()) continue;
    const auto id = text_member(entry, "id");
    if (!id || !entry.contains("clips") || !entry["clips"].is_array()) continue;
    for (const json& clip : entry["clips"]) {
      if (!clip.is_object() || !clip.contains("status") || clip["status"] != "done") continue;
      const auto index = clip.contains("index") ? non_negative_integer(clip["index"]) : std::nullopt;
      const auto output = text_member(clip, "output");
      // The range is checked here because the index is narrowed to 32 bits further down.
      if (!index || *index > std::numeric_limits<std::uint32_t>::max() || !output) continue;
      struct stat info {};
      // A clip whose file is missing drops out of this pass without an event. A negative time is
      // refused because the value is kept unsigned.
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
  // A missing, unreadable or invalid job.json simply means no site project, so it does not keep
  // the clip from being sent.
  const auto text = read_file(project_folder(data_dir, project_id) / "job.json", kProjectFileCeiling);
  if (!text) return std::nullopt;
  const auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto site = text_member(*parsed, "siteProject");
  if (!site || site->empty() || site->size() > 64) return std::nullopt;
  return site;
}

class Sender {
 public:
  // The data directory is copied, but the host and the waits are held by reference and have to
  // outlive the sender.
  Sender(const fs::path& data_dir, Host& host, const CloudWaits& waits)
      : data_dir_(data_dir), host_(host), waits_(waits) {}

  // Runs passes; true when the sender ended with a stop (a rescan request is then not honoured).
  bool run_passes() {
    for (;;) {
      // Cleared before the library is read: a request that arrives during the pass then stays set
      // and brings another pass. Clearing it at the end would lose that request.
      cloud_rescan_requested.exchange(false);
      const json entries = read_library_projects(data_dir_);
      const json file = locked_read(data_dir_);
      if (!is_on(file)) return false;
      // Without a usable since, the largest value stands in and the date test holds every clip
      // back.
      std::uint64_t since = std::numeric_limits<std::uint64_t>::max();
      if (file.contains("since")) since = non_negative_integer(file["since"]).value_or(since);
      // This list is the state at the start of the pass. Clips recorded along the way go to the
      // file, which the next pass reads again.
      const json sent = file.contains("sent") && file["sent"].is_object() ? file["sent"] : json::object();
      for (const Candidate& candidate : collect_candidates(entries, sent, since)) {
        // The owner of the thread is going: the clip in hand was the last.
        if (waits_.stop.stop_requested()) return true;
        const Outcome outcome = process(entries, candidate);
        if (outcome.ending == Ending::Stopped || outcome.ending == Ending::Offline) {
          // The local switch is turned off only for plan_required; a cloud_off or offline ending
          // leaves cloud.json as it is.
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
        // The mode can be switched off while a clip is uploading, so the file is read again after
        // each one. The break leaves only the clip loop; a requested further pass then meets its
        // own test of the switch.
        if (!is_on(locked_read(data_dir_))) break;
      }
      // Failed clips are not recorded, so a further pass or a later start can pick them up again.
      if (!cloud_rescan_requested.load()) return false;
    }
  }

  void emit(const json& payload) { host_.emit(kEvent, payload); }

 private:
  // Sending one clip: ask for a slot, upload into it, confirm it. A refusal either ends the clip or, once per
  // clip, leads to the recovery the table names for that step and code.
  enum class Step { RequestSlot, Upload, Confirm };
  // Each recovery has its bit in ClipSend::used. Count only gives the size of that set, so it has
  // to stay last.
  enum class Recovery { SwitchBackOn, DropSiteProject, UploadAgain, NewSlot, Count };
  struct Transition {
    Step at;
    std::string_view code;
    Recovery recovery;
    Step next;
  };
  // A row matches on step and code together: "upload_missing" in answer to a slot request finds no
  // row and fails the clip.
  static constexpr Transition kRecoveries[] = {
      // The mode was switched off elsewhere: switched back on, the slot is asked for again.
      {Step::RequestSlot, "cloud_off", Recovery::SwitchBackOn, Step::RequestSlot},
      // The site project named in job.json is gone: the slot is asked for without it.
      {Step::RequestSlot, "project_not_found", Recovery::DropSiteProject, Step::RequestSlot},
      // The storage lost the file: uploaded once more into the same slot (once per slot).
      {Step::Confirm, "upload_missing", Recovery::UploadAgain, Step::Upload},
      // The slot itself is gone: a new one is asked for.
      {Step::Confirm, "upload_not_found", Recovery::NewSlot, Step::RequestSlot},
  };

  // NOLINTNEXTLINE(bugprone-exception-escape): moving nlohmann::json is noexcept
  struct ClipSend {
    Step step = Step::RequestSlot;
    // Recoveries already spent on this clip; the next clip starts with a new set.
    std::bitset<static_cast<std::size_t>(Recovery::Count)> used;
    std::string clip_id;
    json video_id;
    std::string upload_url;
  };

  Outcome process(const json& entries, const Candidate& candidate) {
    emit(json{{"type", "sending"}, {"clip", clip_ref(candidate)}});
    // The request needs the size and duration found here, and a clip that cannot be located ends
    // before a slot is asked for.
    const auto located = locate_finished_clip(entries, data_dir_, candidate.project_id, candidate.clip_index);
    if (!located) return failed("clip_missing");

    ClipSend send;
    // The loop ends because going back to an earlier step spends a recovery, and only UploadAgain
    // is given back, once, by NewSlot. The longest run uploads four times: first slot, again, new
    // slot, again.
    for (;;) {
      // A step that leaves this empty has more to do, at the step now in send.step; a value ends
      // the clip.
      std::optional<Outcome> ended;
      switch (send.step) {
        case Step::RequestSlot:
          ended = request_slot(send, candidate, *located);
          break;
        case Step::Upload:
          ended = upload(send.upload_url, located->path);
          if (!ended) send.step = Step::Confirm;
          break;
        case Step::Confirm:
          ended = confirm(send, candidate);
          break;
      }
      if (ended) return *ended;
    }
  }

  // The refusal of a step: the recovery it calls for when that one is still unused, else the clip's end.
  std::optional<Outcome> refusal(ClipSend& send, const ApiResult& result) {
    // Callers come here only when ok() is false, so failure is set. A transport failure ends the
    // sender, as the next clip would need the same connection.
    if (std::holds_alternative<TransportFailure>(*result.failure))
      return Outcome{Ending::Offline, "", nullptr};
    const auto& failure = std::get<StatusFailure>(*result.failure);
    const std::string code = cloud_error_code(failure.status, failure.body);
    for (const Transition& t : kRecoveries) {
      const auto index = static_cast<std::size_t>(t.recovery);
      // A spent recovery is passed over, so the same refusal a second time falls through to
      // refused().
      if (t.at != send.step || t.code != code || send.used[index]) continue;
      // The service has to accept the switch before the slot is asked for again; if that request
      // fails too, the sender stops.
      if (t.recovery == Recovery::SwitchBackOn &&
          !send_api_request("PUT", cloud_api_url(""), json{{"enabled", true}}).ok())
        return Outcome{Ending::Stopped, "cloud_off", nullptr};
      send.used.set(index);
      // A new slot gets its own chance of a second upload.
      if (t.recovery == Recovery::NewSlot) send.used.reset(static_cast<std::size_t>(Recovery::UploadAgain));
      send.step = t.next;
      return std::nullopt;
    }
    return refused(code);
  }

  std::optional<Outcome> request_slot(ClipSend& send, const Candidate& candidate,
                                      const LocatedClip& located) {
    CloudClipFields fields;
    fields.project_id = candidate.project_id;
    fields.project_title = candidate.project_title;
    fields.clip_title = candidate.clip_title;
    fields.caption = candidate.caption;
    fields.hashtags = candidate.hashtags;
    fields.clip_index = candidate.clip_index;
    fields.size_bytes = located.size_bytes;
    fields.duration_sec = located.duration_sec;
    // job.json is read for each slot request until this recovery is spent. After that the field
    // stays empty and projectId is left out of the body.
    if (!send.used[static_cast<std::size_t>(Recovery::DropSiteProject)])
      fields.site_project = site_project_of(data_dir_, candidate.project_id);
    ApiResult slot = send_api_request("POST", cloud_api_url("/clips"), cloud_clip_request(fields));
    if (!slot.ok()) return refusal(send, slot);
    const json& data = *slot.data;
    if (!data.is_object() || !data.contains("clipId") || !data["clipId"].is_string())
      return failed("server_error");
    send.clip_id = data["clipId"].get<std::string>();
    send.video_id = data.contains("videoId") ? data["videoId"] : json(nullptr);
    // A slot that is already ready needs neither upload nor confirmation, so the clip is recorded
    // as sent straight away.
    if (data.contains("status") && data["status"] == "ready")
      return sent(candidate, send.clip_id, send.video_id);
    const auto upload_url = text_member(data, "uploadUrl");
    if (!upload_url || upload_url->rfind("https://", 0) != 0) return failed("server_error");
    send.upload_url = *upload_url;
    send.step = Step::Upload;
    return std::nullopt;
  }

  std::optional<Outcome> confirm(ClipSend& send, const Candidate& candidate) {
    ApiResult done =
        send_api_request("POST", cloud_api_url("/clips/complete"), json{{"clipId", send.clip_id}});
    if (!done.ok()) return refusal(send, done);
    // The confirmation's videoId replaces the slot's only when it is present and not null, so an
    // id already received is kept.
    if (done.data->is_object() && done.data->contains("videoId") && !(*done.data)["videoId"].is_null())
      send.video_id = (*done.data)["videoId"];
    return sent(candidate, send.clip_id, send.video_id);
  }

  // Sends the file to the storage address; nothing when it arrived, else the clip's outcome.
  std::optional<Outcome> upload(const std::string& url, const fs::path& path) {
    // Opened once for every attempt, and streamed from this descriptor: nothing is held in memory.
    auto clip = open_regular_file(path);
    if (!clip || clip->info.st_size < 0) return failed("clip_missing");
    const auto size = static_cast<std::uint64_t>(clip->info.st_size);
    // A fresh connection for each attempt, 30 s to open it and 600 s for the whole request.
    const TransferLimits limits = storage_put_limits(std::chrono::seconds(600));
    const auto attempt = [&]() -> std::optional<TransferOutcome> {
      TransferOutcome put = storage_put_file(url, "video/mp4", clip->fd.get(), size, limits);
      // An empty result marks a try worth repeating: no answer, or a retryable status. A failed
      // read of the local file is returned as it is, because another connection would not mend it.
      if (!put.read_failed && (!put.answered() || is_retryable_status(put.status))) return std::nullopt;
      return put;
    };
    // The stop token is not looked at between attempts, so a stop request takes effect only once
    // this clip has ended.
    const auto wait = [&](std::chrono::seconds pause) {
      waits_.sleep(pause);
      return true;
    };
    const auto put = with_retries(kUploadAttempts, attempt, wait);
    // An empty put means no attempt gave a final answer; it ends as upload_failed, like a status
    // of 300 or more.
    if (put && put->read_failed) return failed("clip_missing");
    if (put && put->status < 300) return std::nullopt;
    // A redirect is not followed, so the file is not stored: refused like a 4xx.
    return failed("upload_failed");
  }

  // The recorded mtime is the one taken while collecting. If the file's time changes during the
  // upload, it no longer matches the record, and a later pass can send the clip again.
  static Outcome sent(const Candidate& candidate, const std::string& clip_id, const json& video_id) {
    return Outcome{
        Ending::Sent, "",
        json{
            {"clipId", clip_id}, {"videoId", video_id}, {"mtime", candidate.mtime}, {"at", unix_now_secs()}}};
  }

  // Reads the file again under the lock instead of writing back the pass's snapshot, so a switch
  // change made during the upload is kept.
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

}  // namespace

// The limit counts code points, not bytes, and dropped characters do not use it up: "a", tab, "b",
// "c" with a limit of 2 gives "ab".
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
  // A clip title that is missing or blank gives way to the job title and index: job "Demo" and
  // index 3 make "Demo #3".
  if (title.empty()) title = job_title + " #" + std::to_string(fields.clip_index);
  std::vector<std::string> tags;
  for (const json& tag : fields.hashtags) {
    // The limit of 30 counts kept tags, so blank or non-text entries take no place.
    if (tags.size() == 30) break;
    if (!tag.is_string()) continue;
    std::string cleaned = utf8::take_chars(utf8::trim(utf8::sanitize(tag.get<std::string>())), 100);
    if (!cleaned.empty()) tags.push_back(std::move(cleaned));
  }
  // The clipId here is the local index as text, not the id the service gives the slot. The
  // duration is rounded to tenths with a floor of 0.1: 12.34 becomes 12.3, and 0.02 rounds to 0
  // and is raised to 0.1.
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
  // Without a site project the member is absent rather than null; jobId carries the local
  // project's id in either case.
  if (fields.site_project) body["projectId"] = *fields.site_project;
  return body;
}

void run_cloud_sender(const fs::path& data_dir, Host& host, const CloudWaits& waits) {
  // The exchange tests and sets in one step, so of two starts at the same moment only one goes on.
  if (cloud_sender_running.exchange(true)) {
    cloud_rescan_requested.store(true);
    return;
  }
  Sender sender(data_dir, host, waits);
  for (;;) {
    const bool stopped = sender.run_passes();
    // The running flag is cleared before the request is read. In the other order, a start between
    // the two would see a running sender, leave its request and return, and nobody would take it
    // up.
    cloud_sender_running.store(false);
    // A start that landed after the last look at the request is taken up here rather than lost, unless
    // another sender has started meanwhile.
    if (!stopped && cloud_rescan_requested.load() && !cloud_sender_running.exchange(true)) continue;
    break;
  }
  // Emitted after the running flag is cleared, so the state shows sending as false unless another
  // sender has started.
  sender.emit(json{{"type", "idle"}, {"state", read_cloud_status(data_dir)}});
}

void spawn_cloud_sender(BlockingPool& threads, const fs::path& data_dir, Host& host) {
  try {
    // The path is copied into the task because spawn_cloud_sender returns before the task is done.
    threads.submit([data_dir, &host](std::stop_token stop) {
      // The waits live in the task until run_cloud_sender returns, as the sender's reference to
      // them requires.
      CloudWaits waits;
      waits.stop = std::move(stop);
      run_cloud_sender(data_dir, host, waits);
    });
  } catch (const std::system_error&) {
    // Without a thread no pass happens; the next start tries again.
  }
}

}  // namespace trovalex
