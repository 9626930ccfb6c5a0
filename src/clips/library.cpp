#include "clips/library.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "app/local_files.hpp"
#include "clips/child_env.hpp"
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
  auto value = parse_json(*text);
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
      library_path(data_dir), library_text(document), 0644, [&held] { return held.still_held(); }, kLockLost);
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
  // Closing the only descriptor of the open file releases the flock.
  if (fd_ >= 0) ::close(fd_);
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

// How many times a lock whose name changed as soon as it was taken is taken again past the caller's wait.
constexpr int kRetakesPastWait = 3;

}  // namespace

Result<LibraryLock> LibraryLock::acquire(const std::filesystem::path& data_dir,
                                         std::chrono::milliseconds wait) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  const auto path = library_lock_path(data_dir);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (int late_retakes = 0;;) {
    TRY_ASSIGN(int fd, open_library_lock(path));
    LibraryLock lock(fd, path);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return make_error(path.string() + " : " + std::strerror(errno));
      // Writers hold it for the time of one read and write; a dead one no longer holds it at all.
      if (std::chrono::steady_clock::now() >= deadline) return make_error(kLibraryBusy);
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    if (lock.still_held()) {
      remove_interrupted_writes(data_dir);
      return lock;
    }
    // The file locked lost its name while this waited: the lock goes on what stands there now.
    if (std::chrono::steady_clock::now() >= deadline && ++late_retakes > kRetakesPastWait)
      return make_error(kLibraryBusy);
  }
}

namespace {

// How many times a change whose lock was lost meanwhile is made again.
constexpr int kLostLockRetries = 8;

// Runs `change` (which reads the library afresh) under the lock, and again under the lock taken anew as
// long as the lock turns out to have been lost by the time it ended: a change only counts once it was made
// while the lock was held all along. Every change made here gives the same result when made twice.
template <typename Change>
auto under_lock(const std::filesystem::path& data_dir, std::chrono::milliseconds wait, const Change& change)
    -> decltype(change(std::declval<const LibraryLock&>())) {
  for (int attempt = 0;; ++attempt) {
    auto lock = LibraryLock::acquire(data_dir, wait);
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

std::string library_text(const json& document) {
  return document.dump(2, ' ', false, json::error_handler_t::replace);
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
  return *it;
}

Result<std::vector<std::string>> update_library_status(const std::filesystem::path& data_dir,
                                                       const std::optional<std::string>& id,
                                                       const std::string& status,
                                                       std::chrono::milliseconds wait) {
  return under_lock(data_dir, wait, [&](const LibraryLock& held) {
    return update_library_status(held, data_dir, id, status);
  });
}

Result<std::vector<std::string>> update_library_status(const LibraryLock& held,
                                                       const std::filesystem::path& data_dir,
                                                       const std::optional<std::string>& id,
                                                       const std::string& status) {
  std::vector<std::string> changed_ids;
  Document doc = load(data_dir);
  if (doc.state != Loaded::Ok || !doc.value.is_object() || !doc.value.contains("projects") ||
      !doc.value["projects"].is_array()) {
    return changed_ids;
  }
  bool changed = false;
  for (json& entry : doc.value["projects"]) {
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
  if (changed) {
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

constexpr auto kCommandWait = std::chrono::seconds(10);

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
