// The program's one retry policy for a request that may meet a busy or unreachable server: a few attempts
// with a doubling wait between them, each wait through the caller's own sleep so that tests run them on a
// clock of their own.
#pragma once

#include <chrono>
#include <optional>

namespace trovalex {

// An answer that asks to be tried again later: too many requests, or a failure on the server's side.
constexpr bool is_retryable_status(int status) {
  return status == 429 || status >= 500;
}

// The wait after the n-th failed attempt (n from 1): 2, 4, 8, 16 s...
constexpr std::chrono::seconds backoff_after(int failures) {
  return std::chrono::seconds(1LL << failures);
}

// Runs `attempt` at most `attempts` times. An attempt gives a std::optional: a value is final (a success,
// or a failure that another try would not mend) and is given back at once; none is a failure worth another
// try, which comes after `wait(backoff_after(n))`. The last attempt's wait is made too: its failure is
// given after it. `wait` returns false to stop trying (a deadline that the wait would overrun). Gives none
// once the attempts or the waits ran out.
template <typename Attempt, typename Wait>
auto with_retries(int attempts, Attempt&& attempt, Wait&& wait) -> decltype(attempt()) {
  for (int failures = 1; failures <= attempts; ++failures) {
    if (auto outcome = attempt()) return outcome;
    if (!wait(backoff_after(failures))) break;
  }
  return std::nullopt;
}

}  // namespace trovalex
