/*
 * Hands an address to the host and, when that fails, tells the registered callback, then the page,
 * then the caller.
 */
#include "session/opener.hpp"

#include <mutex>

namespace trovalex {

namespace {

std::mutex& report_lock() {
  static std::mutex lock;
  return lock;
}

BrowserFailureReport& failure_report() {
  static BrowserFailureReport report;
  return report;
}

}  // namespace

void set_browser_failure_report(BrowserFailureReport report) {
  std::lock_guard lock(report_lock());
  failure_report() = std::move(report);
}

Result<void> open_in_browser(Host& host, const std::string& url, const std::string& source) {
  auto opened = host.open_uri(url);
  if (opened) return {};
  const std::string text = "opener: " + opened.message();
  // The callback is copied under the lock and called after its release, so it may itself call
  // set_browser_failure_report without a deadlock.
  BrowserFailureReport report;
  {
    std::lock_guard lock(report_lock());
    report = failure_report();
  }
  if (report) report(source, text);
  host.emit("browser:failed", nlohmann::json{{"url", url}, {"step", source}});
  return make_error(text);
}

}  // namespace trovalex
