// publish_clip: sends one finished clip of the local library to the user's platform accounts. The service
// opens one post per account; each post's upload runs, its end is reported to the service, and the post is
// followed until the platform has published it (at most 300 s), with "publish:progress" at every change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/result.hpp"
#include "publish/clip_locator.hpp"
#include "publish/publish_clock.hpp"
#include "publish/publish_progress.hpp"

namespace trovalex {

class Host;

struct PublishRequest {
  std::string project_id;
  std::uint32_t clip_index = 0;
  std::vector<std::string> account_ids;
  std::string caption;
  std::string youtube_title;
  std::string youtube_privacy = "public";
  std::optional<nlohmann::json> tiktok;  // passed to the service as it is; null counts as absent
};

// From an object (exact keys, others ignored, a repeated key refused) or an array of the seven values in
// order (three at least), with the reader's messages.
Result<PublishRequest> read_publish_request(const JsonNode& node);

inline constexpr std::chrono::seconds kFollowLimit{300};
inline constexpr std::chrono::seconds kFollowPause{4};

// The command's body once the clip is located: one record per post the service opened (in its order), or
// the text of a failure that ends the whole publication.
Result<std::vector<PublishProgress>> publish_local_clip(const PublishRequest& request,
                                                        const LocatedClip& clip, Host& host,
                                                        const PublishClock& clock);

// Reads the post every 4 s for 300 s, until it is "published", "failed" or "sent", updating the record and
// sending it at each change of state. Read failures are skipped.
void follow_post_status(PublishProgress& record, Host& host, const PublishClock& clock);

}  // namespace trovalex
