#include "update/update_fetch.hpp"

#include <algorithm>

#include "net/curl_handle.hpp"
#include "net/transfer_body.hpp"

namespace trovalex {

namespace {

struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  TextSink sink;  // into body, up to the cap
  const OnChunk* on_chunk = nullptr;
  const FetchLimits* limits = nullptr;
  std::chrono::steady_clock::time_point start;
  bool past_deadline = false;
};

std::optional<std::uint64_t> announced_length(CURL* curl) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    return static_cast<std::uint64_t>(length);
  return std::nullopt;
}

// Called by libcurl as data comes and at least once a second while none does: the deadline is judged here
// because it depends on the length the server announces once the transfer has begun.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() - t->start <= fetch_deadline(*t->limits, announced_length(t->curl)))
    return 0;
  t->past_deadline = true;
  return 1;  // ends the transfer
}

size_t receive(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (write_to_text(data, size, count, &t->sink) != n) return 0;  // over the cap: ends the transfer
  if (t->on_chunk && *t->on_chunk) (*t->on_chunk)(n, announced_length(t->curl));
  return n;
}

}  // namespace

std::chrono::milliseconds fetch_deadline(const FetchLimits& limits, std::optional<std::uint64_t> announced) {
  const std::uint64_t expected = announced.value_or(limits.max_bytes);
  const std::uint64_t rate = std::max<std::uint64_t>(limits.deadline_bytes_per_second, 1);
  const auto sized = std::chrono::milliseconds(expected / rate * 1000 + expected % rate * 1000 / rate);
  return std::max(limits.deadline_floor, sized);
}

FetchLimits manifest_fetch_limits() {
  FetchLimits limits;
  limits.max_bytes = kManifestMaxBytes;
  limits.deadline_floor = std::chrono::seconds(30);
  return limits;
}

FetchLimits package_fetch_limits() {
  FetchLimits limits;
  limits.max_bytes = kPackageMaxBytes;
  return limits;
}

Result<std::string> fetch_https(const std::string& url, const FetchLimits& limits, const OnChunk& on_chunk) {
  const CurlEasy curl = https_handle(url);
  if (!curl) return make_error(kNoHttpClient);
  CURL* c = curl.get();
  Transfer transfer;
  transfer.curl = c;
  transfer.sink = TextSink{&transfer.body, static_cast<std::size_t>(limits.max_bytes)};
  transfer.on_chunk = &on_chunk;
  transfer.limits = &limits;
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
  // The longest the deadline can be (no length announced) bounds the phases before any progress call.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(fetch_deadline(limits, std::nullopt).count()));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

  transfer.start = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(c);
  if (transfer.past_deadline)
    return make_error(std::string("transfert interrompu : ") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  if (transfer.sink.over_limit || rc == CURLE_FILESIZE_EXCEEDED)
    return make_error("réponse trop grande (plus de " + std::to_string(limits.max_bytes) + " octets)");
  const int status = response_status(c);
  if (rc == CURLE_HTTP_RETURNED_ERROR || (rc == CURLE_OK && (status < 200 || status > 299)))
    return make_error("le serveur a répondu " + std::to_string(status));
  if (rc != CURLE_OK) return make_error(std::string("transfert interrompu : ") + curl_easy_strerror(rc));
  return std::move(transfer.body);
}

}  // namespace trovalex
