/*
 * Posts reports to the service and keeps those that may pass later as JSON files. When
 * send_report_now gets a retry outcome, the report joins the pending folder; send_pending_reports
 * later offers it again and deletes it once it is accepted, refused, unreadable or too old. File
 * names are millisecond times, so sorting by path puts the oldest first, which pruning and
 * resending rely on. A counter under a mutex lets wait_for_background_reports wait for the pool.
 */
#include "report/report_sender.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/blocking_pool.hpp"
#include "core/clock.hpp"
#include "core/json_read.hpp"
#include "core/service_config.hpp"
#include "report/error_report.hpp"
#include "session/http_client.hpp"
#include "session/service_api.hpp"
#include "session/session_store.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

constexpr std::uintmax_t kSendLogLimit = 262144;
constexpr std::size_t kKeptPending = 10;
constexpr std::chrono::seconds kPendingAge{604800};
constexpr std::chrono::seconds kStartDelay{20};

// The reports being sent on threads of their own.
struct InFlight {
  std::mutex mutex;
  std::condition_variable none;
  std::size_t count = 0;
};

// Never destroyed: a sending thread may end after the exit handlers have run.
InFlight& in_flight() {
  static auto* state = new InFlight;
  return *state;
}

void sent_one() {
  auto& state = in_flight();
  // The count changes under the lock, so a waiter cannot miss it between its test and its sleep.
  std::lock_guard lock(state.mutex);
  if (--state.count == 0) state.none.notify_all();
}

std::string label_of(const json& report) {
  if (report.is_object()) {
    auto it = report.find("code");
    if (it != report.end() && it->is_string()) return it->get<std::string>();
  }
  return "unknown";
}

}  // namespace

PostOutcome post_report(const json& body) {
  const auto token = read_session_token();
  // Without a token nothing is sent, yet the report stays worth keeping: a later session can
  // deliver it.
  if (!token) return {false, true, "pas de session"};
  HttpRequest request;
  request.method = "POST";
  request.url = get_service_base_url() + "/api/desktop/v1/rapport";
  request.headers = service_headers(*token, std::nullopt);
  request.headers.emplace_back("Content-Type", "application/json");
  // Invalid UTF-8 in a text becomes a replacement character; with the default handler dump would
  // throw.
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  const HttpResponse response = perform_http(request, service_limits(std::chrono::seconds(30)));
  if (response.transport_error) return {false, true, "réseau : " + *response.transport_error};
  if (response.status < 400) return {true, false, {}};
  const int s = response.status;
  // 401 and 403 depend on the session, 408, 429 and 5xx on the moment, so the same body may pass
  // later. Another status from 400 up, such as 400 or 422, is taken as a final refusal.
  const bool retry = s == 401 || s == 403 || s == 408 || s == 429 || s >= 500;
  return {false, retry, "HTTP " + std::to_string(s)};
}

std::filesystem::path pending_reports_dir(const std::filesystem::path& data_dir) {
  return data_dir / "logs" / "pending";
}

std::vector<std::filesystem::path> list_pending_reports(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".json") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool write_log_line(std::FILE* file, std::uint64_t seconds, const std::string& text) {
  const std::string line = "[" + std::to_string(seconds) + "] " + text + "\n";
  return std::fwrite(line.data(), 1, line.size(), file) == line.size() && std::fflush(file) == 0;
}

void append_send_log(const std::filesystem::path& data_dir, const std::string& text) {
  const auto logs = data_dir / "logs";
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  const auto file = logs / "rapport-envoi.log";
  // A missing log sets ec and is left alone. The test comes before the new line is written, so
  // that line can take the file past the limit.
  if (auto size = std::filesystem::file_size(file, ec); !ec && size > kSendLogLimit) {
    std::filesystem::remove(file, ec);
  }
  // Opened without waiting: a named pipe there would otherwise hold the sender. A link there gives way to a
  // fresh log.
  auto opened = open_for_appending(file);
  if (!opened) return;
  std::FILE* out = ::fdopen(opened->get(), "a");
  if (out == nullptr) return;
  // From here fclose closes the descriptor; without the release it would be closed twice. When
  // fdopen fails, `opened` still owns it.
  opened->release();
  (void)write_log_line(out, unix_now_secs(), text);
  std::fclose(out);
}

void send_report_now(const std::filesystem::path& data_dir, const json& report) {
  const std::string label = label_of(report);
  const PostOutcome outcome = post_report(report);
  if (outcome.ok) {
    append_send_log(data_dir, label + " : envoyé");
    return;
  }
  append_send_log(data_dir, label + " : non envoyé (" + outcome.text + ")");
  if (!outcome.retry) return;
  const auto folder = pending_reports_dir(data_dir);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return;
  (void)write_file_atomic(folder / (std::to_string(unix_now_millis()) + ".json"),
                          report.dump(-1, ' ', false, json::error_handler_t::replace));
  // The new file is already in the list: with 11 entries only index 0, the oldest, is removed.
  auto pending = list_pending_reports(folder);
  for (std::size_t i = 0; i + kKeptPending < pending.size(); ++i)
    std::filesystem::remove(pending[i], ec);
}

void send_report_in_background(const std::filesystem::path& data_dir, json report) {
  {
    auto& state = in_flight();
    std::lock_guard lock(state.mutex);
    // Counted before the submit, so a wait begun right after this call sees the report. If the
    // submit throws, the count is taken back and the exception goes on to the caller.
    ++state.count;
  }
  try {
    background_pool().submit([data_dir, report = std::move(report)] {
      send_report_now(data_dir, report);
      sent_one();
    });
  } catch (...) {
    sent_one();
    throw;
  }
}

bool wait_for_background_reports(std::chrono::milliseconds limit) {
  auto& state = in_flight();
  std::unique_lock lock(state.mutex);
  return state.none.wait_for(lock, limit, [&] { return state.count == 0; });
}

void send_pending_reports(const std::filesystem::path& data_dir, const PendingClock& clock) {
  const auto folder = pending_reports_dir(data_dir);
  // With nothing pending the start delay is skipped. The folder is listed again after the delay,
  // since its content may have changed meanwhile.
  if (list_pending_reports(folder).empty()) return;
  if (clock.sleep) clock.sleep(kStartDelay);
  const auto noted = clock.now();
  std::error_code ec;
  for (const auto& file : list_pending_reports(folder)) {
    bool expired = false;
    // A file time that cannot be read or lies in the future counts as not expired. Whole seconds
    // are compared: an age of 604800.9 s floors to 604800 and is still offered, 604801 s is not.
    if (auto modified = std::filesystem::last_write_time(file, ec); !ec && noted >= modified) {
      expired = std::chrono::floor<std::chrono::seconds>(noted - modified) > kPendingAge;
    }
    // A report is a few kilobytes; anything far larger goes like an unreadable one.
    auto text = read_file(file, 16 * 1024 * 1024);
    if (!text) {
      std::filesystem::remove(file, ec);
      continue;
    }
    const auto parsed = parse_json(*text);
    if (!parsed || expired) {
      std::filesystem::remove(file, ec);
      continue;
    }
    const json& report = *parsed;
    const std::string label = label_of(report);
    const PostOutcome outcome = post_report(report);
    if (outcome.ok) {
      append_send_log(data_dir, label + " : envoyé (en attente)");
      std::filesystem::remove(file, ec);
    } else if (!outcome.retry) {
      append_send_log(data_dir, label + " : refusé (" + outcome.text + ")");
      std::filesystem::remove(file, ec);
    } else {
      append_send_log(data_dir, label + " : toujours non envoyé (" + outcome.text + ")");
      // The file stays and later ones are not tried: a missing session or network would block them
      // too.
      return;
    }
  }
}

}  // namespace trovalex
