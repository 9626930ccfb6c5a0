// Handing an address to the user's browser. A failure is filed as a report and the page is told, so that
// it can show the address to copy.
#pragma once

#include <functional>
#include <string>

#include "core/result.hpp"
#include "host/host.hpp"

namespace trovalex {

// Files a failed opening as a "browser_failed" report of `source` with `text`. The error reports stand above
// the session, whose requests they use to send themselves: the program hands this over once at start-up,
// before the first command. Left unset, a failure is only told to the page.
using BrowserFailureReport = std::function<void(const std::string& source, const std::string& text)>;
void set_browser_failure_report(BrowserFailureReport report);

// Opens `url` with the system's default handler; `source` names the feature ("login.open", ...). On failure
// writes a "browser_failed" report, emits "browser:failed" {url, step} and returns "opener: …".
Result<void> open_in_browser(Host& host, const std::string& url, const std::string& source);

}  // namespace trovalex
