#include "workspace/storage_transfer.hpp"

#include <cerrno>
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

struct Source {
  std::string_view body;
  std::size_t at = 0;
};

size_t read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* source = static_cast<Source*>(user);
  const std::size_t room = size * count;
  const std::size_t left = source->body.size() - source->at;
  const std::size_t n = left < room ? left : room;
  if (n > 0) source->body.copy(buffer, n, source->at);
  source->at += n;
  return n;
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

std::unique_ptr<CURL, CurlDeleter> plain_client(const std::string& url, TransferTimeouts timeouts) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return curl;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count() * 1000));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count() * 1000));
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

}  // namespace

TransferOutcome storage_put(const std::string& url, const std::string& content_type, std::string_view body,
                            TransferTimeouts timeouts) {
  auto curl = plain_client(url, timeouts);
  if (!curl) return TransferOutcome{"client HTTP indisponible", 0};
  CURL* c = curl.get();
  Source source{body, 0};
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_body);
  curl_easy_setopt(c, CURLOPT_READDATA, &source);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Larger reads than the default 64 KiB: large clips go at the loopback's pace (see bench/).
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  const std::string type_line = "Content-Type: " + content_type;
  headers.reset(curl_slist_append(headers.release(), type_line.c_str()));
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  return finish(c, curl_easy_perform(c));
}

TransferOutcome storage_download(const std::string& url, int fd, TransferTimeouts timeouts) {
  auto curl = plain_client(url, timeouts);
  if (!curl) return TransferOutcome{"client HTTP indisponible", 0};
  CURL* c = curl.get();
  Sink sink{fd, false};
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
