// The cloud sender: sends the finished local clips that changed since cloud mode was switched on to the
// user's space on the service, one at a time, and records them in cloud.json. One sender at a time, each
// on a thread of the application state's; it reports every step as "cloud:message".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace trovalex {

class Host;

// The sleep between upload attempts, replaceable by tests; the stop of the thread the sender runs on, which
// ends it before its next clip.
struct CloudWaits {
  std::function<void(std::chrono::seconds)> sleep = [](std::chrono::seconds s) {
    std::this_thread::sleep_for(s);
  };
  std::stop_token stop;
};

// Keeps the text's characters in order, dropping control characters other than the line feed, and stops
// after `limit` kept characters.
std::string clean_multiline_text(std::string_view text, std::size_t limit);

// The body of the request for an upload address of one clip (see the sender's source for its members).
struct CloudClipFields {
  std::string project_id;
  std::optional<std::string> project_title;
  std::optional<std::string> clip_title;
  std::optional<std::string> caption;
  nlohmann::json hashtags = nlohmann::json::array();
  std::uint32_t clip_index = 0;
  std::uint64_t size_bytes = 0;
  double duration_sec = 0;
  std::optional<std::string> site_project;
};
nlohmann::json cloud_clip_request(const CloudClipFields& fields);

// Runs the sender to its end on the calling thread: returns at once, emitting nothing, when another runs.
void run_cloud_sender(const std::filesystem::path& data_dir, Host& host, const CloudWaits& waits = {});

}  // namespace trovalex
