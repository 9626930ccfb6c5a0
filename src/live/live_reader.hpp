// The live clipper's output: one JSON value per line, each handed to the page as "live:message", the
// ready signal for the waiting start, and the error and statistics reports that its messages call for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "core/child_process.hpp"
#include "report/error_report.hpp"

namespace trovalex {

class Host;

using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// Said once by the reader: true when the clipper said it is ready, false when its output ended first.
class LiveReadySignal {
 public:
  void give(bool ready);
  // Waits until the signal is given or the monotonic time `now()` reaches `deadline`; none on time-out.
  // The clock is read again at least every 100 ms, so a clock that jumps ends the wait. So is `ended`, when
  // given: once it is true without a signal, the wait ends with false, as when the output ends first.
  std::optional<bool> wait_until(const MonotonicNow& now, std::chrono::steady_clock::time_point deadline,
                                 const std::function<bool()>& ended = {});

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> value_;
};

inline constexpr std::size_t kLiveBatchLines = 16;
inline constexpr std::size_t kLiveWaitingMax = 1024;

// What the clipper said that the page has not been given yet, handed over one batch of at most
// kLiveBatchLines at a time, the next only once the page has run the last: a clipper that prints faster than
// the page can follow never leaves the page more than one batch behind, so its commands and its beat to the
// watchdog still come in between. A progress message (a channel's counters, a clip in the making) takes the
// place of a waiting one about the same thing, which it makes stale: the only lines ever left out, counted.
// Anything else waits for room, which holds back the reader and, through its full pipe, the clipper.
class LiveOutbox : public std::enable_shared_from_this<LiveOutbox> {
 public:
  explicit LiveOutbox(Host& host) : host_(host) {}
  // Reader thread; may wait for room, unless `stop` turns: the message is then left out.
  void push(nlohmann::json message, const std::stop_token& stop = {});
  // The progress messages left out since the last call.
  std::uint64_t take_dropped();
  bool has_dropped();

 private:
  void deliver();  // main thread

  Host& host_;
  std::mutex mutex_;
  std::condition_variable_any room_;
  std::deque<nlohmann::json> waiting_;
  std::uint64_t first_ = 0;                        // the number of waiting_.front() among all messages pushed
  std::map<std::string, std::uint64_t> progress_;  // a waiting progress message's key → its number
  bool in_flight_ = false;
  std::uint64_t dropped_ = 0;
};

// What the reader of one clipper needs: where to send events, where reports go, the throttle of its
// problem reports and the clock it counts with. A new context is made at every start.
struct LiveReaderContext {
  Host* host = nullptr;
  std::filesystem::path data_dir;
  MonotonicNow now = [] { return std::chrono::steady_clock::now(); };
  // How reports leave (the report writer and the statistics sender by default).
  std::function<void(const ErrorReport&)> file_report;
  std::function<void(const std::string& job_id, const nlohmann::json& stats)> send_stats;

  std::mutex throttle_lock;
  std::map<std::string, std::chrono::steady_clock::time_point> last_reported;

  // Made with the first message for the page.
  std::shared_ptr<LiveOutbox> outbox;
  // The reader's stop: a message waiting for room in the outbox is then given up.
  std::stop_token stop;
};

// A context with the real report writer and statistics sender for `data_dir`.
std::shared_ptr<LiveReaderContext> make_live_reader_context(Host& host,
                                                            const std::filesystem::path& data_dir);

inline constexpr std::chrono::seconds kLiveReportThrottle{1800};
inline constexpr std::size_t kLiveMaxLineBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kLiveLogTailChars = 4000;

// The last 4000 characters of logs/live.log (only its last 16 KiB are read, invalid UTF-8 decoded lossily);
// empty when it cannot be read.
std::string live_log_tail(const std::filesystem::path& data_dir);

// A line of the live log: "[seconds since 1970] text\n".
std::string live_log_line(const std::string& text);

// Files the reports one message calls for, then hands it to the page unchanged.
void handle_live_message(LiveReaderContext& context, const nlohmann::json& message);

// Reads the clipper's output to its end (the body of the reader thread): lines over 4 MiB are dropped,
// invalid UTF-8 is decoded lossily, lines that are not JSON are dropped; the first {"type":"ready"} gives the
// ready signal. At the end, {"type":"exit"} after ready, else the signal false. The progress lines the page
// was not given (see LiveOutbox) are counted in the live log. A stop ends the reading as the output's end
// does, without waiting for it.
void read_live_output(UniqueFd out, std::shared_ptr<LiveReaderContext> context,
                      std::shared_ptr<LiveReadySignal> ready, const std::stop_token& stop = {});

// The report of a live failure seen by the page (`live_report`).
ErrorReport live_page_report(const std::string& code, const std::optional<std::string>& detail,
                             const std::optional<std::string>& step, const std::filesystem::path& data_dir);

}  // namespace trovalex
