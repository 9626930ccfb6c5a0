#include "publish/upload_request.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "core/service_config.hpp"

namespace trovalex {

namespace {

struct Transfer {
  std::string_view to_send;
  UploadAnswer* answer;
};

size_t send_body(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = std::min(size * count, transfer->to_send.size());
  if (n == 0) return 0;  // an empty body may have no bytes to point at
  std::memcpy(buffer, transfer->to_send.data(), n);
  transfer->to_send.remove_prefix(n);
  return n;
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->answer->body.append(data, size * count);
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

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

UploadAnswer put_upload(const UploadRequest& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  UploadAnswer answer;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    answer.transport_error = "client HTTP indisponible";
    return answer;
  }
  CURL* c = curl.get();
  Transfer transfer{request.body, &answer};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, send_body);
  curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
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
  if (rc != CURLE_OK) {
    answer.transport_error = curl_easy_strerror(rc);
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
