// Following a clip job: its output lines become "job:message" events, its error lines are forwarded and
// the last 40 kept; when it ends, the library is repaired, a statistics or failure report is filed and
// {"type": "exit", "code"} closes the job for the page.
#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "core/app_state.hpp"
#include "host/host.hpp"

namespace trovalex {

// The last error lines of one job, shared by its two threads.
class StderrTail {
 public:
  static constexpr std::size_t kLines = 40;
  void push(std::string line);
  // The last `n` lines, oldest first.
  std::vector<std::string> last(std::size_t n) const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// What the runner keeps of a job's events.
struct JobRunState {
  struct Failure {
    std::string code, stage;
    std::optional<std::string> message;
  };
  std::optional<std::string> stage;
  std::optional<Failure> first_failure;
  std::optional<std::pair<std::string, nlohmann::json>>
      stats;  // status and stats of the last qualifying "done"
  bool done_seen = false;
};

// Turns one output line into the event to send (none for a blank line), updating the run state.
std::optional<nlohmann::json> job_event_for_line(const std::string& line, JobRunState& state,
                                                 const StderrTail& tail);

// Removes what pipeline runs left at their temporary names in a project folder and its media folder: those
// of the run `ended` (the pid of the job that just ended, -1 for none) and of runs no longer alive. A live
// run's (another pid that is a running process) stay.
void remove_partial_files(const std::filesystem::path& project_dir, pid_t ended);

// Starts the error-line thread and the runner of a started pipeline child, which goes into the job slot.
void start_job_threads(Host& host, AppState& state, const std::string& project_id, ChildProcess child);

}  // namespace trovalex
