#include "session/browser_sign_in.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <httplib.h>
#include <sodium.h>
#include <sys/socket.h>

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
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string sign_in_page_url(int port, const std::string& state) {
  return get_service_base_url() + "/desktop/connexion?port=" + std::to_string(port) + "&state=" + state +
         "&device=" + get_device_id() + "&platform=" + std::string(config::kPlatform) +
         "&version=" + std::string(config::kVersion);
}

std::string refusal_code(const std::string& error) {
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
  httplib::Server server;
  // The port is ours alone: address reuse for a quick restart, but never SO_REUSEPORT, which would let
  // another program listen on it too.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return make_error("login_failed");
  process_flags().sign_in_cancel_requested = false;
  const std::string state = random_hex(24);

  std::mutex mutex;
  std::condition_variable decided;
  std::optional<Result<void>> outcome;
  auto handle = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/callback") {
      res.status = 404;
      return;
    }
    std::lock_guard lock(mutex);
    if (outcome) {  // already decided: this sign-in is over
      res.status = 404;
      return;
    }
    const auto given_state = query_param(req.target, "state");
    if (!given_state || *given_state != state) {
      res.status = 400;
      res.set_content("Requête refusée.", "text/plain; charset=UTF-8");
      return;
    }
    const auto error = query_param(req.target, "error");
    const auto token = query_param(req.target, "token");
    if (error) {
      res.status = 403;
      res.set_content(sign_in_page_html(false), "text/html; charset=utf-8");
      outcome = make_error(refusal_code(*error));
    } else if (!token) {
      res.status = 400;
      return;
    } else {
      {
        std::lock_guard session_lock(session_change_mutex());
        if (auto store = session_store()) (void)store->save_session_token(*token);
      }
      res.status = 200;
      res.set_content(sign_in_page_html(true), "text/html; charset=utf-8");
      outcome = Result<void>();
    }
    decided.notify_all();
  };
  for (auto route : {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put,
                     &httplib::Server::Delete, &httplib::Server::Options}) {
    (server.*route)(".*", handle);
  }
  server.Patch(".*", handle);
  // The server ignores a stop that comes before it runs, so nothing goes on until it listens (or its loop has
  // already ended): an early answer or an immediate cancel then always ends the listener.
  std::atomic<bool> listener_done = false;
  std::thread listener([&] {
    server.listen_after_bind();
    listener_done = true;
  });
  while (!server.is_running() && !listener_done)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  if (options.open) options.open(sign_in_page_url(port, state));

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  Result<void> result = make_error("login_timeout");
  {
    std::unique_lock lock(mutex);
    while (true) {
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
      decided.wait_for(lock, std::min<std::chrono::steady_clock::duration>(options.poll, deadline - now));
    }
    if (!outcome) outcome = result;  // later callbacks find the sign-in over
  }
  server.stop();
  listener.join();
  return result;
}

std::vector<CommandSpec> sign_in_command_specs() {
  return {
      {"session_login",
       CommandKind::Async,
       {},
       true,
       [](CommandContext& ctx) -> Result<json> {
         Host& host = ctx.host;
         SignInOptions options;
         options.open = [&host](const std::string& url) { (void)open_in_browser(host, url, "login.open"); };
         if (auto signed_in = sign_in_with_browser(options); !signed_in) return signed_in.error();
         if (read_session_token()) (void)refresh_session();
         // Online only while the follow-up refresh kept the session.
         ctx.state->online = read_session_token().has_value();
         host.show_main_window();
         return build_session_record(*ctx.state);
       }},
      {"session_login_cancel",
       CommandKind::Sync,
       {},
       false,
       [](CommandContext&) -> Result<json> {
         process_flags().sign_in_cancel_requested = true;
         return json(nullptr);
       }},
  };
}

}  // namespace trovalex
