/*
 * Builds a post's JSON in one template and gives it out in two forms, text for the event and a
 * value for the reply, so that both carry the same fields and nulls.
 */
#include "publish/publish_progress.hpp"

#include <cmath>

#include "host/host.hpp"

namespace trovalex {

namespace {

// The Json type decides the member order: ordered_json keeps the order of the assignments below,
// while plain json sorts by name.
template <typename Json>
Json to_json(const PublishProgress& r) {
  const auto optional = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  Json out = Json::object();
  out["projectId"] = r.project_id;
  out["clipIndex"] = r.clip_index;
  out["postId"] = r.post_id;
  out["platform"] = r.platform;
  out["accountId"] = r.account_id;
  out["state"] = r.state;
  // JSON has no number for NaN or infinity, so null is stored in both forms.
  out["ratio"] = std::isfinite(r.ratio) ? Json(r.ratio) : Json(nullptr);
  out["url"] = optional(r.url);
  out["error"] = optional(r.error);
  out["tiktokPrivacy"] = optional(r.tiktok_privacy);
  out["tiktokFallback"] = optional(r.tiktok_fallback);
  return out;
}

}  // namespace

std::string progress_event_text(const PublishProgress& record) {
  // Bytes that are not valid UTF-8 become the replacement character; the default handler would
  // throw and lose the event.
  return to_json<nlohmann::ordered_json>(record).dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace);
}

nlohmann::json progress_json(const PublishProgress& record) {
  return to_json<nlohmann::json>(record);
}

void emit_publish_progress(Host& host, const PublishProgress& record) {
  host.emit_json_text("publish:progress", progress_event_text(record));
}

}  // namespace trovalex
