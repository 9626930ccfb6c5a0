/*
 * Holds the cloud switch in cloud.json, answers the page's commands about it and starts the
 * sender. The raw read and write functions take no lock, so code that changes the file holds
 * cloud_lock() from its read to its write, as the sender does too. Switching the mode asks the
 * service first and then settles the local state from its answer. The two flags are shared with
 * the sender and also feed the status.
 */
#include "workspace/cloud_state.hpp"

#include "core/app_state.hpp"
#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/json_read.hpp"
#include "core/service_config.hpp"
#include "session/service_api.hpp"
#include "workspace/cloud_sender.hpp"

namespace trovalex {

using nlohmann::json;
namespace fs = std::filesystem;

std::atomic<bool> cloud_sender_running{false};
std::atomic<bool> cloud_rescan_requested{false};

namespace {

json default_cloud_file() {
  return json{{"enabled", false}, {"since", 0}, {"sent", json::object()}};
}

Result<json> cloud_state(CommandContext& ctx) {
  return read_cloud_status(ctx.state->paths.data_dir);
}

Result<json> cloud_set(CommandContext& ctx) {
  return cloud_set_enabled(ctx.state->threads, ctx.state->paths.data_dir, ctx.host,
                           ctx.args.boolean("enabled"));
}

Result<json> cloud_sync(CommandContext& ctx) {
  // The switch is not tested here: a sender started while the mode is off ends its first pass
  // before collecting clips.
  spawn_cloud_sender(ctx.state->threads, ctx.state->paths.data_dir, ctx.host);
  return json(nullptr);
}

}  // namespace

std::mutex& cloud_lock() {
  static std::mutex lock;
  return lock;
}

fs::path cloud_file_path(const fs::path& data_dir) {
  return data_dir / "cloud.json";
}

json read_cloud_file(const fs::path& data_dir) {
  const auto text = read_file(cloud_file_path(data_dir), kCloudFileCeiling);
  if (!text) return default_cloud_file();
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return default_cloud_file();
  return std::move(parsed).value();
}

std::string cloud_file_text(const json& file) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  return file.dump(2, ' ', false, json::error_handler_t::replace);
}

Result<void> write_cloud_file(const fs::path& data_dir, const json& file) {
  return write_file_atomic(cloud_file_path(data_dir), cloud_file_text(file));
}

json cloud_status_of(const json& file) {
  const bool enabled = file.contains("enabled") && file["enabled"] == true;
  const std::size_t sent = file.contains("sent") && file["sent"].is_object() ? file["sent"].size() : 0;
  return json{{"enabled", enabled}, {"sending", cloud_sender_running.load()}, {"sent", sent}};
}

json set_cloud_enabled(const fs::path& data_dir, bool enabled) {
  json held;
  {
    // One lock spans the read, the change and the write, so a clip the sender records meanwhile is
    // not overwritten.
    std::lock_guard<std::mutex> guard(cloud_lock());
    json file = read_cloud_file(data_dir);
    const bool was_on = file.contains("enabled") && file["enabled"] == true;
    json changed = file;
    changed["enabled"] = enabled;
    // since moves only on a change from off to on. Switching on while already on keeps the earlier
    // time, so clips finished after it remain candidates.
    if (!was_on && enabled) changed["since"] = unix_now_secs();
    // What the page is told is what the file holds: a failed write leaves the earlier state.
    held = write_cloud_file(data_dir, changed) ? std::move(changed) : std::move(file);
  }
  return cloud_status_of(held);
}

json read_cloud_status(const fs::path& data_dir) {
  json file;
  {
    std::lock_guard<std::mutex> guard(cloud_lock());
    file = read_cloud_file(data_dir);
  }
  return cloud_status_of(file);
}

std::string cloud_error_code(std::uint16_t status, const std::optional<json>& body) {
  const json* candidate = nullptr;
  if (body && body->is_object() && body->contains("code")) {
    candidate = &(*body)["code"];
  } else if (body) {
    const json::json_pointer nested("/error/code");
    if (body->contains(nested)) candidate = &(*body)[nested];
  }
  if (candidate && candidate->is_string()) return candidate->get<std::string>();
  // A 403 without a text code thus counts as plan_required, which makes the sender stop and switch
  // the local mode off.
  return status == 403 ? "plan_required" : "server_error";
}

std::string cloud_api_url(const std::string& path) {
  return get_service_base_url() + "/api/desktop/v1/cloud" + path;
}

json cloud_set_enabled(BlockingPool& threads, const fs::path& data_dir, Host& host, bool enabled) {
  ApiResult result = send_api_request("PUT", cloud_api_url(""), json{{"enabled", enabled}});
  json status;
  // Only an answered refusal counts. After a transport failure this stays null and the local
  // switch still takes the requested value.
  const auto* refused = result.failure ? std::get_if<StatusFailure>(&*result.failure) : nullptr;
  if (!refused) {
    status = set_cloud_enabled(data_dir, enabled);
  } else {
    const std::string code = cloud_error_code(refused->status, refused->body);
    // A refusal leaves the local mode off whichever way the switch was asked to go; its code is
    // added only to an attempt to switch on.
    status = set_cloud_enabled(data_dir, false);
    if (enabled) status["code"] = code;
  }
  // Tests the resulting status rather than the argument, so a failed write that left the mode off
  // starts no sender.
  if (status["enabled"] == true) spawn_cloud_sender(threads, data_dir, host);
  return status;
}

std::vector<CommandSpec> cloud_command_specs() {
  return {
      {"cloud_state", CommandKind::Sync, {}, StateAccess::needed, cloud_state},
      {"cloud_set", CommandKind::Async, {{"enabled", convert::boolean}}, StateAccess::needed, cloud_set},
      {"cloud_sync", CommandKind::Sync, {}, StateAccess::needed, cloud_sync},
  };
}

}  // namespace trovalex
