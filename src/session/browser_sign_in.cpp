#include "session/browser_sign_in.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include <sodium.h>

#include "app/loopback_callback_server.hpp"
#include "app/media_server.hpp"
#include "app_config.hpp"
#include "core/app_state.hpp"
#include "core/service_config.hpp"
#include "core/url_text.hpp"
#include "session/device_identity.hpp"
#include "session/opener.hpp"
#include "session/session_refresh.hpp"
#include "session/session_store.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

// The first value of a query parameter of a request target, form-decoded.
std::optional<std::string> query_param(const std::string& target, const std::string& name) {
  const auto mark = target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::string_view query(target);
  query.remove_prefix(mark + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq), true) == name) {
      // A name without "=" gives an empty text, which callers can tell from a missing parameter.
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

// Values go in without escaping, so `state` must need none; the hex digits made by
// sign_in_with_browser do not.
std::string sign_in_page_url(int port, const std::string& state) {
  return get_service_base_url() + "/desktop/connexion?port=" + std::to_string(port) + "&state=" + state +
         "&device=" + get_device_id() + "&platform=" + std::string(config::kPlatform) +
         "&version=" + std::string(config::kVersion);
}

std::string refusal_code(const std::string& error) {
  // At most 40 characters of a to z and "_" are passed on: "access_denied" gives
  // "login_refused:access_denied", while "Access denied" gives the bare code.
  bool plain = error.size() < 41;
  for (char c : error)
    plain = plain && ((c >= 'a' && c <= 'z') || c == '_');
  return plain ? "login_refused:" + error : "login_refused";
}

std::string sign_in_page_html(bool success) {
  const char* title = success ? "Connexion réussie" : "Connexion non aboutie";
  const char* text = success ? "Vous pouvez fermer cet onglet et revenir dans Trovalex."
                             : "Revenez dans Trovalex pour en savoir plus.";
  return std::string(
             "<!doctype html><meta charset=utf-8><title>Trovalex</title><body style=\"font-family:system-ui;"
             "background:#0b0d12;color:#e8eaf0;display:grid;place-items:center;height:100vh;margin:0\">"
             "<div style=\"text-align:center\"><h1>") +
         title + "</h1><p>" + text + "</p></div>";
}

Result<void> sign_in_with_browser(const SignInOptions& options) {
  if (sodium_init() < 0) return make_error("login_failed");
  const std::string state = random_hex(24);
  std::mutex mutex;
  std::condition_variable decided;
  std::optional<Result<void>> outcome;
  auto handle = [&](const std::string& target) -> CallbackAnswer {
    if (target.substr(0, target.find_first_of("?#")) != "/callback") return {404, "", ""};
    std::lock_guard lock(mutex);
    if (outcome) return {404, "", ""};  // already decided: this sign-in is over
    const auto given_state = query_param(target, "state");
    // The state ties a callback to the page opened by this sign-in. A wrong or missing one is
    // turned away without setting `outcome`, so the wait goes on for the right callback.
    if (!given_state || *given_state != state) {
      return {400, "Requête refusée.", "text/plain; charset=UTF-8"};
    }
    const auto error = query_param(target, "error");
    const auto token = query_param(target, "token");
    // Tested before the token: a callback with both is a refusal and stores nothing.
    if (error) {
      outcome = make_error(refusal_code(*error));
      decided.notify_all();
      return {403, sign_in_page_html(false), "text/html; charset=utf-8"};
    }
    if (!token) return {400, "", ""};
    Result<void> stored = make_error("dossier de session inconnu");
    {
      // The outer mutex stays held during the save, so a time-out or cancel cannot be recorded
      // halfway: the waiting loop gets the lock back only once `outcome` is set.
      std::lock_guard session_lock(session_change_mutex());
      if (auto store = session_store()) stored = store->save_session_token(*token);
    }
    if (!stored) {
      // Nothing is signed in: the browser and the page both hear that the sign-in did not come through.
      std::fprintf(stderr, "[app] connexion non enregistrée : %s\n", stored.message().c_str());
      outcome = make_error(kSignInUnsaved);
      decided.notify_all();
      return {403, sign_in_page_html(false), "text/html; charset=utf-8"};
    }
    outcome = Result<void>();
    decided.notify_all();
    return {200, sign_in_page_html(true), "text/html; charset=utf-8"};
  };
  // Port 0 lets the system pick a free port, read back below. The handler uses this function's
  // locals by reference, so the server has to stop before they go out of scope.
  auto server = LoopbackCallbackServer::start("127.0.0.1", 0, handle);
  if (!server) return make_error("login_failed");
  const int port = server->port();
  // The flag is shared by the process; a cancel left from before would end this sign-in at once.
  process_flags().sign_in_cancel_requested = false;

  if (options.open) options.open(sign_in_page_url(port, state));

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  Result<void> result = make_error("login_timeout");
  {
    std::unique_lock lock(mutex);
    while (true) {
      // Looked at before the deadline and the cancel, so a sign-in stored at the last moment still
      // counts.
      if (outcome) {
        result = *outcome;
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      if (process_flags().sign_in_cancel_requested.exchange(false)) {
        result = make_error("login_cancelled");
        break;
      }
      // A cancel only sets a flag and wakes nobody, hence waits of at most options.poll; the
      // remaining time caps the last one.
      decided.wait_for(lock, std::min<std::chrono::steady_clock::duration>(options.poll, deadline - now));
    }
    // Without this, a callback arriving after a time-out or cancel could still store its token.
    if (!outcome) outcome = result;  // later callbacks find the sign-in over
  }
  // Later requests to the port find nothing.
  server.reset();
  return result;
}

std::vector<CommandSpec> sign_in_command_specs() {
  return {
      {"session_login",
       CommandKind::Async,
       {},
       StateAccess::needed,
       [](CommandContext& ctx) -> Result<json> {
         Host& host = ctx.host;
         SignInOptions options;
         options.open = [&host](const std::string& url) { (void)open_in_browser(host, url, "login.open"); };
         // A failed sign-in returns here and leaves `online` as it was.
         if (auto signed_in = sign_in_with_browser(options); !signed_in) return signed_in.error();
         // Online only when the follow-up refresh reached the service and it kept the session: a token
         // stored while the service cannot be reached, or while it fails, is a session not yet confirmed.
         const bool confirmed =
             read_session_token() && refresh_session().kind == RefreshOutcome::Kind::Refreshed;
         ctx.state->online = confirmed;
         host.show_main_window();
         return build_session_record(*ctx.state);
       }},
      {"session_login_cancel",
       CommandKind::Sync,
       {},
       StateAccess::none,
       [](CommandContext&) -> Result<json> {
         process_flags().sign_in_cancel_requested = true;
         return json(nullptr);
       }},
  };
}

}  // namespace trovalex
