// Following a clip job: its output lines become "job:message" events, its error lines are forwarded and
// the last 40 kept; when it ends, the library is repaired, a statistics or failure report is filed and
// {"type": "exit", "code"} closes the job for the page.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// Removes the partial files a pipeline ended by force left in a project folder.
void remove_partial_files(const std::filesystem::path& project_dir);

// Starts the error-line thread and the runner of a started pipeline child, which goes into the job slot.
void start_job_threads(Host& host, AppState& state, const std::string& project_id, ChildProcess child);

}  // namespace trovalex
