/*
 * Checks the program's version, runs a function on a thread with a chosen stack size, finds the
 * executable's folder and prepares the application state. Preparing the state first marks jobs
 * left pending by an earlier run as cancelled, then builds the state and stamps the page's start
 * time. When the library lock is busy, that marking moves to a detached thread, so the start goes
 * on without waiting.
 */
#include "app/startup.hpp"

#include <chrono>
#include <regex>
#include <thread>

#include <pthread.h>

#include "app_config.hpp"
#include "clips/library.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/runtime_paths.hpp"
#include "report/error_report.hpp"

namespace trovalex {

Result<void> build_configuration() {
  // A number is 0 or begins with 1 to 9: 1.20.3-rc.1 passes, 1.02.0 does not.
  static const std::regex semver(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
  const std::string version(config::kVersion);
  if (!std::regex_match(version, semver))
    return make_error("version \"" + version + "\" is not a semantic version");
  return {};
}

Result<void> run_on_big_stack(std::size_t stack_bytes, const std::function<Result<void>()>& fn) {
  // Lives on the caller's stack and the new thread writes its result there, so the join must come
  // before the return.
  struct Job {
    const std::function<Result<void>()>* fn = nullptr;
    Result<void> result;
  } job{&fn, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        j->result = (*j->fn)();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return make_error("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return job.result;
}

std::optional<std::filesystem::path> executable_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

namespace {

void report_interrupted(const std::filesystem::path& data_dir, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    write_report(data_dir, ErrorReport{"job_interrupted", "startup",
                                       "le clip a été arrêté par la fermeture de l'app", std::nullopt, id});
  }
}

// Waits on a thread of its own for the writer to finish, then repairs only the entries that were pending at
// start: a job started in the meantime keeps its own.
void repair_when_free(const std::filesystem::path& data_dir, std::vector<std::string> pending) {
  // The thread outlives this call, so it owns copies of the folder and the ids. Without the lock
  // after a minute it gives up and the entries stay pending.
  std::thread([data_dir, pending = std::move(pending)] {
    std::vector<std::string> ids;
    {
      auto lock = LibraryLock::acquire(data_dir, std::chrono::minutes(1));
      if (!lock) return;
      for (const auto& id : pending) {
        for (auto& changed : update_library_status(*lock, data_dir, id, "cancelled"))
          ids.push_back(std::move(changed));
      }
    }
    // Written once the inner block has freed the lock, so that other writers do not wait for the
    // reports.
    report_interrupted(data_dir, ids);
  }).detach();
}

}  // namespace

void repair_interrupted_jobs(const std::filesystem::path& data_dir) {
  std::vector<std::string> ids;
  {
    // The lock is free unless another process is writing the library this very moment (a holder that
    // the last exit killed released it as it died).
    auto lock = LibraryLock::acquire(data_dir, std::chrono::milliseconds(0));
    if (!lock) {
      // Only a busy library gets a second try. The ids are read now, before this start has a state
      // to run jobs with.
      if (lock.message() == kLibraryBusy) repair_when_free(data_dir, pending_library_ids(data_dir));
      return;
    }
    ids = update_library_status(*lock, data_dir, std::nullopt, "cancelled");
  }
  report_interrupted(data_dir, ids);
}

std::shared_ptr<AppState> setup_app_state(const std::filesystem::path& data_dir,
                                          const std::optional<std::filesystem::path>& resource_dir) {
  std::error_code ec;
  std::filesystem::create_directories(projects_dir(data_dir), ec);
  repair_interrupted_jobs(data_dir);
  auto state = std::make_shared<AppState>(resolve_runtime_paths(data_dir, resource_dir));
  // RendererWatchdog::revive does nothing while both page stamps are 0; this one lets silence be
  // counted for a page that never beats.
  process_flags().renderer_started_at = unix_now_secs();
  return state;
}

}  // namespace trovalex
