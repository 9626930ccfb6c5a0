#pragma once

#include <chrono>
#include <cstdint>

namespace trovalex {

// Whole seconds since 1970-01-01 of a point in time; 0 for a time before 1970.
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point at);

// Whole seconds since 1970-01-01 now; 0 when the system clock lies before 1970. Every stored time uses it.
std::uint64_t unix_now_secs();

}  // namespace trovalex
