// Fetching the update manifest and packages over HTTPS through the program's one transfer: certificates
// checked, proxies from the environment, a connection time-out, a floor on the transfer speed, a deadline
// and a cap on the size.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "net/transfer.hpp"

namespace trovalex {

struct FetchLimits {
  std::uint64_t max_bytes = 0;
  std::chrono::seconds connect_timeout{30};
  // The transfer fails when it moves less than the floor's rate for the floor's time: a trickling server
  // is left within a minute.
  SpeedFloor floor = kTrickle;
  // A server that sends just above that floor could hold a transfer for hours, so the whole of it (the
  // connection included) also has a deadline: see `fetch_deadline`.
  std::chrono::milliseconds deadline_floor{std::chrono::seconds(120)};
  std::uint64_t deadline_bytes_per_second = 32 * 1024;
};

inline constexpr std::uint64_t kManifestMaxBytes = 1024 * 1024;
inline constexpr std::uint64_t kPackageMaxBytes = 1024ull * 1024 * 1024;

// The time a transfer may take in all: its expected length (the length the server announced, else the
// cap) at `deadline_bytes_per_second`, and never less than `deadline_floor`. 32 KiB/s is a poor mobile
// link: a 60 MB package gets half an hour.
std::chrono::milliseconds fetch_deadline(const FetchLimits& limits, std::optional<std::uint64_t> announced);

// The manifest is a few kilobytes: 30 seconds in all. A package is sized from its announced length.
FetchLimits manifest_fetch_limits();
FetchLimits package_fetch_limits();

// Called for every block received: its length and the length the server announced (none without one).
using OnChunk = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

// GETs an https address (redirections followed to https addresses only) and returns the body of a 2xx
// answer. Fails with a French text: the transfer's error, the status, or a body over the cap. A transfer
// past its deadline fails as one under the speed floor does.
Result<std::string> fetch_https(const std::string& url, const FetchLimits& limits,
                                const OnChunk& on_chunk = {});

}  // namespace trovalex
