// Blocking HTTPS requests through libcurl: certificates checked, proxies taken from the environment, one
// total time-out per request, request headers sent in the order given.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trovalex {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30000};
};

struct HttpResponse {
  // Set when no response came (name resolution, connection, TLS, time-out, broken transfer): a short name
  // of what failed.
  std::optional<std::string> transport_error;
  int status = 0;
  std::string body;
};

// Performs one request. Uses the process's service settings for the extra trust anchor (test build).
HttpResponse perform_http(const HttpRequest& request);

}  // namespace trovalex
