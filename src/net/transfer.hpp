// The one way this program makes an HTTPS request. Every transfer states its bounds (the most its answer may
// hold, how long the whole request may take, and the slowest pace it may fall to); none is optional, so no
// transfer can be written without them. Every request goes on a connection of its own: libcurl sends a
// request again by itself only on a kept connection found closed, so it never re-sends one of ours, and a
// request body is never read twice. A retry is always the caller's own, counted and waited.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "net/transfer_body.hpp"

namespace trovalex {

// A transfer that moves fewer than `bytes_per_second` on average, in either direction, for `over` ends as
// timed out: a peer that trickles, or has stopped, is left within that time. Never off by its values: a rate
// or a time of 0 counts as 1.
struct SpeedFloor {
  long bytes_per_second = 0;
  std::chrono::seconds over{0};
};

// A peer moving less than 1 KiB a second for a whole minute.
inline constexpr SpeedFloor kTrickle{1024, std::chrono::seconds(60)};

// No floor at all: the transfer is bounded by its deadline alone, however long nothing moves inside it. For
// transfers whose peer may take its time within a whole-request time-out: libcurl sees no progress while the
// last bytes of an upload wait in the kernel's buffers for a platform that reads slowly, nor while the
// answer is being made after the last byte, and a floor would take either for a stalled peer.
struct NoSpeedFloor {
  explicit constexpr NoSpeedFloor(int) {}
};
inline constexpr NoSpeedFloor kNoSpeedFloor{0};

struct TransferLimits {
  // Every bound is given, a floor or kNoSpeedFloor: there is no default transfer.
  TransferLimits(std::uint64_t cap, std::chrono::milliseconds whole, SpeedFloor slowest)
      : answer_bytes(cap), deadline(whole), floor(slowest) {}
  TransferLimits(std::uint64_t cap, std::chrono::milliseconds whole, NoSpeedFloor)
      : answer_bytes(cap), deadline(whole) {}

  // The most the answer's body may hold; an answer announcing more fails at once, one sending more is cut.
  std::uint64_t answer_bytes;
  // The whole request, from the name look-up to the last byte of the answer (at least 1 ms: never "none").
  std::chrono::milliseconds deadline;
  // The slowest pace the transfer may fall to; none only where the caller gave kNoSpeedFloor.
  std::optional<SpeedFloor> floor;
  // Opening the connection, inside the deadline.
  std::chrono::milliseconds connect{30'000};
};

struct TransferRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  // The request body, read as it is sent, or none (a POST then sends an empty one). Outlives the call.
  BodySource* body = nullptr;
  // Redirections followed, each to an https address; 0: a 3xx is the final answer.
  long redirects = 0;
  // Whether an answer of 400 or more ends the transfer at its head (its body never read), with
  // CURLE_HTTP_RETURNED_ERROR and its status.
  bool fail_on_error_status = false;
  // Each block of the answer's body, in order, with the length the answer announced (none without one);
  // false ends the transfer (a write that failed). Without it, the body is dropped (still within the cap).
  std::function<bool(std::string_view block, std::optional<std::uint64_t> announced)> on_body;
  // Each header line of every answer, an interim one's included.
  std::function<void(std::string_view line)> on_header;
  // A deadline sized from the length the answer announces, checked as the transfer runs; never beyond the
  // limits' own.
  std::function<std::chrono::milliseconds(std::uint64_t announced)> deadline_for_length;
};

struct TransferResult {
  CURLcode code = CURLE_OK;
  int status = 0;                          // the last answer's status; 0 when none came
  bool over_cap = false;                   // the answer was (or announced) more than the cap
  bool write_failed = false;               // `on_body` refused a block
  bool past_deadline = false;              // the deadline, or the one sized from the length, passed
  bool below_floor = false;                // the speed floor ended it
  std::optional<std::uint64_t> announced;  // the length the answer announced
  long os_error = 0;                       // the system's error of a connection that failed (errno), or 0
  bool connected = false;                  // a secure connection to the peer was made
  bool ok() const { return code == CURLE_OK; }
  // libcurl's short text for what ended the transfer.
  std::string error() const { return curl_easy_strerror(code); }
};

// Makes one request on `handle` (reset first: a handle kept across requests keeps only its TLS sessions,
// so the next connection's handshake is a short one). The only call of the program that performs one.
TransferResult perform_transfer(CURL* handle, const TransferRequest& request, const TransferLimits& limits);

// The same on a handle of its own; `code` is CURLE_FAILED_INIT when libcurl cannot make one.
TransferResult perform_transfer(const TransferRequest& request, const TransferLimits& limits);

#ifdef TROVALEX_TEST_HOOKS
// Test builds only: every speed floor is judged over `window` instead of its own time (none: its own time
// again), so that a test sees within seconds what a floor does to a transfer over a minute.
void set_speed_floor_window_for_tests(std::optional<std::chrono::seconds> window);
#endif

}  // namespace trovalex
