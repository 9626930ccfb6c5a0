#include "publish/upload_request.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "net/curl_handle.hpp"
#include "net/transfer_body.hpp"

namespace trovalex {

namespace {

// A final answer is a small JSON resource; a body past this is not one, and is not kept in memory.
constexpr std::size_t kAnswerBodyLimit = 1 << 20;

bool starts_with_name(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// Keeps the Range header of the last answer (an interim answer's headers are dropped with it).
size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<UploadAnswer*>(user);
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

}  // namespace

UploadConnection::UploadConnection() : curl_(new_curl_handle().release()) {}

UploadConnection::~UploadConnection() {
  CurlEasyDeleter{}(static_cast<CURL*>(curl_));
}

UploadAnswer UploadConnection::put(const UploadRequest& request) {
  UploadAnswer answer;
  CURL* c = static_cast<CURL*>(curl_);
  if (!c) {
    answer.transport_error = kNoHttpClient;
    return answer;
  }
  // Each request sets every option afresh; the reset keeps the open connection and TLS session.
  curl_easy_reset(c);
  apply_https_settings(c, request.url);
  BodySource body = BodySource::of_file(request.body.fd, request.body.offset, request.body.length);
  TextSink kept{&answer.body, kAnswerBodyLimit};
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, curl_milliseconds(request.timeout));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  set_upload_body(c, body);
  // Only a final answer that the caller reads needs its body.
  if (request.keep_answer_body) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_to_text);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &kept);
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);

  CurlHeaders headers;
  for (const auto& [name, value] : request.headers)
    headers.add(name, value);
  headers.add("Expect:");  // the body goes at once, without a 100-continue round trip
  headers.add("Accept:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(c);
  // The list must outlive the request only: the next one sets its own.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (body.read_error)
    answer.read_error = std::string("lecture du clip impossible : ") +
                        (*body.read_error != 0 ? std::strerror(*body.read_error) : "fin du fichier atteinte");
  if (rc != CURLE_OK) {
    if (!answer.read_error) answer.transport_error = curl_easy_strerror(rc);
    answer.body.clear();
    answer.range.reset();
    return answer;
  }
  answer.status = response_status(c);
  return answer;
}

}  // namespace trovalex
