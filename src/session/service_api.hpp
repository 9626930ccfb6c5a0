// The authorised request to the service's desktop interface, and the web-session addresses through which
// a site page opens already signed in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/blocking_pool.hpp"
#include "host/host.hpp"
#include "net/transfer_failure.hpp"

namespace trovalex {

inline constexpr const char* kApiPrefix = "/api/desktop/v1/";

// No response was received.
struct TransportFailure {
  std::string kind;
  NoAnswer what = NoAnswer::unreachable;
  std::string text;  // for an answer past its cap or too slow, the words that say so; else empty
};
// A final status of 400 or more, with the reply parsed as JSON when it was JSON.
struct StatusFailure {
  std::uint16_t status = 0;
  std::optional<nlohmann::json> body;
  bool unreadable = false;  // the 502 made of a success answer that was not JSON
};
using ApiFailure = std::variant<TransportFailure, StatusFailure>;

struct ApiResult {
  std::optional<nlohmann::json> data;  // set on success: the reply's "data", or null
  std::optional<ApiFailure> failure;
  bool ok() const { return data.has_value(); }
};

// The words for a service out of reach (its connection refused, cut, or not to be trusted), the same for
// every caller: the network is not to blame.
inline constexpr const char* kServiceUnreachable = "service Trovalex injoignable";

// "Offline" (no value) or a message for the user, with the failure's machine code beside it: the
// transport's ("no_network", "unreachable", "too_large", "too_slow"), "refused" for a session the service
// refuses (401 or 403), "declined" for another refusal in the service's own words (its `error.message`),
// "failing" for any other answer that is not the one asked for (one that broke off before its end among
// them).
struct ApiError {
  std::optional<std::string> message;
  std::string code;
  // offline: what happened when the network is not to blame (the service out of reach, an answer past its
  // cap or too slow); empty when the network is down
  std::string no_answer_text;
  bool offline() const { return !message; }
  // The text for the user: the message; offline, what happened, or `no_network` when the network is down
  // (those words are the caller's).
  std::string text_or(std::string_view no_network) const {
    if (message) return *message;
    return no_answer_text.empty() ? std::string(no_network) : no_answer_text;
  }
};

// The machine code of a failure of `send_api_request`.
std::string failure_code(const ApiFailure& failure);

// The headers every call to the service carries, in order, for a stored token.
std::vector<std::pair<std::string, std::string>> service_headers(
    const std::string& token, const std::optional<std::string>& request_id);

// Sends one authorised request. `url` is complete (base address, path, encoded query).
ApiResult send_api_request(const std::string& method, const std::string& url,
                           const std::optional<nlohmann::json>& body,
                           const std::optional<std::string>& request_id = std::nullopt);

// The same, with failures as a message for the user (or Offline).
std::variant<nlohmann::json, ApiError> call_service_api(const std::string& method, const std::string& url,
                                                        const std::optional<nlohmann::json>& body);

// A signed-in address of the site for `path`, only when it lies on the service's own origin.
std::optional<std::string> request_web_session_url(const std::string& path);

// Asks for the web-session address of `path` on the pool and hands the answer to `done`.
void fetch_site_view_url(BlockingPool& pool, const std::string& path,
                         std::function<void(std::optional<std::string>)> done);

// Opens a link met in the site view in the browser, signed in when the service gives an address for it.
void open_site_link_in_browser(BlockingPool& pool, Host& host, const std::string& path_with_query,
                               const std::string& full_url);

}  // namespace trovalex
