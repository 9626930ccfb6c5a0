#include "update/update_fetch.hpp"

#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "core/service_config.hpp"

namespace trovalex {

namespace {

struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  std::uint64_t cap = 0;
  bool over_cap = false;
  const OnChunk* on_chunk = nullptr;
};

size_t receive(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->body.size() + n > t->cap) {
    t->over_cap = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  if (t->on_chunk && *t->on_chunk) {
    curl_off_t length = -1;
    std::optional<std::uint64_t> total;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      total = static_cast<std::uint64_t>(length);
    (*t->on_chunk)(n, total);
  }
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

Result<std::string> fetch_https(const std::string& url, const FetchLimits& limits, const OnChunk& on_chunk) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return make_error("client HTTP indisponible");
  CURL* c = curl.get();
  Transfer transfer;
  transfer.curl = c;
  transfer.cap = limits.max_bytes;
  transfer.on_chunk = &on_chunk;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);  // an error page is no package
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (const auto& ca = service_config().ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, ca->c_str());

  const CURLcode rc = curl_easy_perform(c);
  if (transfer.over_cap || rc == CURLE_FILESIZE_EXCEEDED)
    return make_error("réponse trop grande (plus de " + std::to_string(limits.max_bytes) + " octets)");
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_HTTP_RETURNED_ERROR || (rc == CURLE_OK && (status < 200 || status > 299)))
    return make_error("le serveur a répondu " + std::to_string(status));
  if (rc != CURLE_OK) return make_error(std::string("transfert interrompu : ") + curl_easy_strerror(rc));
  return std::move(transfer.body);
}

}  // namespace trovalex
