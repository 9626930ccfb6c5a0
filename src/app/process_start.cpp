/*
 * Holds three start-up helpers that do not depend on each other: a pattern check of the
 * compiled-in version, a call run on a thread with a chosen stack size, and a lookup of the
 * executable's folder through /proc. The first two report failure as an error result, the last as
 * an empty optional.
 */
#include "app/process_start.hpp"

#include <regex>
#include <string>

#include <pthread.h>

#include "app_config.hpp"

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
  // The thread reads and writes `job`, which lives on this function's stack. The join must
  // therefore come before the return, and it also makes the result written by the thread visible
  // here.
  pthread_join(thread, nullptr);
  return job.result;
}

std::optional<std::filesystem::path> executable_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace trovalex
