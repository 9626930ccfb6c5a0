#include "publish/upload_request.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include <curl/curl.h>
#include <unistd.h>

#include "core/service_config.hpp"

namespace trovalex {

namespace {

// A final answer is a small JSON resource; a body past this is not one, and is not kept in memory.
constexpr std::size_t kAnswerBodyLimit = 1 << 20;
// Larger reads than curl's default 64 KiB: a clip goes at the link's pace, not the callback's.
constexpr long kUploadBufferBytes = 2L * 1024 * 1024;

struct Transfer {
  const UploadRequest* request = nullptr;
  std::uint64_t sent = 0;
  UploadAnswer* answer = nullptr;
};

size_t send_body(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const FileSpan& span = transfer->request->body;
  const std::uint64_t left = span.length - transfer->sent;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  if (want == 0) return 0;
  for (;;) {
    const ssize_t n = ::pread(span.fd, buffer, want, static_cast<off_t>(span.offset + transfer->sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      transfer->answer->read_error = std::string("lecture du clip impossible : ") +
                                     (n < 0 ? std::strerror(errno) : "fin du fichier atteinte");
      return CURL_READFUNC_ABORT;
    }
    transfer->sent += static_cast<std::uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

// curl sends a body again from its start when a kept connection turns out closed, or after an interim answer.
int rewind_body(void* user, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > transfer->request->body.length)
    return CURL_SEEKFUNC_CANTSEEK;
  transfer->sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->request->keep_answer_body) return size * count;
  std::string& body = transfer->answer->body;
  if (body.size() + size * count > kAnswerBodyLimit) return 0;  // ends the request as a failed one
  body.append(data, size * count);
  return size * count;
}

bool starts_with_name(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// Keeps the Range header of the last answer (an interim answer's headers are dropped with it).
size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Transfer*>(user)->answer;
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    answer->range.reset();
  } else if (starts_with_name(line, "range")) {
    std::string_view value = line.substr(6);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
      value.remove_suffix(1);
    answer->range = std::string(value);
  }
  return size * count;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

UploadConnection::UploadConnection() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
}

UploadConnection::~UploadConnection() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

UploadAnswer UploadConnection::put(const UploadRequest& request) {
  UploadAnswer answer;
  CURL* c = static_cast<CURL*>(curl_);
  if (!c) {
    answer.transport_error = "client HTTP indisponible";
    return answer;
  }
  // Each request sets every option afresh; the reset keeps the open connection and TLS session.
  curl_easy_reset(c);
  Transfer transfer{&request, 0, &answer};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(request.timeout.count(), 1)));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.length));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, send_body);
  curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, rewind_body);
  curl_easy_setopt(c, CURLOPT_SEEKDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  if (const auto& ca = service_config().ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, ca->c_str());

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  const auto add_header = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto& [name, value] : request.headers)
    add_header(name + ": " + value);
  add_header("Expect:");  // the body goes at once, without a 100-continue round trip
  add_header("Accept:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(c);
  // The list must outlive the request only: the next one sets its own.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (rc != CURLE_OK) {
    if (!answer.read_error) answer.transport_error = curl_easy_strerror(rc);
    answer.body.clear();
    answer.range.reset();
    return answer;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<int>(status);
  return answer;
}

}  // namespace trovalex
