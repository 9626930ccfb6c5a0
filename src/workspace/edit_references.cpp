/*
 * Stores a reference picture through declare, PUT and complete, and reads or removes one by its
 * identifier. The order is fixed by the data: the answer to the declaration supplies both the
 * address that receives the bytes and the identifier that the completion names. Input is checked
 * and decoded before the first request, so bad input costs no network traffic. The command
 * handlers only take arguments from the context, and no state is kept between calls.
 */
#include "workspace/edit_references.hpp"

#include "core/base64.hpp"
#include "workspace/api_id.hpp"
#include "workspace/storage_transfer.hpp"
#include "workspace/workspace_api.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

// The match is exact and case-sensitive: "image/PNG" is refused.
bool accepted_type(const std::string& type) {
  return type == "image/png" || type == "image/jpeg" || type == "image/webp";
}

std::string references_path(const std::string& project_id) {
  return "/projets/" + project_id + "/references";
}

// Shared by the read and the removal, which differ only in the HTTP method. Both identifiers must
// pass the check before they are joined into the path.
Result<json> reference_request(CommandContext& ctx, const char* method) {
  const std::string project_id = ctx.args.text("projectId");
  const std::string ref_id = ctx.args.text("refId");
  if (!is_valid_api_id(project_id) || !is_valid_api_id(ref_id)) return make_error("invalid_request");
  return workspace_code_request(method, workspace_api_url(references_path(project_id) + "/" + ref_id),
                                std::nullopt);
}

Result<json> edit_reference_upload(CommandContext& ctx) {
  return upload_edit_reference(ctx.args.text("projectId"), ctx.args.text("contentType"),
                               ctx.args.text("data"));
}

Result<json> edit_reference_get(CommandContext& ctx) {
  return reference_request(ctx, "GET");
}

Result<json> edit_reference_delete(CommandContext& ctx) {
  return reference_request(ctx, "DELETE");
}

}  // namespace

Result<json> upload_edit_reference(const std::string& project_id, const std::string& content_type,
                                   const std::string& data) {
  if (!is_valid_api_id(project_id)) return make_error("project_missing");
  if (!accepted_type(content_type)) return make_error("invalid_request");
  // Decoded here because the declaration states the size in bytes, not the length of the text:
  // "TWFu" has four characters and decodes to 3 bytes, so the size is 3.
  const auto bytes = decode_base64_strict(data);
  if (!bytes) return make_error("invalid_request");

  json declaration = json::object();
  declaration["contentType"] = content_type;
  declaration["size"] = bytes->size();
  TRY_ASSIGN(json declared,
             workspace_code_request("POST", workspace_api_url(references_path(project_id)), declaration));
  // The tests run left to right, so a member is read only once it is known to exist. The
  // identifier is validated even though the service sent it, because it becomes part of the
  // completion's path.
  if (!declared.is_object() || !declared.contains("id") || !declared["id"].is_string() ||
      !is_valid_api_id(declared["id"].get_ref<const std::string&>()) || !declared.contains("uploadUrl") ||
      !declared["uploadUrl"].is_string()) {
    return make_error("server_error");
  }
  const std::string id = declared["id"].get<std::string>();
  const std::string upload_url = declared["uploadUrl"].get<std::string>();
  // Bytes go only to an https storage address.
  if (upload_url.rfind("https://", 0) != 0) return make_error("server_error");

  const TransferOutcome sent =
      storage_put(upload_url, content_type, *bytes, storage_put_limits(std::chrono::seconds(120)));
  // A redirect is not followed, so the bytes have not been stored: a 3xx fails like an error status.
  if (!sent.answered() || sent.status >= 300) return make_error("upload_failed");

  // Reached only after storage has answered with a status below 300; a refused PUT leaves the
  // declaration without a completion.
  TRY_ASSIGN(
      json completed,
      workspace_code_request("POST", workspace_api_url(references_path(project_id) + "/" + id + "/complete"),
                             json::object()));
  // A completion answer without a status still counts as success, and the caller gets null as the
  // status.
  json status = nullptr;
  if (completed.is_object() && completed.contains("status")) status = completed["status"];
  return json{{"id", id}, {"status", status}};
}

// The argument names are the keys that the handlers read from the context, so both sides must
// change together.
std::vector<CommandSpec> edit_reference_specs() {
  return {
      {"edit_reference_upload",
       CommandKind::Async,
       {{"projectId", convert::text}, {"contentType", convert::text}, {"data", convert::text}},
       StateAccess::none,
       edit_reference_upload},
      {"edit_reference_get",
       CommandKind::Async,
       {{"projectId", convert::text}, {"refId", convert::text}},
       StateAccess::none,
       edit_reference_get},
      {"edit_reference_delete",
       CommandKind::Async,
       {{"projectId", convert::text}, {"refId", convert::text}},
       StateAccess::none,
       edit_reference_delete},
  };
}

}  // namespace trovalex
