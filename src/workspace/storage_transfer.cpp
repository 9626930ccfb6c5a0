#include "workspace/storage_transfer.hpp"

#include <cerrno>

#include <unistd.h>

#include "net/curl_handle.hpp"
#include "net/transfer_body.hpp"

namespace trovalex {

namespace {

struct Sink {
  int fd = -1;
  bool write_failed = false;
};

size_t write_fd(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t total = size * count;
  std::size_t done = 0;
  while (done < total) {
    const ssize_t n = ::write(sink->fd, data + done, total - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink->write_failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  return total;
}

CurlEasy plain_client(const std::string& url, TransferTimeouts timeouts) {
  CurlEasy curl = https_handle(url);
  if (!curl) return curl;
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, curl_milliseconds(timeouts.connect));
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  return curl;
}

TransferOutcome finish(CURL* c, CURLcode rc) {
  TransferOutcome outcome;
  outcome.status = response_status(c);
  if (rc != CURLE_OK) outcome.transport_error = curl_easy_strerror(rc);
  return outcome;
}

TransferOutcome put_source(const std::string& url, const std::string& content_type, BodySource source,
                           TransferTimeouts timeouts) {
  auto curl = plain_client(url, timeouts);
  if (!curl) return TransferOutcome{kNoHttpClient, 0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, curl_milliseconds(timeouts.pace.deadline_for(source.length)));
  set_upload_body(c, source);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
  CurlHeaders headers;
  headers.add("Content-Type", content_type);
  headers.add("Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  TransferOutcome outcome = finish(c, curl_easy_perform(c));
  if (source.read_error) {
    outcome.read_failed = true;
    outcome.transport_error = "lecture impossible";
  }
  return outcome;
}

// The download's deadline, checked while it runs: sized from the length once the answer announces one.
struct DownloadClock {
  std::chrono::steady_clock::time_point start;
  TransferPace pace;
};

int check_deadline(void* user, curl_off_t download_total, curl_off_t, curl_off_t, curl_off_t) {
  const auto* clock = static_cast<DownloadClock*>(user);
  const std::uint64_t length = download_total > 0 ? static_cast<std::uint64_t>(download_total) : 0;
  return std::chrono::steady_clock::now() - clock->start > clock->pace.deadline_for(length) ? 1 : 0;
}

}  // namespace

TransferOutcome storage_put(const std::string& url, const std::string& content_type, std::string_view body,
                            TransferTimeouts timeouts) {
  return put_source(url, content_type, BodySource::of_bytes(body), timeouts);
}

TransferOutcome storage_put_file(const std::string& url, const std::string& content_type, int fd,
                                 std::uint64_t length, TransferTimeouts timeouts) {
  return put_source(url, content_type, BodySource::of_file(fd, 0, length), timeouts);
}

TransferOutcome storage_download(const std::string& url, int fd, TransferTimeouts timeouts) {
  auto curl = plain_client(url, timeouts);
  if (!curl) return TransferOutcome{kNoHttpClient, 0};
  CURL* c = curl.get();
  Sink sink{fd, false};
  DownloadClock clock{std::chrono::steady_clock::now(), timeouts.pace};
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_deadline);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &clock);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_fd);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(c);
  TransferOutcome outcome = finish(c, rc);
  if (rc == CURLE_HTTP_RETURNED_ERROR) outcome.transport_error.reset();  // the status says it
  if (sink.write_failed) outcome.transport_error = "écriture impossible";
  return outcome;
}

}  // namespace trovalex
