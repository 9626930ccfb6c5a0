#include "app/startup.hpp"

#include <regex>

#include <pthread.h>

#include "app_config.hpp"
#include "clips/library.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/runtime_paths.hpp"
#include "report/error_report.hpp"

namespace trovalex {

Result<void> build_configuration() {
  static const std::regex semver(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
  const std::string version(config::kVersion);
  if (!std::regex_match(version, semver))
    return make_error("version \"" + version + "\" is not a semantic version");
  return {};
}

Result<void> run_on_big_stack(std::size_t stack_bytes, const std::function<Result<void>()>& fn) {
  struct Job {
    const std::function<Result<void>()>* fn;
    Result<void> result;
  } job{&fn, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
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

std::shared_ptr<AppState> setup_app_state(const std::filesystem::path& data_dir,
                                          const std::optional<std::filesystem::path>& resource_dir) {
  std::error_code ec;
  std::filesystem::create_directories(projects_dir(data_dir), ec);
  // Jobs cut short by the last exit.
  for (const auto& id : update_library_status(data_dir, std::nullopt, "cancelled")) {
    write_report(data_dir, ErrorReport{"job_interrupted", "startup",
                                       "le clip a été arrêté par la fermeture de l'app", std::nullopt, id});
  }
  auto state = std::make_shared<AppState>(resolve_runtime_paths(data_dir, resource_dir));
  process_flags().renderer_started_at = unix_now_secs();
  return state;
}

}  // namespace trovalex
