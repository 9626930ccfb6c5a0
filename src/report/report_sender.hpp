// Sending reports to the service. A report that cannot be delivered now but may be later is kept in the
// pending folder and offered again at the next start. Every attempt leaves a line in the send log.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trovalex {

struct PostOutcome {
  bool ok = false;
  bool retry = false;  // worth trying again later
  std::string text;    // "HTTP 503", "réseau : …", "pas de session"
};

PostOutcome post_report(const nlohmann::json& body);

// Sends one fresh report now; logs the outcome and keeps it pending when it may pass later.
void send_report_now(const std::filesystem::path& data_dir, const nlohmann::json& report);
// The same on the background pool.
void send_report_in_background(const std::filesystem::path& data_dir, nlohmann::json report);
// Waits until no report is being sent on such a thread, at most `limit`; false when some still are.
bool wait_for_background_reports(std::chrono::milliseconds limit);

struct PendingClock {
  std::function<std::filesystem::file_time_type()> now = [] {
    return std::filesystem::file_time_type::clock::now();
  };
  std::function<void(std::chrono::seconds)> sleep;
};
// Offers the reports kept from earlier runs, 20 s after start, oldest first; stops at the first one that
// must wait again. Reports older than seven days are dropped unsent.
void send_pending_reports(const std::filesystem::path& data_dir, const PendingClock& clock);

std::filesystem::path pending_reports_dir(const std::filesystem::path& data_dir);
std::vector<std::filesystem::path> list_pending_reports(const std::filesystem::path& folder);

// Appends "[seconds] text\n" to the send log, starting it afresh once it passes 262144 bytes.
void append_send_log(const std::filesystem::path& data_dir, const std::string& text);
// One log line as one write.
bool write_log_line(std::FILE* file, std::uint64_t seconds, const std::string& text);

}  // namespace trovalex
