// The authorised request to the service's desktop interface, and the web-session addresses through which
// a site page opens already signed in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/blocking_pool.hpp"
#include "host/host.hpp"

namespace trovalex {

inline constexpr const char* kApiPrefix = "/api/desktop/v1/";

// No response was received.
struct TransportFailure {
  std::string kind;
};
// A final status of 400 or more, with the reply parsed as JSON when it was JSON.
struct StatusFailure {
  std::uint16_t status = 0;
  std::optional<nlohmann::json> body;
};
using ApiFailure = std::variant<TransportFailure, StatusFailure>;

struct ApiResult {
  std::optional<nlohmann::json> data;  // set on success: the reply's "data", or null
  std::optional<ApiFailure> failure;
  bool ok() const { return data.has_value(); }
};

// "Offline" (no value) or a message for the user.
struct ApiError {
  std::optional<std::string> message;
  bool offline() const { return !message; }
};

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
