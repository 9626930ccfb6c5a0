// The live clipper process: starting it once the user is signed in (its log, its environment, the wait
// until it says it is ready), writing the page's commands to its input, and stopping it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "live/live_reader.hpp"

namespace trovalex {

class Host;

inline constexpr std::uintmax_t kLiveLogRotateBytes = 524288;
inline constexpr std::size_t kLiveCommandMaxBytes = 65536;
inline constexpr std::chrono::seconds kLiveReadyLimit{90};

// The start's clock (tests move it on); the limit of the wait for readiness.
struct LiveStartOptions {
  MonotonicNow now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::seconds ready_limit = kLiveReadyLimit;
};

// The live log of one start: logs/live.log, moved to live.old.log first when larger than 524288 bytes.
// Lines are "[seconds since 1970] text"; nothing is written when the file could not be opened.
class LiveLog {
 public:
  explicit LiveLog(const std::filesystem::path& data_dir);
  void line(const std::string& text);
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// live_start: resolves null once the clipper is ready (or already running for the signed-in account).
Result<nlohmann::json> start_live_process(Host& host, AppState& state,
                                          const LiveStartOptions& options = LiveStartOptions());

// live_send: writes one command line to the clipper's input.
Result<nlohmann::json> send_live_command(AppState& state, const nlohmann::json& command);

// Takes the clipper out of its slot, writes the stop line when that cannot block, kills its whole process
// group and reaps it. A start in progress is told, and its child killed. Never waits on a write.
void stop_live(const AppState& state);

}  // namespace trovalex
