// Publishing a video that the service already stores: the request's reader and checks, and the POST
// /posts that asks the service to post it from its own storage, now or at a scheduled time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/result.hpp"

namespace trovalex {

struct SiteVideoPost {
  std::string video_id;
  std::optional<std::string> video_type;
  std::vector<std::string> account_ids;
  std::string caption;
  std::string youtube_title;
  std::string youtube_privacy = "public";
  std::optional<nlohmann::json> tiktok;
  std::optional<std::string> scheduled_at;
  std::optional<std::string> tz;
};

// From an object (other members ignored) or from an array of 3 to 9 members in declared order; null
// counts as absent for videoType, tiktok, scheduledAt and tz.
Result<SiteVideoPost> read_site_video_post(const JsonNode& node);

// Checks the request, sends POST /posts and gives the reply's data as it came. Nothing is sent for a
// refused request.
Result<nlohmann::json> post_site_video(const SiteVideoPost& request);

}  // namespace trovalex
