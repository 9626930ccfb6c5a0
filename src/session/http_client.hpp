// Blocking HTTPS requests to the service through the program's one transfer: certificates checked, proxies
// taken from the environment, request headers sent in the order given, and every request within the bounds
// its caller states.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/transfer.hpp"
#include "net/transfer_failure.hpp"

namespace trovalex {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::optional<std::string> body;
};

struct HttpResponse {
  // Set when no response came (name resolution, connection, TLS, time-out, broken transfer, an answer past
  // its cap): a short name of what failed.
  std::optional<std::string> transport_error;
  // With `transport_error`: what the request met, and for an answer past its cap or too slow, the words
  // that say so (empty otherwise).
  NoAnswer no_answer = NoAnswer::unreachable;
  std::string no_answer_text;
  // With `transport_error`: the answer began, with `status`, and broke off before its end (the service was
  // reached); its body is not kept.
  bool cut_short = false;
  int status = 0;
  std::string body;
};

// A service answer is JSON read whole into memory: the largest lists it sends are far below this.
inline constexpr std::uint64_t kServiceAnswerBytes = 32ull * 1024 * 1024;

// The bounds of a service request whose whole time-out is `deadline`.
TransferLimits service_limits(std::chrono::milliseconds deadline);

// Performs one request. Uses the process's service settings for the extra trust anchor (test build).
HttpResponse perform_http(const HttpRequest& request, const TransferLimits& limits);

}  // namespace trovalex
