// One PUT of bytes to a platform's upload address: https only, no redirect followed, none of the service's
// headers, a fresh client and connection for each request, one time-out for the whole request.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trovalex {

struct UploadRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string_view body;                                     // may be empty: Content-Length 0
  std::chrono::milliseconds timeout{300000};
};

struct UploadAnswer {
  // Set when no whole answer came (connection, name resolution, TLS, time-out, a cut transfer).
  std::optional<std::string> transport_error;
  int status = 0;
  std::string body;
  std::optional<std::string> range;  // the answer's Range header
};

UploadAnswer put_upload(const UploadRequest& request);

}  // namespace trovalex
