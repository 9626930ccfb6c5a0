// Plain HTTPS transfers to and from the storage addresses that the service hands out: no service headers,
// only https, the service client's trust anchors, and the bounds each caller states (a connection time-out
// inside a deadline for the whole call and a cap on the answer).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/transfer.hpp"

namespace trovalex {

struct TransferOutcome {
  // Set when no final response came (connection, TLS, time-out, broken transfer, an answer past its cap,
  // local read or write failure).
  std::optional<std::string> transport_error;
  int status = 0;            // the final status when one came
  bool read_failed = false;  // the local file could not be read while it was sent
  bool answered() const { return !transport_error.has_value(); }
};

// The bounds of a PUT whose whole request may take `deadline`, and nothing stricter (no speed floor: the
// storage may read the body slowly, or answer long after its last byte, within that time): its answer,
// which is not read, is a small one; 30 s to open the connection.
TransferLimits storage_put_limits(std::chrono::milliseconds deadline);

// PUT of `body` from memory with the given Content-Type and no other header of the program's own.
// Redirects are not followed: a 3xx status is the final answer. The reply's body is not kept.
TransferOutcome storage_put(const std::string& url, const std::string& content_type, std::string_view body,
                            const TransferLimits& limits);

// The same PUT of the first `length` bytes of the open file `fd`, read as they are sent (pread: the
// descriptor's own position is left alone, and each call sends from the start).
TransferOutcome storage_put_file(const std::string& url, const std::string& content_type, int fd,
                                 std::uint64_t length, const TransferLimits& limits);

// GET whose body is written to the open file descriptor `fd` as it arrives, up to the limits' cap. Follows
// at most 5 redirects, each on https. A final status of 400 or more writes nothing and reports that status
// as the outcome.
TransferOutcome storage_download(const std::string& url, int fd, const TransferLimits& limits);

}  // namespace trovalex
