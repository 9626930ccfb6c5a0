// Handing an address to the user's browser. A failure is filed as a report and the page is told, so that
// it can show the address to copy.
#pragma once

#include <string>

#include "core/result.hpp"
#include "host/host.hpp"

namespace trovalex {

// Opens `url` with the system's default handler; `source` names the feature ("login.open", ...). On failure
// writes a "browser_failed" report, emits "browser:failed" {url, step} and returns "opener: …".
Result<void> open_in_browser(Host& host, const std::string& url, const std::string& source);

}  // namespace trovalex
