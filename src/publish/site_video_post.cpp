/*
 * Reads a request to post a stored video, checks it and builds the one POST that carries it. No
 * file is sent and no post is followed from here: the reply's data goes straight back to the
 * caller. Reading settles shapes and defaults, while the checks on values wait for
 * post_site_video, just before sending.
 */
#include "publish/site_video_post.hpp"

#include "core/utf8.hpp"
#include "publish/publication_api.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

constexpr std::size_t kPostCaptionChars = 2200;
constexpr std::size_t kPostTitleChars = 100;
constexpr std::size_t kScheduleBytes = 40;
constexpr std::size_t kZoneBytes = 64;

const std::vector<FieldSpec>& post_request_fields() {
  static const std::vector<FieldSpec> fields = [] {
    auto defaulted = [](std::string key) {
      FieldSpec f{std::move(key), false, convert::text};
      // A null for these keys is not treated as a missing key, unlike the other optional fields.
      f.null_is_absent = false;
      return f;
    };
    FieldSpec video_type{"videoType", false, convert::text};
    // The type is optional but stands before the required accountIds, so the array form must keep
    // its place, with null for none.
    video_type.positional = true;
    return std::vector<FieldSpec>{
        {"videoId", true, convert::text},
        video_type,
        {"accountIds", true, convert::text_list},
        defaulted("caption"),
        defaulted("youtubeTitle"),
        defaulted("youtubePrivacy"),
        {"tiktok", false, nullptr, true},
        {"scheduledAt", false, convert::text},
        {"tz", false, convert::text},
    };
  }();
  return fields;
}

// A missing key and a null give the same empty result. Any other value must already be a string,
// since get would throw on another type.
std::optional<std::string> opt_text(const std::map<std::string, json>& fields, const char* key) {
  const auto it = fields.find(key);
  if (it == fields.end() || it->second.is_null()) return std::nullopt;
  return it->second.get<std::string>();
}

// The options must be an object whose "mode" is one of three exact texts; the other members are
// not looked at and go to the service unchanged.
bool is_tiktok_mode(const json& options) {
  if (!options.is_object()) return false;
  const auto mode = options.find("mode");
  return mode != options.end() && mode->is_string() &&
         (*mode == "direct" || *mode == "inbox" || *mode == "draft");
}

}  // namespace

Result<SiteVideoPost> read_site_video_post(const JsonNode& node) {
  TRY_ASSIGN(auto fields, read_struct("SiteVideoPost", post_request_fields(), node));
  SiteVideoPost request;
  request.video_id = fields.at("videoId").get<std::string>();
  request.video_type = opt_text(fields, "videoType");
  request.account_ids = fields.at("accountIds").get<std::vector<std::string>>();
  // An absent text leaves the member's initial value, which is "public" for the privacy and empty
  // for the caption and title.
  if (auto caption = opt_text(fields, "caption")) request.caption = *caption;
  if (auto title = opt_text(fields, "youtubeTitle")) request.youtube_title = *title;
  if (auto privacy = opt_text(fields, "youtubePrivacy")) request.youtube_privacy = *privacy;
  if (const auto it = fields.find("tiktok"); it != fields.end() && !it->second.is_null())
    request.tiktok = it->second;
  request.scheduled_at = opt_text(fields, "scheduledAt");
  request.tz = opt_text(fields, "tz");
  return request;
}

Result<json> post_site_video(const SiteVideoPost& request) {
  bool ids_valid = is_valid_publication_id(request.video_id) && !request.account_ids.empty();
  // One bad id refuses the whole request: "a1" passes, but "b/2" beside it turns the flag off, and
  // no later id can turn it on again.
  for (const auto& id : request.account_ids)
    ids_valid = ids_valid && is_valid_publication_id(id);
  if (!ids_valid) return make_error("choisissez au moins un compte");
  const std::string& privacy = request.youtube_privacy;
  if (privacy != "public" && privacy != "unlisted" && privacy != "private")
    return make_error("visibilité YouTube inconnue");

  json body = {
      {"videoId", request.video_id},
      {"accountIds", make_json_string_array(request.account_ids)},
      {"caption", utf8::take_chars(request.caption, kPostCaptionChars)},
      {"title", utf8::take_chars(request.youtube_title, kPostTitleChars)},
      {"privacy", privacy},
  };
  // An absent type equals neither text, so the dereference is reached only with a value. Any other
  // type is left out of the body, not refused.
  if (request.video_type == "clip" || request.video_type == "pub") body["videoType"] = *request.video_type;
  if (request.tiktok) {
    if (!is_tiktok_mode(*request.tiktok)) return make_error("mode TikTok inconnu");
    body["tiktok"] = *request.tiktok;
  }
  // An empty moment means "now"; a moment or zone too long to be the service's is refused rather than
  // dropped, which would post at once what the user meant for later.
  const std::string when = request.scheduled_at.value_or("");
  const std::string zone = request.tz.value_or("");
  // The limits count bytes and are inclusive: a moment of 40 bytes passes and one of 41 is
  // refused.
  if (when.size() > kScheduleBytes || zone.size() > kZoneBytes) return make_error("programmation refusée");
  if (!when.empty()) body["scheduledAt"] = when;
  if (!zone.empty()) body["tz"] = zone;

  return call_publication_api("POST", "/posts", body);
}

}  // namespace trovalex
