// Connecting a platform account from the desktop. TikTok: an authorisation with a proof key, its callback
// received by local servers on the loopback addresses; YouTube, Facebook and Instagram: the site's
// linked-accounts page opened in the browser.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "publish/connect_callback.hpp"

namespace trovalex {

class Host;

// The texts of the page the browser shows at the end of a TikTok connection.
struct ConnectPages {
  std::string done;
  std::string failed;
  std::string cancelled;
  std::string back;
};

ConnectPages default_connect_pages();

// From an object (each member present must be a text; missing ones keep their defaults) or an array of
// up to four texts in the order done, failed, cancelled, back. Null gives the defaults.
Result<ConnectPages> read_connect_pages(const JsonNode& node);

// Counts TikTok connections: each one adds 1 at its start, publish_connect_cancel adds 1, and a waiting
// connection that sees another value than its own ends as cancelled.
extern std::atomic<std::uint64_t> connect_generation;

inline constexpr const char* kTikTokOrigin = "https://www.tiktok.com/";

struct ConnectOptions {
  // A monotonic time (the 300 s deadline of the wait).
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::chrono::seconds limit{300};
  // The longest wait for one callback request before the deadline and the generation are looked at again.
  std::chrono::milliseconds poll{500};
  CallbackListeners listeners = loopback_listeners();
};

// The connection address the service offers for "youtube", "facebook" or "instagram", or the failure text.
Result<std::string> check_connect_url(const std::string& platform);

// A callback's request target read as an address on localhost: its path and its form-decoded query pairs.
// None when the target is no path.
struct CallbackTarget {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
};
std::optional<CallbackTarget> parse_callback_target(const std::string& target);
// The value of the first pair whose name is `name`.
std::optional<std::string> get_query_param(const CallbackTarget& target, const std::string& name);

// The account of an exchange's reply data: its "account" member when it is an object that has one (null
// included), else the whole data.
nlohmann::json extract_connected_account(nlohmann::json data);

// The body of publish_connect: {"account": …} for TikTok, {"opened": true} for the other platforms.
Result<nlohmann::json> connect_platform_account(Host& host, const std::string& platform,
                                                const ConnectPages& pages,
                                                const ConnectOptions& options = {});

// publish_connect and publish_connect_cancel.
std::vector<CommandSpec> connect_command_specs();

}  // namespace trovalex
