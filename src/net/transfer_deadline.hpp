// How long one transfer may take in all. A per-request time-out alone lets a peer that answers just in time,
// or that keeps asking for the bytes again, hold a transfer for ever; this bounds the whole of it, retries
// and waits included.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace trovalex {

struct TransferPace {
  // What even a tiny transfer gets: name resolution, TLS, a slow start and the peer's own work at the end.
  std::chrono::milliseconds floor{600'000};
  // The slowest link still waited for: 64 KiB/s, about half a megabit.
  std::uint64_t slowest_bytes_per_second = 65'536;

  // deadline = floor + bytes / slowest rate: 600 s for a small file, 905 s for 20 MB, 1,516 s for 60 MB,
  // 8,600 s for the largest clip (500 MiB).
  std::chrono::milliseconds deadline_for(std::uint64_t bytes) const {
    const std::uint64_t rate = slowest_bytes_per_second == 0 ? 1 : slowest_bytes_per_second;
    const std::uint64_t whole_seconds = bytes / rate;
    const std::uint64_t rest_ms = (bytes % rate) * 1000 / rate;
    constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 4);
    if (whole_seconds > kMaxMs / 1000) return std::chrono::milliseconds(static_cast<std::int64_t>(kMaxMs));
    return floor + std::chrono::milliseconds(static_cast<std::int64_t>(whole_seconds * 1000 + rest_ms));
  }
};

}  // namespace trovalex
