#include "program/startup.hpp"

#include <chrono>
#include <cstdio>

#include "clips/child_env.hpp"
#include "clips/job_runner.hpp"
#include "clips/library.hpp"
#include "core/blocking_pool.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/runtime_paths.hpp"
#include "report/error_report.hpp"

namespace trovalex {

namespace {

// Each job the last exit cut short: what its pipeline left at its temporary names goes, as after any job,
// and one report is filed.
void report_interrupted(const std::filesystem::path& data_dir, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (is_valid_id(id)) remove_partial_files(projects_dir(data_dir) / id, -1);
    write_report(data_dir, ErrorReport{"job_interrupted", "startup",
                                       "le clip a été arrêté par la fermeture de l'app", std::nullopt, id});
  }
}

// Waits on the background pool for the writer to finish (a minute at most), then repairs only the entries
// that were pending at start: a job started in the meantime keeps its own.
void repair_when_free(const std::filesystem::path& data_dir, std::vector<std::string> pending) {
  background_pool().submit([data_dir, pending = std::move(pending)] {
    std::vector<std::string> ids;
    for (const auto& id : pending) {
      auto changed = update_library_status(data_dir, id, "cancelled", std::chrono::minutes(1));
      if (!changed) {
        std::fprintf(stderr, "[app] bibliothèque non réparée : %s\n", changed.message().c_str());
        break;
      }
      for (auto& one : *changed)
        ids.push_back(std::move(one));
    }
    report_interrupted(data_dir, ids);
  });
}

}  // namespace

void repair_interrupted_jobs(const std::filesystem::path& data_dir) {
  std::vector<std::string> ids;
  {
    // The lock is free unless another process is writing the library this very moment (a holder that
    // the last exit killed released it as it died).
    auto lock = LibraryLock::acquire(data_dir, std::chrono::milliseconds(0));
    if (!lock) {
      if (lock.message() == kLibraryBusy) repair_when_free(data_dir, pending_library_ids(data_dir));
      return;
    }
    auto changed = update_library_status(*lock, data_dir, std::nullopt, "cancelled");
    // A lock lost while the library was repaired (its file's name replaced): the repair waits for the lock
    // away from the main thread.
    if (!changed && !lock->still_held()) {
      repair_when_free(data_dir, pending_library_ids(data_dir));
      return;
    }
    if (!changed) {
      std::fprintf(stderr, "[app] bibliothèque non réparée : %s\n", changed.message().c_str());
      return;
    }
    ids = std::move(changed).value();
  }
  report_interrupted(data_dir, ids);
}

std::shared_ptr<AppState> setup_app_state(const std::filesystem::path& data_dir,
                                          const std::optional<std::filesystem::path>& resource_dir) {
  std::error_code ec;
  std::filesystem::create_directories(projects_dir(data_dir), ec);
  repair_interrupted_jobs(data_dir);
  auto state = std::make_shared<AppState>(resolve_runtime_paths(data_dir, resource_dir));
  process_flags().renderer_started_at = unix_now_secs();
  return state;
}

}  // namespace trovalex
