/*
 * Links a platform account by sending the user through the browser. For TikTok, loopback servers
 * open first, because their port is part of the redirect address; the service then supplies the
 * authorisation address, and a loop takes requests from the servers' queue until one carries a
 * result, the deadline passes or connect_generation moves on. The code received is exchanged
 * through the service, never with TikTok directly. The other platforms need no callback: their
 * availability is checked and a page of the site is opened. The two commands at the end start a
 * connection and cancel a waiting one.
 */
#include "publish/account_connect.hpp"

#include <array>
#include <memory>
#include <string_view>

#include "app/media_server.hpp"
#include "core/service_config.hpp"
#include "core/url_text.hpp"
#include "core/utf8.hpp"
#include "publish/publication_api.hpp"
#include "session/device_identity.hpp"
#include "session/opener.hpp"
#include "session/service_api.hpp"

namespace trovalex {

using nlohmann::json;

std::atomic<std::uint64_t> connect_generation{0};

namespace {

constexpr int kServerAttempts = 20;
constexpr std::size_t kVerifierBytes = 48;
constexpr const char* kLinkedAccountsPath = "/dashboard/reglages/comptes-lies";
constexpr const char* kBrowserSource = "publish.connect";

const std::vector<FieldSpec>& page_fields() {
  static const std::vector<FieldSpec> fields = [] {
    std::vector<FieldSpec> list;
    for (const char* key : {"done", "failed", "cancelled", "back"}) {
      FieldSpec field{key, false, convert::text};
      // An explicit null is handed to the text converter instead of counting as missing, so a null
      // "done" is refused and does not fall back to the default.
      field.null_is_absent = false;
      list.push_back(std::move(field));
    }
    return list;
  }();
  return fields;
}

// The servers of one attempt and the queue they feed. Released in this order: the queue stops taking
// requests (those waiting are answered), then the servers stop and their ports close.
struct CallbackSession {
  // Declared before the servers, which are started with a reference to it: members are destroyed
  // in reverse order, so the queue outlives them.
  std::unique_ptr<CallbackQueue> queue = std::make_unique<CallbackQueue>();
  std::vector<std::unique_ptr<CallbackServer>> servers;
  int port = 0;

  CallbackSession() = default;
  CallbackSession(const CallbackSession&) = delete;
  CallbackSession& operator=(const CallbackSession&) = delete;
  ~CallbackSession() {
    queue->close();
    servers.clear();
  }
};

// A server on 127.0.0.1 with a port of the system's choice and, when the machine has an IPv6 loopback, one
// on [::1] with the same port, since the browser may reach "localhost" on either.
Result<std::unique_ptr<CallbackSession>> open_callback_servers(const CallbackListeners& listeners) {
  for (int attempt = 0; attempt < kServerAttempts; ++attempt) {
    auto session = std::make_unique<CallbackSession>();
    auto ipv4 = listeners.start("127.0.0.1", 0, *session->queue);
    if (!ipv4) return make_error("connexion impossible : réessayez");
    session->port = ipv4->port();
    session->servers.push_back(std::move(ipv4));
    if (auto ipv6 = listeners.start("::1", session->port, *session->queue)) {
      session->servers.push_back(std::move(ipv6));
      return session;
    }
    // No IPv6 loopback here, so "localhost" can only mean the IPv4 server already running.
    if (!listeners.probe_ipv6()) return session;
    // The port is taken on [::1]: this attempt's server goes and another port is tried.
  }
  return make_error("connexion TikTok impossible : réessayez");
}

Result<json> linked_accounts_connection(Host& host, const std::string& platform) {
  // Called for its refusal alone: an unknown or unavailable platform stops here, before a browser
  // tab opens. The address it returns is not the one opened.
  TRY_ASSIGN([[maybe_unused]] std::string checked, check_connect_url(platform));
  // Without a web session address, the plain page address is used.
  const std::string url =
      request_web_session_url(kLinkedAccountsPath).value_or(get_service_base_url() + kLinkedAccountsPath);
  if (auto opened = open_in_browser(host, url, kBrowserSource); !opened) return opened.error();
  return json{{"opened", true}};
}

struct StartReply {
  std::string authorize_url;
  std::string state;
};

Result<StartReply> read_start_reply(const json& data) {
  // Null stands for a reply that is no object, a missing member or one that is not a text. The
  // pointer leads into data, so it is used before data goes away.
  const auto text_member = [&](const char* key) -> const json* {
    if (!data.is_object()) return nullptr;
    const auto it = data.find(key);
    return it != data.end() && it->is_string() ? &*it : nullptr;
  };
  const json* authorize_url = text_member("authorizeUrl");
  if (!authorize_url) return make_error("adresse TikTok absente");
  const json* state = text_member("state");
  // It may be empty: a callback must still carry it (one without is refused), and the exchange the code
  // leads to is bound to this attempt's verifier.
  if (!state) return make_error("état de connexion absent");
  StartReply reply{authorize_url->get<std::string>(), state->get<std::string>()};
  // The origin ends with a slash, so a longer host name that merely begins the same way does not
  // pass.
  if (!std::string_view(reply.authorize_url).starts_with(kTikTokOrigin))
    return make_error("adresse TikTok refusée");
  return reply;
}

Result<json> tiktok_connection(Host& host, const ConnectPages& pages, const ConnectOptions& options) {
  // Taking a number also ends an earlier wait: if connection 4 is waiting and this one becomes 5,
  // the earlier loop reads 5 on its next turn and returns "cancelled".
  const std::uint64_t generation = ++connect_generation;
  TRY_ASSIGN(std::unique_ptr<CallbackSession> session, open_callback_servers(options.listeners));
  // Kept for the whole attempt, because OAuth expects the exchange to repeat the redirect address
  // given at the start.
  const std::string redirect_uri = "http://localhost:" + std::to_string(session->port) + "/callback/";
  const std::string verifier = random_hex(kVerifierBytes);
  // Only the hash goes out at the start; the verifier itself is sent with the code, which proves
  // that both requests come from the same attempt.
  const std::string challenge = sha256_hex(verifier);

  TRY_ASSIGN(json started,
             call_publication_api("POST", "/tiktok/debut",
                                  json{{"codeChallenge", challenge}, {"redirectUri", redirect_uri}}));
  TRY_ASSIGN(StartReply start, read_start_reply(started));
  if (auto opened = open_in_browser(host, start.authorize_url, kBrowserSource); !opened)
    return opened.error();

  CallbackQueue& queue = *session->queue;
  // The clock starts once the browser is open, so the service calls above do not shorten the
  // user's time.
  const auto deadline = options.now() + options.limit;
  while (true) {
    // Looked at before each request, so a stream of stray requests cannot prolong the wait. An
    // idle wait ends at most about one poll late: some 300.5 s with the defaults.
    if (options.now() >= deadline) return make_error("timeout");
    if (connect_generation.load() != generation) return make_error("cancelled");
    auto request = queue.next(options.poll);
    if (!request) continue;
    const auto target = parse_callback_target(request->target);
    // Browsers also ask for other things, such as an icon; those get a 404 and the wait goes on.
    if (!target || (target->path != "/callback" && target->path != "/callback/")) {
      queue.answer(*request, CallbackAnswer{404, "", ""});
      continue;
    }
    const auto state = get_query_param(*target, "state");
    // Checked before "error" and "code", so a request from another attempt can neither fail this
    // one nor supply its code. It is answered and the wait continues.
    if (!state || *state != start.state) {
      queue.answer(*request, CallbackAnswer{400, "Requête refusée.", "text/plain; charset=UTF-8"});
      continue;
    }
    if (const auto error = get_query_param(*target, "error")) {
      // The standard OAuth error for a user who says no. It gives the same "cancelled" text as
      // publish_connect_cancel, while other errors are reported as failures.
      const bool declined = *error == "access_denied";
      queue.answer(*request,
                   render_connect_result_page(declined ? pages.cancelled : pages.failed, pages.back));
      if (declined) return make_error("cancelled");
      return make_error("TikTok a refusé : " + *error);
    }
    if (const auto code = get_query_param(*target, "code")) {
      // The exchange runs while the browser waits for its answer, so the page shown tells the real
      // outcome.
      auto exchanged = call_publication_api("POST", "/tiktok/echange",
                                            json{{"code", *code},
                                                 {"codeVerifier", verifier},
                                                 {"redirectUri", redirect_uri},
                                                 {"state", start.state}});
      // Must come before either return: leaving the function destroys the session, which closes
      // the queue and the servers.
      queue.answer(*request, render_connect_result_page(exchanged ? pages.done : pages.failed, pages.back));
      if (!exchanged) return exchanged.error();
      return json{{"account", extract_connected_account(std::move(exchanged).value())}};
    }
    // The state matches but there is neither an error nor a code: refused, and the wait goes on.
    queue.answer(*request, CallbackAnswer{400, "", ""});
  }
}

Result<json> connect_pages_arg(const JsonNode& node) {
  // The pages read here are dropped; the body of publish_connect reads them again from the
  // argument.
  TRY_ASSIGN([[maybe_unused]] ConnectPages checked, read_connect_pages(node));
  return kept_as_sent();
}

}  // namespace

ConnectPages default_connect_pages() {
  return {"Compte TikTok connecté", "Connexion TikTok non aboutie", "Connexion TikTok annulée",
          "Vous pouvez fermer cet onglet et revenir dans Trovalex."};
}

Result<ConnectPages> read_connect_pages(const JsonNode& node) {
  ConnectPages pages = default_connect_pages();
  if (node.value.is_null()) return pages;
  TRY_ASSIGN(auto fields, read_struct("ConnectPages", page_fields(), node));
  const std::array<std::pair<const char*, std::string*>, 4> members = {{{"done", &pages.done},
                                                                        {"failed", &pages.failed},
                                                                        {"cancelled", &pages.cancelled},
                                                                        {"back", &pages.back}}};
  // Only the members found overwrite their text: an object with just "done" changes one and leaves
  // three defaults.
  for (const auto& [key, slot] : members) {
    const auto it = fields.find(key);
    if (it != fields.end()) *slot = it->second.get<std::string>();
  }
  return pages;
}

Result<std::string> check_connect_url(const std::string& platform) {
  // Refused before any network call.
  if (platform != "youtube" && platform != "facebook" && platform != "instagram")
    return make_error("plateforme inconnue");
  TRY_ASSIGN(json data, call_publication_api("GET", "/comptes"));
  // The member at "/connectUrls/{platform}".
  const json* address = nullptr;
  if (data.is_object()) {
    const auto urls = data.find("connectUrls");
    if (urls != data.end() && urls->is_object()) {
      const auto it = urls->find(platform);
      if (it != urls->end()) address = &*it;
    }
  }
  if (!address || !address->is_string()) return make_error("connexion indisponible pour cette plateforme");
  std::string url = address->get<std::string>();
  // The added slash ends the host name, as in the TikTok check.
  if (!std::string_view(url).starts_with(get_service_base_url() + "/"))
    return make_error("adresse de connexion refusée");
  return url;
}

std::optional<CallbackTarget> parse_callback_target(const std::string& target) {
  if (target.empty() || target[0] != '/') return std::nullopt;
  std::string_view rest(target);
  // The fragment goes first, so a question mark inside it is not taken for the start of the query.
  // For "/callback?code=a%20b&state=x#z" the path is "/callback" and the pairs are code "a b" and
  // state "x".
  rest = rest.substr(0, rest.find('#'));
  CallbackTarget parsed;
  const auto mark = rest.find('?');
  parsed.path = std::string(rest.substr(0, mark));
  if (mark == std::string_view::npos) return parsed;
  std::string_view query = rest.substr(mark + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Empty pieces, as between the two ampersands of "a=1&&b=2", are skipped.
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      // A name without an equals sign gets an empty value; with several, the first one splits, so
      // "a=b=c" gives "b=c".
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      // Decoding comes after splitting, so an encoded ampersand or equals sign stays inside its
      // value. It can yield bytes that are not UTF-8, on which the json library throws by default
      // when writing, hence the clean-up last.
      parsed.query.emplace_back(utf8::sanitize(percent_decode(pair.substr(0, eq), true)),
                                utf8::sanitize(percent_decode(value, true)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return parsed;
}

// None means the name is absent, which differs from an empty value: an empty expected state is met
// by "state=" but not by a query without it.
std::optional<std::string> get_query_param(const CallbackTarget& target, const std::string& name) {
  for (const auto& [key, value] : target.query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

json extract_connected_account(json data) {
  if (data.is_object()) {
    const auto it = data.find("account");
    if (it != data.end()) return std::move(*it);
  }
  return data;
}

Result<json> connect_platform_account(Host& host, const std::string& platform, const ConnectPages& pages,
                                      const ConnectOptions& options) {
  if (platform == "tiktok") return tiktok_connection(host, pages, options);
  // Unknown names come here too and are refused by check_connect_url.
  return linked_accounts_connection(host, platform);
}

std::vector<CommandSpec> connect_command_specs() {
  return {
      {"publish_connect",
       CommandKind::Async,
       {{"platform", convert::text}, {"pages", connect_pages_arg, ArgPresence::optional}},
       StateAccess::none,
       [](CommandContext& ctx) -> Result<json> {
         TRY_ASSIGN(ConnectPages pages, read_connect_pages(JsonNode{ctx.args.get("pages"), "", nullptr}));
         return connect_platform_account(ctx.host, ctx.args.text("platform"), pages);
       }},
      {"publish_connect_cancel",
       CommandKind::Sync,
       {},
       StateAccess::none,
       [](CommandContext&) -> Result<json> {
         // Returns at once; a waiting connection notices within about one poll. With none waiting,
         // the next one simply takes a higher number.
         ++connect_generation;
         return json(nullptr);
       }},
  };
}

}  // namespace trovalex
