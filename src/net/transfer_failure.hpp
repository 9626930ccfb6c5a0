// What a transfer that got no answer met, told apart so that the user hears what happened: the network is
// down, the peer is out of reach, the answer was larger than its cap, or it came too slowly.
#pragma once

#include <string>
#include <string_view>

#include "net/transfer.hpp"

namespace trovalex {

enum class NoAnswer {
  no_network,   // the name did not resolve, or no route leads to the address
  unreachable,  // the peer refused the connection, cut it, failed its TLS or never answered it
  too_large,    // the answer was (or announced) more than its cap
  too_slow,  // a connection was made, but the answer did not come within the deadline or fell under the floor
};

// The kind of a transfer that did not end with CURLE_OK.
NoAnswer no_answer_kind(const TransferResult& result);

// Whether the answer began (its status came) and then broke off before its end, not for its cap or its
// time: the peer was reached and answered, but its answer is not whole.
bool answer_cut_short(const TransferResult& result);

// The machine code of a kind, the one the page chooses its words from: "no_network", "unreachable",
// "too_large" or "too_slow".
std::string_view no_answer_code(NoAnswer kind);

// What happened, in French, for an answer past its cap ("réponse trop grande (plus de 1024 octets)") or too
// slow ("réponse trop lente (plus de 30 s)", or under the speed floor "réponse trop lente (moins de 1024
// octets/s pendant 60 s)"); empty for the other kinds, whose words are the caller's.
std::string no_answer_text(const TransferResult& result, const TransferLimits& limits);

}  // namespace trovalex
