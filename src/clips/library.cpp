#include "clips/library.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/local_files.hpp"
#include "clips/child_env.hpp"
#include "clips/library_file.hpp"
#include "core/atomic_file.hpp"
#include "core/json_read.hpp"
#include "core/regular_file.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

const char* const kInvalidProject = "projet invalide";
const char* const kUnreadable = "bibliothèque illisible";

enum class Loaded { Ok, Missing, Unreadable };

struct Document {
  Loaded state = Loaded::Missing;
  json value;
};

// Thousands of projects fill a few megabytes; past this, the file is not one the program wrote, and it is
// unreadable like a damaged one.
constexpr std::uint64_t kLibraryCeiling = 64 * 1024 * 1024;

Document load(const std::filesystem::path& data_dir) {
  auto text = read_regular_file(library_path(data_dir), kLibraryCeiling);
  if (!text) return {text.fault() == FileFault::missing ? Loaded::Missing : Loaded::Unreadable, json()};
  auto value = parse_library_text(*text);
  if (!value) return {Loaded::Unreadable, json()};
  return {Loaded::Ok, std::move(value).value()};
}

json empty_library() {
  return json{{"schemaVersion", 1}, {"projects", json::array()}};
}

const char* const kLockLost = "verrou de la bibliothèque perdu";

// Writes the document, unless the lock was lost while it was changed: the file is then left to the writer
// that holds the lock now, and the change is made again (under_lock).
Result<void> store(const LibraryLock& held, const std::filesystem::path& data_dir, const json& document) {
  return write_file_atomic(
      library_path(data_dir), library_text(document), 0666, [&held] { return held.still_held(); }, kLockLost);
}

bool is_pending(const json& value) {
  return value.is_string() &&
         (value.get<std::string>() == "queued" || value.get<std::string>() == "rendering");
}

bool id_is(const json& entry, const std::string& id) {
  return entry.is_object() && entry.contains("id") && entry["id"].is_string() &&
         entry["id"].get<std::string>() == id;
}

bool index_is(const json& clip, std::size_t index) {
  if (!clip.is_object() || !clip.contains("index")) return false;
  const json& value = clip["index"];
  return value.is_number_unsigned() && value.get<std::uint64_t>() == index;
}

std::optional<std::string> source_path_of(const json& entry) {
  if (!entry.contains("source")) return std::nullopt;
  const json& source = entry["source"];
  if (source.is_string()) return source.get<std::string>();
  if (source.is_object() && source.contains("path") && source["path"].is_string()) {
    return source["path"].get<std::string>();
  }
  return std::nullopt;
}

std::string system_text(const Error& error) {
  return error.message;
}

}  // namespace

LibraryLock::~LibraryLock() {
  if (fd_ < 0) return;
  // The holder's record goes first; closing the only descriptor of the open file releases the flock.
  (void)::ftruncate(fd_, 0);
  ::close(fd_);
}

bool LibraryLock::still_held() const {
  return fd_ >= 0 && names_lock_file(path_, fd_);
}

namespace {

// The lock file, opened close-on-exec so that no child of this process keeps the lock, and never through a
// link at its name (open_lock_file). Earlier versions locked with an (empty) folder of the same name: such a
// leftover is removed and a file put in its place.
Result<int> open_library_lock(const std::filesystem::path& path) {
  auto opened = open_lock_file_over_empty_folder(path);
  if (!opened) return opened.error();
  return opened->release();
}

// The temporary files of library writes: the core's (write_file_atomic: ".library.json.XXXXXX.tmp") and
// the pipeline's ("library.json.<12 hex digits>.<pid>.tmp"). Every writer makes one only while it holds the
// lock, so one found by the holder of the lock was left by a writer killed mid-write.
bool is_library_temporary(const std::string& name) {
  static const std::regex temporary(
      R"(\.library\.json\.[A-Za-z0-9]{6}\.tmp|library\.json\.[0-9a-f]{12}\.[0-9]+\.tmp)");
  return std::regex_match(name, temporary);
}

void remove_interrupted_writes(const std::filesystem::path& data_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_library_temporary(it->path().filename().string())) continue;
    std::error_code type_ec;
    const auto type = it->symlink_status(type_ec).type();
    // A link goes itself, its target untouched; anything else at such a name was not made by a writer.
    if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::symlink) continue;
    std::error_code removed;
    std::filesystem::remove(it->path(), removed);
  }
}

// The lock's holder says who it is in the lock file while it holds the lock: "<pid> <thread> <start> <hold>"
// (the thread's start time as the system counts it, and a token of this hold), as the pipeline does, so
// that whoever waits judges the hold by its holder (HolderWatch).
struct ThreadActivity {
  std::string state, cpu, start;
};

// A thread's state, processor time and start time, from /proc.
std::optional<ThreadActivity> thread_activity(const std::string& pid, const std::string& tid) {
  auto text = read_regular_file("/proc/" + pid + "/task/" + tid + "/stat", 4096);
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::istringstream rest(text->substr(close + 1));
  for (std::string field; rest >> field && fields.size() < 20;)
    fields.push_back(field);
  if (fields.size() < 20) return std::nullopt;
  return ThreadActivity{fields[0], fields[11] + ":" + fields[12], fields[19]};
}

void name_holder(int fd) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string pid = std::to_string(::getpid());
  const std::string tid = std::to_string(static_cast<long>(::syscall(SYS_gettid)));
  const auto activity = thread_activity(pid, tid);
  char token[17];
  std::snprintf(token, sizeof token, "%016llx", static_cast<unsigned long long>(random()));
  const std::string record = pid + " " + tid + " " + (activity ? activity->start : "0") + " " + token + "\n";
  // A record that cannot be written only leaves the holder unnamed.
  if (::pwrite(fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size()))
    (void)::ftruncate(fd, static_cast<off_t>(record.size()));
}

// Judges the lock's holder while the lock is waited for. One hold (one record's token) gets on with its work
// while its thread runs, waits on the disk, or has used the processor since it was last looked at; a hold
// that has done none of that for `stuck` (asleep or stopped), or a holder that does not say who it is (or is
// no longer there) and keeps the lock that long, has no end in sight. Another hold starts the count afresh:
// writers taking the lock in turn are never a reason to give up.
class HolderWatch {
 public:
  bool stuck(int fd, std::chrono::steady_clock::time_point now, std::chrono::milliseconds stuck_after) {
    char buffer[128];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    static const std::regex record(R"(([0-9]{1,9}) ([0-9]{1,9}) ([0-9]{1,20}) ([0-9a-f]{16})\n)");
    std::smatch match;
    const std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    std::optional<ThreadActivity> activity;
    std::string token;
    if (std::regex_match(text, match, record)) {
      activity = thread_activity(match[1].str(), match[2].str());
      if (activity && activity->start == match[3].str()) token = match[4].str();
    }
    if (token.empty()) activity.reset();
    if (!seen_ || token != token_) {
      seen_ = true;
      token_ = token;
      quiet_since_ = now;
      cpu_ = activity ? activity->cpu : "";
      return false;
    }
    if (activity && (activity->state == "R" || activity->state == "D" || activity->cpu != cpu_)) {
      quiet_since_ = now;
      cpu_ = activity->cpu;
    }
    return now - quiet_since_ >= stuck_after;
  }

 private:
  bool seen_ = false;
  std::string token_, cpu_;
  std::chrono::steady_clock::time_point quiet_since_;
};

// A wait for the flock in the kernel, on a thread of its own (flock cannot be waited for with a time
// limit): each release wakes every waiter, so writers that take the lock in turn are met as they come. The
// descriptor belongs to the wait until it ends; a wait given up keeps it, and closes it (releasing a lock
// it got late) when flock returns.
struct KernelWait {
  std::mutex mutex;
  std::condition_variable changed;
  int fd = -1;
  bool ended = false;
  bool abandoned = false;
  int error = 0;
};

std::shared_ptr<KernelWait> start_kernel_wait(int fd) {
  auto wait = std::make_shared<KernelWait>();
  wait->fd = fd;
  std::thread([wait] {
    int result = 0;
    do {
      result = ::flock(wait->fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    const int error = result == 0 ? 0 : errno;
    std::lock_guard lock(wait->mutex);
    if (wait->abandoned) {
      ::close(wait->fd);
      return;
    }
    wait->ended = true;
    wait->error = error;
    wait->changed.notify_all();
  }).detach();
  return wait;
}

// How often the holder is looked at while the lock is waited for.
constexpr auto kLookAtHolder = std::chrono::milliseconds(100);

enum class Waited { Held, Renamed, GivenUp };

// Waits for the lock on `fd` (open on `path`). On `Held` the caller owns `fd` with the lock; on `Renamed`
// and `GivenUp` `fd` is no longer the caller's (closed, or left to the wait).
Result<Waited> wait_for_lock(int fd, const std::filesystem::path& path,
                             std::chrono::steady_clock::time_point deadline,
                             std::chrono::milliseconds stuck) {
  auto wait = start_kernel_wait(fd);
  HolderWatch watch;
  // Gives the wait up, unless it just ended: then the lock was had all the same.
  const auto give_up = [&wait]() -> std::optional<int> {
    std::lock_guard lock(wait->mutex);
    if (wait->ended) return wait->error;
    wait->abandoned = true;
    return std::nullopt;
  };
  for (;;) {
    {
      std::unique_lock lock(wait->mutex);
      if (wait->changed.wait_for(lock, kLookAtHolder, [&wait] { return wait->ended; })) {
        if (wait->error != 0) {
          ::close(fd);
          return make_error(path.string() + " : " + std::strerror(wait->error));
        }
        break;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (!names_lock_file(path, fd)) {
      if (give_up()) ::close(fd);
      return Waited::Renamed;
    }
    if (watch.stuck(fd, now, stuck) || now >= deadline) {
      const auto ended = give_up();
      if (!ended) return Waited::GivenUp;
      if (*ended != 0) {
        ::close(fd);
        return Waited::GivenUp;
      }
      break;
    }
  }
  if (names_lock_file(path, fd)) return Waited::Held;
  ::close(fd);
  return Waited::Renamed;
}

}  // namespace

Result<LibraryLock> LibraryLock::acquire(const std::filesystem::path& data_dir,
                                         std::chrono::milliseconds wait, std::chrono::milliseconds stuck) {
  return acquire_until(data_dir, std::chrono::steady_clock::now() + wait, stuck);
}

Result<LibraryLock> LibraryLock::acquire_until(const std::filesystem::path& data_dir,
                                               std::chrono::steady_clock::time_point deadline,
                                               std::chrono::milliseconds stuck) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  const auto path = library_lock_path(data_dir);
  for (;;) {
    TRY_ASSIGN(int fd, open_library_lock(path));
    int tried = 0;
    do {
      tried = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (tried != 0 && errno == EINTR);
    if (tried != 0) {
      const int err = errno;
      if (err != EWOULDBLOCK) {
        ::close(fd);
        return make_error(path.string() + " : " + std::strerror(err));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::close(fd);
        return make_error(kLibraryBusy);
      }
      TRY_ASSIGN(Waited waited, wait_for_lock(fd, path, deadline, stuck));
      if (waited == Waited::GivenUp) return make_error(kLibraryBusy);
      if (waited == Waited::Renamed) {
        // The file waited on lost its name: the lock goes on what stands there now, within the same wait.
        if (std::chrono::steady_clock::now() >= deadline) return make_error(kLibraryBusy);
        continue;
      }
    }
    LibraryLock lock(fd, path);
    if (!lock.still_held()) {
      // The file locked lost its name meanwhile: the lock goes on what stands there now.
      if (std::chrono::steady_clock::now() >= deadline) return make_error(kLibraryBusy);
      continue;
    }
    name_holder(fd);
    remove_interrupted_writes(data_dir);
    record_left_ends(lock, data_dir);
    return lock;
  }
}

namespace {

// How many times a change whose lock was lost meanwhile is made again.
constexpr int kLostLockRetries = 8;

// Runs `change` (which reads the library afresh) under the lock, and again under the lock taken anew as
// long as the lock turns out to have been lost by the time it ended: a change only counts once it was made
// while the lock was held all along. Every change made here gives the same result when made twice. The
// whole of it, every retake included, waits for the lock within `wait`.
template <typename Change>
auto under_lock(const std::filesystem::path& data_dir, std::chrono::milliseconds wait, const Change& change)
    -> decltype(change(std::declval<const LibraryLock&>())) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (int attempt = 0;; ++attempt) {
    auto lock = LibraryLock::acquire_until(data_dir, deadline);
    if (!lock) return lock.error();
    auto result = change(*lock);
    if (lock->still_held()) return result;
    if (attempt >= kLostLockRetries) return make_error(kLibraryBusy);
  }
}

}  // namespace

std::filesystem::path library_lock_path(const std::filesystem::path& data_dir) {
  return data_dir / "library.json.lock";
}

std::filesystem::path library_path(const std::filesystem::path& data_dir) {
  return data_dir / "library.json";
}

bool deletable_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return path.is_absolute() && path_within(path, folder) &&
         path.lexically_normal() != folder.lexically_normal();
}

json read_library_projects(const std::filesystem::path& data_dir) {
  Document doc = load(data_dir);
  if (doc.state != Loaded::Ok || !doc.value.is_object()) return json::array();
  auto it = doc.value.find("projects");
  if (it == doc.value.end() || !it->is_array()) return json::array();
  json projects = json::array();
  for (json& entry : *it) {
    if (!is_unreadable_entry(entry)) projects.push_back(std::move(entry));
  }
  return projects;
}

Result<std::vector<std::string>> update_library_status(const std::filesystem::path& data_dir,
                                                       const std::optional<std::string>& id,
                                                       const std::string& status,
                                                       std::chrono::milliseconds wait) {
  return under_lock(data_dir, wait, [&](const LibraryLock& held) {
    return update_library_status(held, data_dir, id, status);
  });
}

namespace {

// The repair of a job's entries (all, or those with `id`): see update_library_status. Adds the ids of the
// entries whose own status changed to `changed_ids`; whether anything changed.
bool repair_statuses(json& projects, const std::optional<std::string>& id, const std::string& status,
                     std::vector<std::string>& changed_ids) {
  bool changed = false;
  for (json& entry : projects) {
    if (!entry.is_object() || (id && !id_is(entry, *id))) continue;
    json* clips = entry.contains("clips") && entry["clips"].is_array() ? &entry["clips"] : nullptr;
    if (entry.contains("status") && is_pending(entry["status"])) {
      if (clips != nullptr) {
        for (json& clip : *clips) {
          if (clip.is_object() && clip.contains("status") && is_pending(clip["status"]))
            clip["status"] = status;
        }
      }
      entry["status"] = status;
      if (entry.contains("id") && entry["id"].is_string())
        changed_ids.push_back(entry["id"].get<std::string>());
      changed = true;
    } else if (clips != nullptr) {
      for (json& clip : *clips) {
        if (clip.is_object() && clip.contains("status") && is_pending(clip["status"]) &&
            clip.contains("output") && clip["output"].is_string()) {
          clip["status"] = "done";
          changed = true;
        }
      }
    }
  }
  return changed;
}

json* projects_of(Document& doc) {
  if (doc.state != Loaded::Ok || !doc.value.is_object() || !doc.value.contains("projects") ||
      !doc.value["projects"].is_array()) {
    return nullptr;
  }
  return &doc.value["projects"];
}

// A job end left beside the library (leave_end_record): its file, the project and the status to give.
struct LeftEnd {
  std::filesystem::path file;
  std::string id, status;
};

std::vector<LeftEnd> left_ends(const std::filesystem::path& data_dir, bool remove_unusable) {
  static const std::regex end_name(R"(library\.json\.end-([A-Za-z0-9_-]{1,80}))");
  std::vector<LeftEnd> ends;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::smatch match;
    if (!std::regex_match(name, match, end_name)) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == std::filesystem::file_type::regular) {
      auto status = read_regular_file(it->path(), 64);
      if (status && (*status == "cancelled" || *status == "failed")) {
        ends.push_back({it->path(), match[1].str(), *status});
        continue;
      }
    }
    std::error_code removed;
    if (remove_unusable) std::filesystem::remove(it->path(), removed);
  }
  std::sort(ends.begin(), ends.end(), [](const LeftEnd& a, const LeftEnd& b) { return a.id < b.id; });
  return ends;
}

}  // namespace

void leave_end_record(const std::filesystem::path& data_dir, const std::string& id,
                      const std::string& status) {
  if (!is_valid_id(id)) return;
  if (auto written = write_file_atomic(data_dir / ("library.json.end-" + id), status); !written)
    std::fprintf(stderr, "[job] fin du clip non notée : %s\n", written.message().c_str());
}

void record_left_ends(const LibraryLock& held, const std::filesystem::path& data_dir) {
  const auto ends = left_ends(data_dir, true);
  if (ends.empty()) return;
  Document doc = load(data_dir);
  // A library that cannot be read keeps its ends waiting.
  if (doc.state == Loaded::Unreadable) return;
  if (json* projects = projects_of(doc)) {
    bool changed = false;
    std::vector<std::string> ignored;
    for (const auto& end : ends)
      changed = repair_statuses(*projects, end.id, end.status, ignored) || changed;
    if (changed && !store(held, data_dir, doc.value)) return;
  }
  for (const auto& end : ends) {
    std::error_code ec;
    std::filesystem::remove(end.file, ec);
  }
}

Result<std::vector<std::string>> update_library_status(const LibraryLock& held,
                                                       const std::filesystem::path& data_dir,
                                                       const std::optional<std::string>& id,
                                                       const std::string& status) {
  std::vector<std::string> changed_ids;
  Document doc = load(data_dir);
  json* projects = projects_of(doc);
  if (projects == nullptr) return changed_ids;
  if (repair_statuses(*projects, id, status, changed_ids)) {
    if (auto written = store(held, data_dir, doc.value); !written) return written.error();
  }
  return changed_ids;
}

std::vector<std::string> pending_library_ids(const std::filesystem::path& data_dir) {
  std::vector<std::string> ids;
  for (const json& entry : read_library_projects(data_dir)) {
    if (entry.is_object() && entry.contains("status") && is_pending(entry["status"]) &&
        entry.contains("id") && entry["id"].is_string()) {
      ids.push_back(entry["id"].get<std::string>());
    }
  }
  return ids;
}

json library_list(const std::filesystem::path& data_dir) {
  json projects = read_library_projects(data_dir);
  // Job ends not recorded yet are shown as they will be.
  std::vector<std::string> ignored;
  for (const auto& end : left_ends(data_dir, false))
    repair_statuses(projects, end.id, end.status, ignored);
  for (json& entry : projects) {
    if (!entry.is_object()) continue;
    bool transcribed = false;
    if (entry.contains("id") && entry["id"].is_string() && is_valid_id(entry["id"].get<std::string>())) {
      std::error_code ec;
      const auto transcript =
          data_dir / "projects" / entry["id"].get<std::string>() / "media" / "transcript.json";
      const auto size = std::filesystem::file_size(transcript, ec);
      transcribed = !ec && size > 60;
    }
    entry["transcribed"] = transcribed;
  }
  auto key = [](const json& entry) -> std::string {
    if (entry.is_object() && entry.contains("updatedAt") && entry["updatedAt"].is_string()) {
      return entry["updatedAt"].get<std::string>();
    }
    return {};
  };
  std::vector<json> sorted(projects.begin(), projects.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const json& a, const json& b) { return key(a) > key(b); });
  return json(sorted);
}

namespace {

Result<void> keep_clip_locked(const LibraryLock& held, const std::filesystem::path& data_dir,
                              const std::string& id, std::size_t index) {
  Document doc = load(data_dir);
  if (doc.state != Loaded::Ok || !doc.value.is_object()) return make_error(kUnreadable);
  json* found = nullptr;
  if (doc.value.contains("projects") && doc.value["projects"].is_array()) {
    for (json& entry : doc.value["projects"]) {
      if (!id_is(entry, id)) continue;
      if (entry.contains("clips") && entry["clips"].is_array()) {
        for (json& clip : entry["clips"]) {
          if (index_is(clip, index)) {
            found = &clip;
            break;
          }
        }
      }
      break;
    }
  }
  if (found == nullptr || !found->contains("status") || (*found)["status"] != "done") {
    return make_error("clip introuvable");
  }
  (*found)["kept"] = true;
  if (auto written = store(held, data_dir, doc.value); !written)
    return make_error(system_text(written.error()));
  return {};
}

// Removes a project while the lock is held.
Result<void> remove_locked(const LibraryLock& held, const std::filesystem::path& data_dir,
                           const std::string& id) {
  Document doc = load(data_dir);
  if (doc.state == Loaded::Unreadable || (doc.state == Loaded::Ok && !doc.value.is_object())) {
    return make_error(kUnreadable);
  }
  json document = doc.state == Loaded::Missing ? empty_library() : doc.value;
  if (document.contains("projects") && document["projects"].is_array()) {
    json& projects = document["projects"];
    std::vector<std::string> sources;
    for (const json& entry : projects) {
      if (id_is(entry, id)) {
        if (auto source = source_path_of(entry)) sources.push_back(*source);
      }
    }
    json kept = json::array();
    for (json& entry : projects) {
      if (!id_is(entry, id)) kept.push_back(std::move(entry));
    }
    projects = std::move(kept);
    // An imported source goes with its project, unless another project still uses it.
    for (const auto& source : sources) {
      bool shared = false;
      for (const json& entry : projects)
        shared = shared || (entry.is_object() && source_path_of(entry) == source);
      std::error_code ec;
      if (!shared && deletable_under(source, data_dir / "imports")) std::filesystem::remove(source, ec);
    }
  }
  if (auto written = store(held, data_dir, document); !written)
    return make_error(system_text(written.error()));
  std::error_code ec;
  std::filesystem::remove_all(data_dir / "projects" / id, ec);
  return {};
}

Result<void> remove_clip_locked(const LibraryLock& held, const std::filesystem::path& data_dir,
                                const std::string& id, std::size_t index) {
  Document doc = load(data_dir);
  if (doc.state == Loaded::Unreadable || (doc.state == Loaded::Ok && !doc.value.is_object())) {
    return make_error(kUnreadable);
  }
  json document = doc.state == Loaded::Missing ? empty_library() : doc.value;
  if (document.contains("projects") && document["projects"].is_array()) {
    for (json& entry : document["projects"]) {
      if (!id_is(entry, id)) continue;
      if (!entry.contains("clips") || !entry["clips"].is_array()) break;
      json& clips = entry["clips"];
      const auto project_dir = data_dir / "projects" / id;
      json remaining = json::array();
      for (json& clip : clips) {
        if (index_is(clip, index)) {
          if (clip.contains("output") && clip["output"].is_string()) {
            const std::filesystem::path output = clip["output"].get<std::string>();
            std::error_code ec;
            if (deletable_under(output, project_dir)) std::filesystem::remove(output, ec);
          }
        } else {
          remaining.push_back(std::move(clip));
        }
      }
      clips = std::move(remaining);
      bool any_done = false;
      for (const json& clip : clips)
        any_done = any_done || (clip.is_object() && clip.value("status", json()) == "done");
      if (!any_done) return remove_locked(held, data_dir, id);
      break;
    }
  }
  if (auto written = store(held, data_dir, document); !written)
    return make_error(system_text(written.error()));
  return {};
}

constexpr auto kCommandWait = kLibraryCommandWait;

}  // namespace

Result<void> library_keep_clip(const std::filesystem::path& data_dir, const std::string& id,
                               std::size_t index) {
  if (!is_valid_id(id)) return make_error(kInvalidProject);
  return under_lock(data_dir, kCommandWait,
                    [&](const LibraryLock& held) { return keep_clip_locked(held, data_dir, id, index); });
}

Result<void> library_remove(const std::filesystem::path& data_dir, const std::string& id) {
  if (!is_valid_id(id)) return make_error(kInvalidProject);
  return under_lock(data_dir, kCommandWait,
                    [&](const LibraryLock& held) { return remove_locked(held, data_dir, id); });
}

Result<void> library_remove_clip(const std::filesystem::path& data_dir, const std::string& id,
                                 std::size_t index) {
  if (!is_valid_id(id)) return make_error(kInvalidProject);
  return under_lock(data_dir, kCommandWait,
                    [&](const LibraryLock& held) { return remove_clip_locked(held, data_dir, id, index); });
}

}  // namespace trovalex
