// Plain HTTPS transfers to and from the storage addresses that the service hands out: no service headers,
// only https, the service client's trust anchors, a connection and a total time-out per call.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace trovalex {

struct TransferOutcome {
  // Set when no final response came (connection, TLS, time-out, broken transfer, local write failure).
  std::optional<std::string> transport_error;
  int status = 0;  // the final status when one came
  bool answered() const { return !transport_error.has_value(); }
};

struct TransferTimeouts {
  std::chrono::seconds connect{30};
  std::chrono::seconds total{600};
};

// PUT of `body` from memory with the given Content-Type and no other header of the program's own.
// Redirects are not followed: a 3xx status is the final answer. The reply's body is not kept.
TransferOutcome storage_put(const std::string& url, const std::string& content_type, std::string_view body,
                            TransferTimeouts timeouts);

// GET whose body is written to the open file descriptor `fd` as it arrives. Follows at most 5 redirects,
// each on https. A final status of 400 or more writes nothing and reports that status as the outcome.
TransferOutcome storage_download(const std::string& url, int fd, TransferTimeouts timeouts);

}  // namespace trovalex
