/*
 * Checks the stored token with the service, applies the reply to the store, and builds the record
 * that the three session commands return. refresh_session reads the token, sends it, then takes
 * session_change_mutex and compares the token again before it changes anything. sign_out_session
 * takes the same mutex, so a sign-out during the request makes the late reply superseded instead
 * of bringing the session back. Logout and refresh build their record last, from what the store
 * then holds.
 */
#include "session/session_refresh.hpp"

#include "app/quit_rules.hpp"
#include "core/clock.hpp"
#include "core/json_read.hpp"
#include "core/service_config.hpp"
#include "core/utf8.hpp"
#include "session/device_identity.hpp"
#include "session/http_client.hpp"
#include "session/service_api.hpp"
#include "session/session_store.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

constexpr std::chrono::seconds kRefreshTimeout{15};

RefreshOutcome ended(std::string code) {
  return {RefreshOutcome::Kind::Ended, std::move(code)};
}
// Also the outcome of replies that arrived but cannot be used, such as a 500 or one without a
// token; the stored session is kept.
RefreshOutcome unreachable() {
  return {RefreshOutcome::Kind::Unreachable, {}};
}

}  // namespace

std::mutex& session_change_mutex() {
  static std::mutex m;
  return m;
}

RefreshOutcome refresh_session() {
  const auto store = session_store();
  const auto token = store ? store->read_session_token() : std::nullopt;
  if (!token) return ended("signed_out");

  HttpRequest request;
  request.method = "POST";
  request.url = get_service_base_url() + "/api/desktop/v1/session";
  request.headers = service_headers(*token, std::nullopt);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json{{"deviceId", get_device_id()}, {"platform", "windows"}}.dump();
  const HttpResponse response = perform_http(request, service_limits(kRefreshTimeout));
  if (response.transport_error) return unreachable();

  // An answer that cannot be read, or nests too deeply, is no answer.
  auto read = parse_json(response.body);
  const json body = read ? std::move(read).value() : json(json::value_t::discarded);
  // Locked only once the reply is in, so a sign-out need not wait for a request of up to 15
  // seconds. The token comparison must stay under this lock, with the changes that rely on it.
  std::lock_guard lock(session_change_mutex());
  // A sign-out or a newer sign-in happened meanwhile: this answer no longer concerns the stored session.
  if (store->read_session_token() != token) return {RefreshOutcome::Kind::Unreachable, {}, true};

  // Tested before the body is, so a 401 with an unreadable body still ends the session, as
  // "session_expired".
  if (response.status == 401 || response.status == 403) {
    const json::json_pointer code_at("/error/code");
    const bool mismatch =
        !body.is_discarded() && body.contains(code_at) && body[code_at] == "device_mismatch";
    store->sign_out();
    return ended(mismatch ? "device_revoked" : "session_expired");
  }
  if (response.status >= 400 || body.is_discarded()) return unreachable();
  const json::json_pointer token_at("/data/token");
  if (!body.contains(token_at) || !body[token_at].is_string()) return unreachable();
  const std::string fresh = body[token_at].get<std::string>();
  // A blank token is no answer: the stored session stays.
  if (utf8::trim(fresh).empty() || !store->save_session_token(fresh)) return unreachable();

  const json::json_pointer admin_at("/data/capabilities/admin");
  // Set from each accepted reply: a capability that is missing or not true withdraws one granted
  // earlier. A reply without a profile, by contrast, leaves the stored profile in place.
  process_flags().admin_capability = body.contains(admin_at) && body[admin_at] == true;
  const json::json_pointer profile_at("/data/profile");
  if (body.contains(profile_at) && body[profile_at].is_object())
    (void)store->save_profile(body[profile_at].dump());
  return {RefreshOutcome::Kind::Refreshed, {}};
}

json build_session_record(const AppState& state) {
  const auto store = session_store();
  const bool connected = store && store->read_session_token().has_value();
  json record = {
      {"connected", connected},
      {"reason", connected ? "connecté" : "non connecté"},
      {"online", connected && state.online.load()},
      {"device", get_device_id().substr(0, 8)},
  };
  // Without a token, "profile" and "admin" are left out of the record; with one, a missing or
  // unreadable profile is null.
  if (connected) {
    json profile = nullptr;
    if (auto text = store->read_profile()) {
      auto parsed = parse_json(*text);
      if (parsed && parsed->is_object()) profile = std::move(parsed).value();
    }
    record["profile"] = std::move(profile);
    record["admin"] = process_flags().admin_capability.load();
  }
  return record;
}

void sign_out_session(AppState& state) {
  stop_job(state.job_slot);
  stop_downloads(state);
  std::lock_guard lock(session_change_mutex());
  if (auto store = session_store()) {
    store->sign_out();
  } else {
    // SessionStore::sign_out clears this flag itself; with no store it has to be done here.
    process_flags().admin_capability = false;
  }
  state.online = false;
}

std::vector<CommandSpec> session_command_specs() {
  return {
      {"session_state",
       CommandKind::Sync,
       {},
       StateAccess::needed,
       [](CommandContext& ctx) -> Result<json> { return build_session_record(*ctx.state); }},
      {"session_logout",
       CommandKind::Sync,
       {},
       StateAccess::needed,
       [](CommandContext& ctx) -> Result<json> {
         sign_out_session(*ctx.state);
         return build_session_record(*ctx.state);
       }},
      {"session_refresh",
       CommandKind::Async,
       {},
       StateAccess::needed,
       [](CommandContext& ctx) -> Result<json> {
         const RefreshOutcome outcome = refresh_session();
         // A superseded outcome says nothing about the present session, so online is left alone.
         // Unreachable clears it, while the token, and so "connected", stays.
         if (!outcome.superseded) ctx.state->online = outcome.kind == RefreshOutcome::Kind::Refreshed;
         json record = build_session_record(*ctx.state);
         // The end code replaces the general reason, for example "device_revoked" in place of "non
         // connecté".
         if (outcome.kind == RefreshOutcome::Kind::Ended) record["reason"] = outcome.end_code;
         record["checkedAt"] = unix_now_secs();
         return record;
       }},
  };
}

}  // namespace trovalex
