// The local library (library.json in the data folder): the projects the clip pipeline made here, with
// their clips. The pipeline creates and updates the entries; the core repairs statuses, keeps and removes.
// Every read-modify-write, here and in the pipeline, happens under one lock (flock on the file
// "library.json.lock", released by the kernel when its holder ends, however it ends) and goes through a
// unique temporary file renamed over library.json. The lock is never waited for on the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/library_file.hpp"
#include "core/result.hpp"

namespace trovalex {

// How long a library change waits for the lock in all, while its holders get on with their work.
inline constexpr std::chrono::milliseconds kLibraryCommandWait = std::chrono::seconds(60);
// How long one holder of the lock may show no sign of work (asleep, stopped, gone, or one that does not say
// who it is) before a wait gives up on it: it has no end in sight.
inline constexpr std::chrono::milliseconds kLibraryHolderStuck = std::chrono::seconds(10);

// Held while library.json is read, changed and written back: an exclusive flock on library.json.lock,
// which the pipeline script takes too. The lock is taken on the file that stands at that name once locked;
// its holder writes who it is into the lock file while it holds it, temporary files of library writes found
// then are those of writers killed mid-write and are removed, and the job ends left for it are recorded
// (record_left_ends).
class LibraryLock {
 public:
  // Waits, up to `wait` in all (0: one try), retakes included, while the lock's holders get on with their
  // work (the lock is waited for in the kernel, as the pipeline waits, so writers that take it in turn are
  // met as they come); fails with kLibraryBusy at the end of the wait, or as soon as one holder has shown no
  // sign of work for `stuck`.
  static Result<LibraryLock> acquire(const std::filesystem::path& data_dir,
                                     std::chrono::milliseconds wait = kLibraryCommandWait,
                                     std::chrono::milliseconds stuck = kLibraryHolderStuck);
  static Result<LibraryLock> acquire_until(const std::filesystem::path& data_dir,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::chrono::milliseconds stuck = kLibraryHolderStuck);
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;
  LibraryLock(LibraryLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
  }
  LibraryLock& operator=(LibraryLock&&) = delete;
  ~LibraryLock();

  // Whether library.json.lock still names the file this lock is on. When it does not (the name was
  // removed or replaced meanwhile), another writer may have taken the lock on what stands there now, and
  // what was written under this one may be lost: the change is made again under the lock taken anew.
  bool still_held() const;

 private:
  LibraryLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

inline constexpr const char* kLibraryBusy = "bibliothèque occupée";

std::filesystem::path library_lock_path(const std::filesystem::path& data_dir);

std::filesystem::path library_path(const std::filesystem::path& data_dir);

// The "projects" array, less the entries that cannot be read (parse_library_text); empty when the file is
// missing or is not the library's JSON.
nlohmann::json read_library_projects(const std::filesystem::path& data_dir);

// Gives entries still "queued" or "rendering" (all, or the one with `id`) the new status; clips with an
// output left "queued" or "rendering" in an entry already finished become "done". Returns the ids changed,
// once written; fails when the lock could not be taken within `wait` or the file not written.
Result<std::vector<std::string>> update_library_status(const std::filesystem::path& data_dir,
                                                       const std::optional<std::string>& id,
                                                       const std::string& status,
                                                       std::chrono::milliseconds wait = kLibraryCommandWait);
// The same, by a caller that holds the lock: a lock lost meanwhile fails the write (see still_held).
Result<std::vector<std::string>> update_library_status(const LibraryLock& held,
                                                       const std::filesystem::path& data_dir,
                                                       const std::optional<std::string>& id,
                                                       const std::string& status);

// The end of a job that could not be recorded when it came (the lock was busy): left beside the library as
// library.json.end-<id> holding `status` ("cancelled" or "failed"), for whoever takes the lock next, the
// pipeline included, to record as update_library_status would. Until then My videos shows it as recorded.
void leave_end_record(const std::filesystem::path& data_dir, const std::string& id,
                      const std::string& status);
// Records the job ends left beside the library (done by every new holder of the lock).
void record_left_ends(const LibraryLock& held, const std::filesystem::path& data_dir);

// The ids of the entries that are "queued" or "rendering" now, read without the lock.
std::vector<std::string> pending_library_ids(const std::filesystem::path& data_dir);

// The entries with "transcribed", newest first.
nlohmann::json library_list(const std::filesystem::path& data_dir);
Result<void> library_keep_clip(const std::filesystem::path& data_dir, const std::string& id,
                               std::size_t index);
Result<void> library_remove_clip(const std::filesystem::path& data_dir, const std::string& id,
                                 std::size_t index);
Result<void> library_remove(const std::filesystem::path& data_dir, const std::string& id);

// A path that lies in `folder` (component by component) and has no ".." component.
bool deletable_under(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace trovalex
