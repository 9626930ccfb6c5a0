// The one way this program makes a libcurl transfer: libcurl set up once for the process, and every handle
// held to https with certificate checks on, the service settings' extra trust anchor (test build) and the
// proxies of the environment (libcurl reads http_proxy, https_proxy and no_proxy itself). Owners for the
// handle and the header list, and the small readings every transfer makes of its handle.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <curl/curl.h>

namespace trovalex {

struct CurlEasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// What a transfer fails with when libcurl cannot make a handle.
inline constexpr const char* kNoHttpClient = "client HTTP indisponible";

// A handle with no option set yet (libcurl's global set-up made first, once for the whole process, whatever
// thread asks first); none when libcurl cannot make one.
CurlEasy new_curl_handle();

// The options every request of the program has, for `url`. A handle kept across requests is reset before
// each one, which drops them: they are applied again then.
void apply_https_settings(CURL* curl, const std::string& url);

// A new handle with the https settings for `url`, or none.
CurlEasy https_handle(const std::string& url);

// Request header lines in sending order. "Name:" with nothing after it removes a header libcurl would add.
class CurlHeaders {
 public:
  void add(const std::string& line);
  void add(const std::string& name, const std::string& value) { add(name + ": " + value); }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, CurlListDeleter> list_;
};

// A time-out as libcurl takes it: whole milliseconds, at least one (0 would be no time-out at all).
long curl_milliseconds(std::chrono::milliseconds value);

// The last answer's status; 0 when none came.
int response_status(CURL* curl);

}  // namespace trovalex
