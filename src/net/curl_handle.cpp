#include "net/curl_handle.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>

#include "core/service_config.hpp"

namespace trovalex {

CurlEasy new_curl_handle() {
  // curl_global_init is not thread-safe in every libcurl the program may meet: the first caller does it
  // alone.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return CurlEasy(curl_easy_init());
}

void apply_https_settings(CURL* curl, const std::string& url) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Transfers run on worker threads: a signal for a name-resolution time-out would hit any of them.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // libcurl's defaults, stated so that no handle of the program can be without them.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const auto& ca = service_config().ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, ca->c_str());
}

CurlEasy https_handle(const std::string& url) {
  CurlEasy curl = new_curl_handle();
  if (curl) apply_https_settings(curl.get(), url);
  return curl;
}

void CurlHeaders::add(const std::string& line) {
  // On a failed append the list is left as it was, and still owned here.
  if (curl_slist* grown = curl_slist_append(list_.get(), line.c_str())) {
    (void)list_.release();
    list_.reset(grown);
  }
}

long curl_milliseconds(std::chrono::milliseconds value) {
  return static_cast<long>(std::clamp<std::int64_t>(value.count(), 1, std::numeric_limits<long>::max()));
}

int response_status(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

}  // namespace trovalex
