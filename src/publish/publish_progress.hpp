// The record of one post during a publication: the payload of "publish:progress" and an element of
// publish_clip's reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace trovalex {

class Host;

struct PublishProgress {
  std::string project_id;
  std::uint32_t clip_index = 0;
  std::string post_id;
  std::string platform;
  std::string account_id;
  std::string state;
  double ratio = 0;  // share of the file uploaded; written as null when not finite
  std::optional<std::string> url;
  std::optional<std::string> error;
  std::optional<std::string> tiktok_privacy;
  std::optional<std::string> tiktok_fallback;
};

// The event's JSON text: the fields in the order declared above, absent ones as null.
std::string progress_event_text(const PublishProgress& record);

// The record as a JSON value (members in byte order of their names), for the command's reply.
nlohmann::json progress_json(const PublishProgress& record);

// Sends "publish:progress" with the record; a failure to send is ignored.
void emit_publish_progress(Host& host, const PublishProgress& record);

}  // namespace trovalex
