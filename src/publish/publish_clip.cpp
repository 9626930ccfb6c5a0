/*
 * Checks a request, has the service open the posts, then takes them one after another through
 * upload, end report and follow-up. One record per post is changed in place along these steps,
 * sent to the page, and copied into the reply. A failure before the posts are open ends the
 * command with an error; a later one belongs to its post alone, and the loop goes on. Because
 * posts run in sequence, each waits for the follow-up of the one before it.
 */
#include "publish/publish_clip.hpp"

#include "core/json_read.hpp"
#include "core/utf8.hpp"
#include "publish/platform_upload.hpp"
#include "publish/publication_api.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

constexpr std::size_t kCaptionChars = 2200;
constexpr std::size_t kTitleChars = 100;
constexpr const char* kNoUploadOpened = "la plateforme n'a pas ouvert l'envoi";

// The order of this list is also the order of the values when the request comes as an array, so a
// new field belongs at the end.
const std::vector<FieldSpec>& publish_request_fields() {
  static const std::vector<FieldSpec> fields = [] {
    auto defaulted = [](std::string key) {
      FieldSpec f{std::move(key), false, convert::text};
      // A null for one of these keys is not taken for a missing key; the defaults of
      // PublishRequest stand when the key is left out.
      f.null_is_absent = false;
      return f;
    };
    FieldSpec tiktok{"tiktok", false, nullptr, true};
    return std::vector<FieldSpec>{
        {"projectId", true, convert::text},
        {"clipIndex", true, convert::u32},
        {"accountIds", true, convert::text_list},
        defaulted("caption"),
        defaulted("youtubeTitle"),
        defaulted("youtubePrivacy"),
        tiktok,
    };
  }();
  return fields;
}

// A missing "upload" and a null one both mean that there is nowhere to send the file.
bool has_upload(const json& post) {
  if (!post.is_object()) return false;
  const auto it = post.find("upload");
  return it != post.end() && !it->is_null();
}

// The account a post goes to: its own "accountId" when that is one of the request's, else the one at its
// position in the service's list.
std::string account_for(const json& post, std::size_t position, const std::vector<std::string>& account_ids) {
  if (const auto own = text_member(post, "accountId")) {
    for (const auto& id : account_ids)
      if (id == *own) return id;
  }
  // With two accounts in the request, a third post without a known "accountId" gets an empty
  // account id instead of a read past the end.
  return position < account_ids.size() ? account_ids[position] : std::string();
}

// Closes one post as failed: the event goes out first, then a copy of the same record joins the
// results. The caller must move on to the next post afterwards.
void fail_post(PublishProgress& record, std::string error, Host& host, std::vector<PublishProgress>& out) {
  record.state = "failed";
  record.error = std::move(error);
  emit_publish_progress(host, record);
  out.push_back(record);
}

}  // namespace

Result<PublishRequest> read_publish_request(const JsonNode& node) {
  TRY_ASSIGN(auto fields, read_struct("PublishRequest", publish_request_fields(), node));
  PublishRequest request;
  request.project_id = fields.at("projectId").get<std::string>();
  request.clip_index = fields.at("clipIndex").get<std::uint32_t>();
  request.account_ids = fields.at("accountIds").get<std::vector<std::string>>();
  if (fields.count("caption")) request.caption = fields.at("caption").get<std::string>();
  if (fields.count("youtubeTitle")) request.youtube_title = fields.at("youtubeTitle").get<std::string>();
  if (fields.count("youtubePrivacy"))
    request.youtube_privacy = fields.at("youtubePrivacy").get<std::string>();
  if (fields.count("tiktok")) request.tiktok = fields.at("tiktok");
  return request;
}

void follow_post_status(PublishProgress& record, Host& host, const PublishClock& clock) {
  const auto deadline = clock.now() + kFollowLimit;
  for (;;) {
    // The deadline is tested before the pause, so the last read may come at or just after it. If
    // reads took no time, they would fall at 4, 8 and so on up to 300 s, 75 in all.
    if (clock.now() >= deadline) return;
    clock.sleep(kFollowPause);
    auto post = fetch_post(record.post_id);
    // A failed read returns to the deadline test, so a service that stays out of reach still ends
    // the loop.
    if (!post) continue;
    const std::string status = text_member(*post, "status").value_or("processing");
    // The address and error are refreshed even when the state is unchanged, and no event is sent
    // for that; the caller's last event carries them.
    record.url = text_member(*post, "url");
    record.error = text_member(*post, "error");
    if (status != record.state) {
      record.state = status;
      emit_publish_progress(host, record);
    }
    if (status == "published" || status == "failed" || status == "sent") return;
  }
}

Result<std::vector<PublishProgress>> publish_local_clip(const PublishRequest& request,
                                                        const LocatedClip& clip, Host& host,
                                                        const PublishClock& clock) {
  // Every check of the request comes before the POST, so a refused request opens no post at the
  // service.
  if (request.account_ids.empty()) return make_error("choisissez au moins un compte");
  const std::string& privacy = request.youtube_privacy;
  if (privacy != "public" && privacy != "unlisted" && privacy != "private")
    return make_error("visibilité YouTube inconnue");

  json body = {
      {"accountIds", make_json_string_array(request.account_ids)},
      {"caption", utf8::take_chars(request.caption, kCaptionChars)},
      {"durationSec", clip.duration_sec},
      {"privacy", privacy},
      {"size", clip.size_bytes},
      {"title", utf8::take_chars(request.youtube_title, kTitleChars)},
  };
  if (request.tiktok) {
    const auto mode = text_member(*request.tiktok, "mode");
    if (!mode || (*mode != "direct" && *mode != "inbox" && *mode != "draft"))
      return make_error("mode TikTok inconnu");
    body["tiktok"] = *request.tiktok;
  }

  TRY_ASSIGN(json data, call_publication_api("POST", "/posts", body));
  // The iterator is dereferenced only after the object and end tests. A reply without data arrives
  // as null and takes this same failure.
  const auto posts = data.is_object() ? data.find("posts") : data.end();
  if (!data.is_object() || posts == data.end() || !posts->is_array())
    return make_error("le serveur n'a pas ouvert les envois", "failing");

  std::vector<PublishProgress> out;
  for (std::size_t position = 0; position < posts->size(); ++position) {
    const json& post = (*posts)[position];
    PublishProgress record;
    record.project_id = request.project_id;
    record.clip_index = request.clip_index;
    record.post_id = text_member(post, "id").value_or("");
    record.platform = text_member(post, "platform").value_or("");
    record.account_id = account_for(post, position, request.account_ids);
    record.state = text_member(post, "status").value_or("uploading");
    record.error = text_member(post, "error");
    record.tiktok_privacy = text_member(post, "tiktokPrivacy");
    record.tiktok_fallback = text_member(post, "tiktokFallback");

    // A post whose id cannot go into an address is not sent, but it is reported, so that no account is
    // passed over in silence.
    if (!is_valid_publication_id(record.post_id)) {
      // The refused id is cleared, so the page receives an empty one and not a text it could send
      // back.
      record.post_id.clear();
      fail_post(record, kNoUploadOpened, host, out);
      continue;
    }
    // A post is uploaded only if it has an upload target and is not already failed. Its own error
    // text is preferred, with the general wording as the fallback.
    if (record.state == "failed" || !has_upload(post)) {
      fail_post(record, record.error.value_or(kNoUploadOpened), host, out);
      continue;
    }

    record.state = "uploading";
    emit_publish_progress(host, record);
    const auto uploaded = upload_to_platform(post, clip, host, record, clock);
    const std::string end_path = "/posts/" + record.post_id + "/termine";
    // The service is told of the failure too, but the result of that call is dropped: the user
    // gets the upload's own message either way.
    if (!uploaded) {
      (void)call_publication_api("POST", end_path, json{{"error", uploaded.message()}, {"ok", false}});
      fail_post(record, uploaded.message(), host, out);
      continue;
    }
    json report = {{"ok", true}};
    // The outer Result holds an optional id, hence the two dereferences; without an id, "videoId"
    // is left out of the report.
    if (*uploaded) report["videoId"] = **uploaded;
    // If the service cannot be told of the end, the post counts as failed and is not followed,
    // even though its file was sent.
    if (auto reported = call_publication_api("POST", end_path, report); !reported) {
      fail_post(record, reported.message(), host, out);
      continue;
    }
    // The upload receives the record as const and sends its ratios on copies, so the ratio here is
    // still 0 until this line.
    record.ratio = 1;
    record.state = "processing";
    emit_publish_progress(host, record);
    follow_post_status(record, host, clock);
    // Sent again after the follow-up because it may have stopped at its deadline, or changed the
    // address or error without a change of state.
    emit_publish_progress(host, record);
    out.push_back(record);
  }
  return out;
}

}  // namespace trovalex
