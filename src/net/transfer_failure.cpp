/*
 * Sorts a transfer that got no whole answer into one of four kinds, from its cap flag, libcurl's
 * code, the system error and whether TLS came up. no_answer_kind alone decides the kind;
 * answer_cut_short and no_answer_text build on its verdict, so a new case there changes them too.
 */
#include "net/transfer_failure.hpp"

#include <cerrno>

namespace trovalex {

namespace {

// Nothing is rounded away: 30000 ms reads "30 s", 1500 ms reads "1500 ms".
std::string duration_words(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " s";
  return std::to_string(time.count()) + " ms";
}

}  // namespace

NoAnswer no_answer_kind(const TransferResult& result) {
  // Tested before the code: a body cut off by the write callback ends with libcurl's write error,
  // which the default below would call unreachable.
  if (result.over_cap) return NoAnswer::too_large;
  switch (result.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NoAnswer::no_network;
    case CURLE_COULDNT_CONNECT:
      // Refused is the peer saying no; no route is the network.
      if (result.os_error == ENETUNREACH || result.os_error == EHOSTUNREACH || result.os_error == ENETDOWN)
        return NoAnswer::no_network;
      return NoAnswer::unreachable;
    case CURLE_OPERATION_TIMEDOUT:
      // Without a secure connection the peer never answered at all.
      return result.connected ? NoAnswer::too_slow : NoAnswer::unreachable;
    default:
      return NoAnswer::unreachable;
  }
}

bool answer_cut_short(const TransferResult& result) {
  // An error status and a block refused by `on_body` also come out as unreachable, though the peer
  // broke nothing off, so both are ruled out by name.
  return !result.ok() && result.status != 0 && result.code != CURLE_HTTP_RETURNED_ERROR &&
         !result.write_failed && no_answer_kind(result) == NoAnswer::unreachable;
}

std::string_view no_answer_code(NoAnswer kind) {
  switch (kind) {
    case NoAnswer::no_network:
      return "no_network";
    case NoAnswer::unreachable:
      return "unreachable";
    case NoAnswer::too_large:
      return "too_large";
    case NoAnswer::too_slow:
      return "too_slow";
  }
  // Reached only by a value outside the enum.
  return "unreachable";
}

std::string no_answer_text(const TransferResult& result, const TransferLimits& limits) {
  switch (no_answer_kind(result)) {
    case NoAnswer::too_large:
      return "réponse trop grande (plus de " + std::to_string(limits.answer_bytes) + " octets)";
    case NoAnswer::too_slow:
      // The floor is empty under kNoSpeedFloor, so it is tested before it is read.
      if (limits.floor && result.below_floor)
        return "réponse trop lente (moins de " + std::to_string(limits.floor->bytes_per_second) +
               " octets/s pendant " + std::to_string(limits.floor->over.count()) + " s)";
      return "réponse trop lente (plus de " + duration_words(limits.deadline) + ")";
    default:
      return {};
  }
}

}  // namespace trovalex
