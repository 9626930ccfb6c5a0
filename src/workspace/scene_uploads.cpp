/*
 * Sends a scene material by asking for a slot, putting the decoded bytes at the slot's address and
 * reporting completion under the slot's asset identifier. Each step needs the answer of the one
 * before, and all input is checked before the first request. Failures come out at two levels: an
 * error when the input, the transport or a malformed answer stops the work, and a successful
 * Result holding ok: false when the service itself refuses. The status query is a separate call
 * that covers several assets at once.
 */
#include "workspace/scene_uploads.hpp"

#include <array>
#include <chrono>

#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "workspace/api_id.hpp"
#include "workspace/scenes.hpp"
#include "workspace/storage_transfer.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxNameChars = 200;
constexpr std::size_t kMaxStatusIds = 50;
constexpr std::array<std::string_view, 6> kMaterialTypes = {"image/png", "image/jpeg",      "image/webp",
                                                            "video/mp4", "video/quicktime", "video/webm"};
// The deadline covers the whole PUT: a 300 MB video must average about 0.5 MB/s to finish within
// 600 s.
const TransferLimits kPutLimits = storage_put_limits(std::chrono::seconds(600));

bool is_material_type(std::string_view type) {
  for (const auto accepted : kMaterialTypes) {
    if (type == accepted) return true;
  }
  return false;
}

// A text kept as the page sent it: a file's base64 text is never copied on its way in.
Result<json> text_as_sent(const JsonNode& node) {
  if (!node.value.is_string()) return invalid_type(node.value, "a string");
  return kept_as_sent();
}

}  // namespace

// Counts decoded characters, not bytes: 200 letters "é" are all kept and take 400 bytes in UTF-8.
// The cut therefore never splits a multi-byte character.
std::string clean_material_name(std::string_view name) {
  std::string out;
  std::size_t kept = 0;
  for (const char32_t cp : utf8::decode_lossy(name)) {
    // Skipped before the limit is tested, so control characters do not use it up: "a", a newline
    // and "b" give "ab" with a count of 2.
    if (utf8::is_control(cp)) continue;
    if (kept == kMaxNameChars) break;
    utf8::append(out, cp);
    ++kept;
  }
  return out;
}

Result<json> upload_scene_material(const std::string& project_id, const std::string& filename,
                                   const std::string& content_type, std::string_view data) {
  if (!is_valid_api_id(project_id)) return make_error("project_missing");
  if (!is_material_type(content_type)) return make_error("invalid_request");
  // The decoded bytes must stay alive until the PUT is over, since storage_put takes only a view
  // of them.
  const auto bytes = decode_base64_strict(data);
  if (!bytes) return make_error("invalid_request");

  const json slot_request = {{"contentType", content_type},
                             {"filename", clean_material_name(filename)},
                             {"projectId", project_id},
                             {"role", "material"},
                             {"size", bytes->size()}};
  TRY_ASSIGN(SceneResult slot,
             wrap_scene_result(send_api_request("POST", scene_api_url("/uploads"), slot_request)));
  // A refusal with an HTTP status goes back to the page as data, with its status and error object.
  // A call without any status has already become an "offline" error.
  if (!slot.ok) return slot.to_json();
  const json& given = slot.data;
  if (!given.is_object()) return make_error("server_error");
  const auto asset = given.find("assetId");
  const auto address = given.find("uploadUrl");
  // The comparison with end comes first, so a missing member is never dereferenced.
  if (asset == given.end() || !asset->is_string() || !is_valid_api_id(asset->get_ref<const std::string&>()))
    return make_error("server_error");
  if (address == given.end() || !address->is_string() ||
      address->get_ref<const std::string&>().rfind("https://", 0) != 0)
    return make_error("server_error");
  const std::string asset_id = asset->get<std::string>();

  // The bytes go to storage once. A redirection is no proof that they arrived: it fails like a refusal, and
  // the service is told nothing.
  const TransferOutcome put = storage_put(address->get<std::string>(), content_type, *bytes, kPutLimits);
  if (!put.answered() || put.status >= 300) return make_error("upload_failed");

  TRY_ASSIGN(SceneResult done, wrap_scene_result(send_api_request("POST", scene_api_url("/uploads/complete"),
                                                                  json{{"assetId", asset_id}})));
  if (!done.ok) return done.to_json();
  // Built from the slot's identifier; the data of the completion's answer is not passed on.
  return json{{"ok", true}, {"data", {{"assetId", asset_id}}}};
}

Result<json> get_upload_statuses(const std::vector<std::string>& ids) {
  // An empty list or one of 51 identifiers is refused as a whole, not cut to fit.
  if (ids.empty() || ids.size() > kMaxStatusIds) return make_error("invalid_request");
  std::string query;
  for (const auto& id : ids) {
    // One invalid identifier refuses the whole list before any request. Valid identifiers A and B
    // give "ids=A,B", and a duplicate is sent twice.
    if (!is_valid_api_id(id)) return make_error("invalid_request");
    if (!query.empty()) query += ',';
    query += id;
  }
  return scene_request("GET", "/uploads?ids=" + query, std::nullopt);
}

std::vector<CommandSpec> scene_upload_command_specs() {
  return {
      {"scene_upload",
       CommandKind::Async,
       {{"projectId", convert::text},
        {"filename", convert::text},
        {"contentType", convert::text},
        {"data", text_as_sent}},
       StateAccess::none,
       [](CommandContext& ctx) {
         // The data goes on as a reference to the argument's own string; get_ref needs a string
         // there, which text_as_sent has checked.
         return upload_scene_material(ctx.args.text("projectId"), ctx.args.text("filename"),
                                      ctx.args.text("contentType"),
                                      ctx.args.get("data").get_ref<const std::string&>());
       }},
      {"scene_uploads",
       CommandKind::Async,
       {{"ids", convert::text_list}},
       StateAccess::none,
       [](CommandContext& ctx) {
         return get_upload_statuses(ctx.args.get("ids").get<std::vector<std::string>>());
       }},
  };
}

}  // namespace trovalex
