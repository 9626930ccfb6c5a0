#include "workspace/storage_transfer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <unistd.h>

#include "core/service_config.hpp"

namespace trovalex {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A body from memory (fd < 0) or from a file, read as curl asks for it.
struct Source {
  std::string_view bytes;
  int fd = -1;
  std::uint64_t length = 0;
  std::uint64_t at = 0;
  bool read_failed = false;
};

size_t read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* source = static_cast<Source*>(user);
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * count, source->length - source->at));
  if (n == 0) return 0;
  if (source->fd < 0) {
    source->bytes.copy(buffer, n, static_cast<std::size_t>(source->at));
    source->at += n;
    return n;
  }
  for (;;) {
    const ssize_t got = ::pread(source->fd, buffer, n, static_cast<off_t>(source->at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {  // an error, or the file shorter than announced
      source->read_failed = true;
      return CURL_READFUNC_ABORT;
    }
    source->at += static_cast<std::uint64_t>(got);
    return static_cast<size_t>(got);
  }
}

// curl sends the body again from its start after an interim answer or a kept connection found closed.
int rewind_body(void* user, curl_off_t offset, int origin) {
  auto* source = static_cast<Source*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > source->length)
    return CURL_SEEKFUNC_CANTSEEK;
  source->at = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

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

long as_curl_ms(std::chrono::milliseconds value) {
  return static_cast<long>(std::clamp<std::int64_t>(value.count(), 1, std::numeric_limits<long>::max()));
}

std::unique_ptr<CURL, CurlDeleter> plain_client(const std::string& url, TransferTimeouts timeouts) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return curl;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, as_curl_ms(timeouts.connect));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (const auto& ca = service_config().ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, ca->c_str());
  return curl;
}

TransferOutcome finish(CURL* c, CURLcode rc) {
  TransferOutcome outcome;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  outcome.status = static_cast<int>(status);
  if (rc != CURLE_OK) outcome.transport_error = curl_easy_strerror(rc);
  return outcome;
}

TransferOutcome put_source(const std::string& url, const std::string& content_type, Source source,
                           TransferTimeouts timeouts) {
  auto curl = plain_client(url, timeouts);
  if (!curl) return TransferOutcome{"client HTTP indisponible", 0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, as_curl_ms(timeouts.pace.deadline_for(source.length)));
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_body);
  curl_easy_setopt(c, CURLOPT_READDATA, &source);
  curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, rewind_body);
  curl_easy_setopt(c, CURLOPT_SEEKDATA, &source);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(source.length));
  // Larger reads than the default 64 KiB: large clips go at the loopback's pace (see bench/).
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  const std::string type_line = "Content-Type: " + content_type;
  headers.reset(curl_slist_append(headers.release(), type_line.c_str()));
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  TransferOutcome outcome = finish(c, curl_easy_perform(c));
  if (source.read_failed) {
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
  return put_source(url, content_type, Source{body, -1, body.size()}, timeouts);
}

TransferOutcome storage_put_file(const std::string& url, const std::string& content_type, int fd,
                                 std::uint64_t length, TransferTimeouts timeouts) {
  return put_source(url, content_type, Source{{}, fd, length}, timeouts);
}

TransferOutcome storage_download(const std::string& url, int fd, TransferTimeouts timeouts) {
  auto curl = plain_client(url, timeouts);
  if (!curl) return TransferOutcome{"client HTTP indisponible", 0};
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
