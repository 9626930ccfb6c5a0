/*
 * Tests the connection of a TikTok account from the start request to the final page, with real
 * callback servers on the loopback and a fake service and host around them. A connection blocks
 * until a callback, a cancel or its deadline, so the fixture runs it on a second thread, reads its
 * port from the recorded start request and then plays the browser. Each end is judged by the page
 * shown, the result returned, the requests sent and the ports released. The last tests send the
 * same work through the command dispatcher, where the test thread has to pump the host to receive
 * answers. A process-wide counter, connect_generation, lets a cancel end the connection that is
 * waiting.
 */
#include "publish/account_connect.hpp"

#include <cstdlib>
#include <future>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/service_config.hpp"
#include "program/command_table.hpp"
#include "publish/connect_page.hpp"
#include "publish/publish_commands.hpp"
#include "report/report_sender.hpp"
#include "session/device_identity.hpp"
#include "session/session_store.hpp"
#include "support/service_fixtures.hpp"
#include "support/slow_clients.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::FakeHost;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::SignedIn;
using namespace std::chrono_literals;

const std::string kApi = "/api/desktop/v1";
const std::string kDebut = kApi + "/publication/tiktok/debut";
const std::string kEchange = kApi + "/publication/tiktok/echange";
const std::string kAuthorize = "https://www.tiktok.com/v2/auth/authorize/?client_key=k&scope=user.info.basic";

// Spelled out in full and not built with the renderer, so that a single changed byte in the page
// fails a test.
const std::string kDefaultPage =
    "<!doctype html><meta charset=utf-8><meta name=viewport "
    "content=\"width=device-width\"><title>Trovalex</title>"
    "<body style=\"font-family:system-ui;background:#141312;color:#ecebe6;display:grid;place-items:center;"
    "min-height:100vh;margin:0;padding:16px;box-sizing:border-box\"><div dir=auto style=\"text-align:center;"
    "max-width:28rem\"><h1 style=\"font-size:1.5rem\">Compte TikTok connecté</h1><p style=\"color:#a8a59c\">"
    "Vous pouvez fermer cet onglet et revenir dans Trovalex.</p></div>";

// Whether something still listens on the port: a listening socket (SO_REUSEADDR only, as our servers, so
// that the closed connections' TIME_WAIT does not count) can take it again on the address.
bool listening_on(int family, int port) {
  const int sock = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A machine without this address family cannot have a listener on it, so a failed socket counts
  // as nothing listening.
  if (sock < 0) return false;
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  bool bound = false;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bound = ::bind(sock, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    bound = ::bind(sock, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  // Either step can reveal a listener: bind fails against one already there, and listen fails
  // against one that came in between the two calls.
  const bool taken = !bound || ::listen(sock, 1) != 0;
  ::close(sock);
  return taken;
}

bool port_closed(int port) {
  // A connection may hold a server on each loopback, so a port counts as released only when both
  // are free.
  return !listening_on(AF_INET, port) && !listening_on(AF_INET6, port);
}

// A status of 0 means that no HTTP answer came at all, for instance because nothing listens there.
struct Reply {
  int status = 0;
  std::string body;
  std::string type;
};

// What a browser sends to the callback server: the target exactly as given.
Reply browse(const std::string& host, int port, const std::string& target) {
  httplib::Client client(host, port);
  // Left on, the client would encode the target again, and the tests of raw, escaped and malformed
  // queries would send something other than what they spell.
  client.set_url_encode(false);
  // The final page tells how the exchange went, so its answer comes only after the service has
  // replied. The long limit leaves room for that on a busy machine.
  client.set_read_timeout(60, 0);
  auto res = client.Get(target);
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Content-Type")};
}

// Runs each test signed in with the token tok-9, which the exchange request must carry, against a
// fake service whose start and exchange replies can be changed per case. Queries in the tests use
// the state st-1 because the default start reply hands it out.
class AccountConnect : public SignedIn {
 protected:
  AccountConnect() : SignedIn("tok-9") {}
  void SetUp() override {
    SignedIn::SetUp();
    fake.set_handler([this](const RecordedRequest& r) { return route(r); });
    // A refused browser's report stays out of the user's own folder.
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_data_home = old;
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  }
  void TearDown() override {
    // A report filed in the background may still come: it no longer reaches this fixture's members.
    fake.set_handler(nullptr);
    // The environment belongs to the whole test process. Keeping an optional tells an unset
    // variable from an empty one, and each is put back as it was.
    if (saved_data_home) {
      ::setenv("XDG_DATA_HOME", saved_data_home->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    SignedIn::TearDown();
  }

  // A refused browser files a report from a thread of its own: the test ends once it has gone out.
  static void wait_for_report() { EXPECT_TRUE(wait_for_background_reports(std::chrono::seconds(30))); }

  // Called for requests made from other threads while the test may be changing the replies, hence
  // the lock. Other targets, such as a filed report, get a harmless success with null data.
  ScriptedReply route(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    if (r.target == kDebut) return {200, json{{"data", start_data}}.dump()};
    if (r.target == kEchange) return exchange_reply;
    return {200, R"({"data":null})"};
  }

  void set_start(json data) {
    std::lock_guard lock(mutex);
    start_data = std::move(data);
  }
  void set_exchange(ScriptedReply reply) {
    std::lock_guard lock(mutex);
    exchange_reply = std::move(reply);
  }

  // The target must match exactly, query included. The recorded order is kept, so back() is the
  // latest such request.
  std::vector<RecordedRequest> sent(const std::string& target) {
    std::vector<RecordedRequest> found;
    for (auto& r : fake.requests()) {
      if (r.target == target) found.push_back(r);
    }
    return found;
  }

  // The future comes from std::async, so destroying it waits for the connection to end. A test
  // that leaves early therefore stays blocked until something ends that connection. A port of 0
  // means the start request was not found or had an unexpected address.
  struct Running {
    std::future<Result<json>> result;
    int port = 0;
    std::string verifier_challenge;
  };

  // Starts a TikTok connection on a thread of its own and waits until it has opened the browser; the port
  // is read from the redirect address that the start request carried.
  Running start_tiktok(ConnectPages pages = default_connect_pages(), ConnectOptions options = {}) {
    // Counted before the launch, so that a second connection in the same test waits for its own
    // browser opening and not for the first one's.
    const std::size_t opened_before = host.opened_uris().size();
    const std::size_t started_before = sent(kDebut).size();
    Running run;
    // Pages and options are copied into the task, which outlives this call and any temporaries the
    // caller passed.
    run.result = std::async(std::launch::async, [this, pages, options] {
      return connect_platform_account(host, "tiktok", pages, options);
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Ends when the browser opens, after 30 s, or as soon as the connection has finished early.
    // The 10 ms wait on the future doubles as the pause between looks.
    while (host.opened_uris().size() == opened_before && std::chrono::steady_clock::now() < deadline &&
           run.result.wait_for(10ms) != std::future_status::ready) {
    }
    const auto starts = sent(kDebut);
    EXPECT_EQ(starts.size(), started_before + 1);
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // above and the caller gets port 0 to check.
    if (starts.size() != started_before + 1) return run;
    const json body = json::parse(starts.back().body);
    // The whole address must match: the name localhost, an explicit port and the final slash. The
    // exchange has to repeat it unchanged.
    static const std::regex redirect(R"(^http://localhost:(\d+)/callback/$)");
    std::smatch m;
    const std::string uri = body.value("redirectUri", "");
    EXPECT_TRUE(std::regex_match(uri, m, redirect)) << uri;
    if (!m.empty()) run.port = std::stoi(m[1].str());
    run.verifier_challenge = body.value("codeChallenge", "");
    return run;
  }

  FakeHost host;
  std::optional<std::string> saved_data_home;
  std::mutex mutex;
  json start_data = {{"authorizeUrl", kAuthorize}, {"state", "st-1"}};
  ScriptedReply exchange_reply{200, R"({"data":{"account":{"id":"acc-1","handle":"@moi"}}})"};
};

TEST(ConnectResultPage, IsWrittenByteForByteWithItsTextsEscaped) {
  const ConnectPages pages = default_connect_pages();
  const CallbackAnswer page = render_connect_result_page(pages.done, pages.back);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, kDefaultPage);

  // The apostrophe stays as it is while the double quote is escaped.
  EXPECT_EQ(escape_page_text("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  // Text that already looks escaped is escaped once more, so the reader sees exactly the
  // characters given.
  EXPECT_EQ(escape_page_text("&lt;"), "&amp;lt;");
  // Cut to 200 characters (not bytes) before escaping, so the escaped text may be longer.
  std::string title = "<";
  // Makes 300 characters in 599 bytes: one for the bracket and two for each é. The cut keeps the
  // bracket and 199 é, where a cut at 200 bytes would keep only 99 whole ones.
  for (int i = 0; i < 299; ++i)
    title += "é";
  const std::string escaped = escape_page_text(title);
  std::string expected = "&lt;";
  for (int i = 0; i < 199; ++i)
    expected += "é";
  EXPECT_EQ(escaped, expected);
  // 200 brackets remain, each written as the four characters of &gt;, so 800 in all.
  EXPECT_EQ(escape_page_text(std::string(300, '>')).size(), 200u * 4);
}

TEST(ConnectPagesReader, DefaultsObjectsAndArrays) {
  const ConnectPages d = default_connect_pages();
  EXPECT_EQ(d.done, "Compte TikTok connecté");
  EXPECT_EQ(d.failed, "Connexion TikTok non aboutie");
  EXPECT_EQ(d.cancelled, "Connexion TikTok annulée");
  EXPECT_EQ(d.back, "Vous pouvez fermer cet onglet et revenir dans Trovalex.");
  const struct {
    json value;
    std::array<std::string, 4> texts;
  } cases[] = {
      {nullptr, {d.done, d.failed, d.cancelled, d.back}},
      {json::object(), {d.done, d.failed, d.cancelled, d.back}},
      {{{"done", "Fait"}, {"other", 3}}, {"Fait", d.failed, d.cancelled, d.back}},
      {{{"back", ""}, {"cancelled", "Non"}}, {d.done, d.failed, "Non", ""}},
      {json::array(), {d.done, d.failed, d.cancelled, d.back}},
      {{"Fait"}, {"Fait", d.failed, d.cancelled, d.back}},
      {{"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
  };
  // Null, an empty object and an empty array all give the defaults. Unknown names are ignored, a
  // text given as empty stays empty, and an array fills done, failed, cancelled and back in that
  // order, leaving the rest at their defaults.
  for (const auto& c : cases) {
    auto read = read_connect_pages(JsonNode{c.value, "", nullptr});
    ASSERT_TRUE(read) << c.value << " " << read.message();
    EXPECT_EQ((std::array<std::string, 4>{read->done, read->failed, read->cancelled, read->back}), c.texts)
        << c.value;
  }
  // Null stands for the defaults only as the whole value: inside an object or an array it is
  // refused like a number, as is a fifth element.
  for (const json& bad : {json{"a", "b", "c", "d", "e"}, json{{"done", 5}}, json{{"done", nullptr}},
                          json{"a", nullptr}, json("x"), json(3)}) {
    EXPECT_FALSE(read_connect_pages(JsonNode{bad, "", nullptr})) << bad;
  }
}

TEST(CallbackTargets, PathAndFormDecodedQuery) {
  // Covers the form rules in one target: a plus reads as a space, %2B as a plus and %25 as a
  // percent sign. The first of two equal names wins, a name without "=" has an empty value, and
  // the fragment is dropped.
  auto t = parse_callback_target("/callback/?state=a+b%2Bc%25&code=x%20y&code=second&=v&flag#frag=1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/callback/");
  EXPECT_EQ(get_query_param(*t, "state"), "a b+c%");
  EXPECT_EQ(get_query_param(*t, "code"), "x y");
  EXPECT_EQ(get_query_param(*t, "flag"), "");
  EXPECT_EQ(get_query_param(*t, "frag"), std::nullopt);
  // Names are compared with their case.
  EXPECT_EQ(get_query_param(*t, "State"), std::nullopt);
  // Bytes that are not UTF-8 read as U+FFFD, so that the text can reach the page.
  EXPECT_EQ(get_query_param(*parse_callback_target("/callback?error=%FF"), "error"), "\xEF\xBF\xBD");
  // Only a target that begins with a path can be parsed. The asterisk form and an empty target
  // give nothing.
  EXPECT_FALSE(parse_callback_target("*"));
  EXPECT_FALSE(parse_callback_target(""));
  EXPECT_EQ(parse_callback_target("/callback")->path, "/callback");
}

TEST(ConnectedAccount, IsTheAccountMemberElseTheWholeData) {
  // A member that is present wins even when it is null, so x is not returned. Only an object
  // without that member, or data that is no object, is handed back whole.
  EXPECT_EQ(extract_connected_account(json{{"account", nullptr}, {"x", 1}}), json(nullptr));
  EXPECT_EQ(extract_connected_account(json{{"account", {{"id", "a"}}}}), json({{"id", "a"}}));
  EXPECT_EQ(extract_connected_account(json{{"id", "a"}}), json({{"id", "a"}}));
  EXPECT_EQ(extract_connected_account(json(nullptr)), json(nullptr));
  EXPECT_EQ(extract_connected_account(json("texte")), json("texte"));
}

TEST_F(AccountConnect, ACallbackWithTheRightStateAndACodeConnectsTheAccount) {
  auto run = start_tiktok();
  ASSERT_GT(run.port, 0);
  EXPECT_EQ(host.opened_uris().back(), kAuthorize);
  EXPECT_TRUE(listening_on(AF_INET, run.port));
  // The redirect address says localhost, which a browser may resolve to either loopback, so both
  // must listen on the same port.
  EXPECT_TRUE(listening_on(AF_INET6, run.port));

  // Other paths, a wrong or missing state and a right state alone are answered and the wait goes on.
  const struct {
    std::string target;
    int status;
    std::string body;
    std::string type;
  } strays[] = {
      {"/favicon.ico", 404, "", ""},
      {"/callback/x?state=st-1&code=c", 404, "", ""},
      {"/?state=st-1&code=c", 404, "", ""},
      {"/callback?state=st-2&code=c", 400, "Requête refusée.", "text/plain; charset=UTF-8"},
      {"/callback/?code=c", 400, "Requête refusée.", "text/plain; charset=UTF-8"},
      {"/callback/?state=ST-1&error=access_denied", 400, "Requête refusée.", "text/plain; charset=UTF-8"},
      {"/callback/?state=st-1", 400, "", ""},
      {"/callback?state=st-1&other=1", 400, "", ""},
  };
  // The state is judged before the rest of the query: access_denied with ST-1 is refused as a
  // stray instead of ending the connection as declined. A right state with neither code nor error
  // gets a bare 400.
  for (const auto& s : strays) {
    const Reply r = browse("127.0.0.1", run.port, s.target);
    EXPECT_EQ(r.status, s.status) << s.target;
    EXPECT_EQ(r.body, s.body) << s.target;
    // An empty type in the table means that the Content-Type is left unchecked.
    if (!s.type.empty()) {
      EXPECT_EQ(r.type, s.type) << s.target;
    }
  }
  // Waiting for zero seconds only asks whether the task has finished. None of the strays may have
  // ended it or spent the single exchange.
  EXPECT_EQ(run.result.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(sent(kEchange).empty());

  // The right one, through the IPv6 loopback server.
  const Reply done = browse("::1", run.port, "/callback/?code=c%2B1&state=st-1&scopes=user.info.basic");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.type, "text/html; charset=utf-8");
  EXPECT_EQ(done.body, kDefaultPage);
  auto result = run.result.get();
  ASSERT_TRUE(result) << result.message();
  // The JSON library sorts object keys, so handle comes before id although the service sent id
  // first. The comparisons of whole request bodies below rely on the same order.
  EXPECT_EQ(result->dump(), R"({"account":{"handle":"@moi","id":"acc-1"}})");

  // The start and the exchange: the verifier is 48 random bytes in hex, the challenge its hex SHA-256.
  const auto start = sent(kDebut);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].method, "POST");
  const std::string redirect = "http://localhost:" + std::to_string(run.port) + "/callback/";
  const auto exchange = sent(kEchange);
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0].method, "POST");
  EXPECT_EQ(exchange[0].header("authorization"), "Bearer tok-9");
  const json body = json::parse(exchange[0].body);
  const std::string verifier = body.value("codeVerifier", "");
  EXPECT_TRUE(std::regex_match(verifier, std::regex("[0-9a-f]{96}"))) << verifier;
  EXPECT_TRUE(std::regex_match(run.verifier_challenge, std::regex("[0-9a-f]{64}")));
  // The hash is taken over the 96 hex characters of the verifier as text, not over the 48 bytes
  // they stand for.
  EXPECT_EQ(run.verifier_challenge, sha256_hex(verifier));
  EXPECT_EQ(start[0].body,
            R"({"codeChallenge":")" + run.verifier_challenge + R"(","redirectUri":")" + redirect + R"("})");
  // The code travelled as c%2B1 and must reach the service decoded, as c+1. The extra scopes
  // parameter is not passed on.
  EXPECT_EQ(exchange[0].body, R"({"code":"c+1","codeVerifier":")" + verifier + R"(","redirectUri":")" +
                                  redirect + R"(","state":"st-1"})");
  EXPECT_TRUE(port_closed(run.port));

  // Each connection has a verifier of its own.
  auto second = start_tiktok();
  // Reusing a verifier would tie two separate attempts together, so both the challenge here and
  // the verifier below must differ.
  EXPECT_NE(second.verifier_challenge, run.verifier_challenge);
  browse("127.0.0.1", second.port, "/callback?state=st-1&code=c");
  ASSERT_TRUE(second.result.get());
  EXPECT_NE(json::parse(sent(kEchange).back().body)["codeVerifier"], verifier);
}

TEST_F(AccountConnect, TheStateIsComparedAfterFormDecoding) {
  set_start({{"authorizeUrl", kAuthorize}, {"state", "a b+c/é=&"}});
  auto run = start_tiktok();
  // The bare plus signs decode to spaces, giving "a b c" where the state has "a b+c". The refusal
  // leaves the connection waiting for the next request.
  EXPECT_EQ(browse("127.0.0.1", run.port, "/callback?state=a+b+c/é=%26&code=1").status, 400);
  // Escaping the slash, the é and the equals sign changes nothing, since the comparison is made on
  // decoded text.
  EXPECT_EQ(browse("127.0.0.1", run.port, "/callback?state=a%20b%2Bc%2F%C3%A9%3D%26&code=1").status, 200);
  ASSERT_TRUE(run.result.get());
  EXPECT_EQ(json::parse(sent(kEchange).back().body)["state"], "a b+c/é=&");
}

TEST_F(AccountConnect, EachEndShowsItsPageAndGivesItsOutcome) {
  // The back text has 301 characters. Its final bracket lies past the cut at 200, so it must not
  // appear in the page, escaped or otherwise.
  ConnectPages pages{"Connecté <b>", "Échec", "Annulé", std::string(300, 'x') + "<"};
  const std::string back = std::string(200, 'x');
  // Expected pages come from the renderer itself, whose exact bytes are pinned by a test of its
  // own. What is checked here is which title each end chooses.
  auto page = [&](const std::string& title) { return render_connect_result_page(title, pages.back).body; };
  const struct {
    std::string name;
    std::string query;
    ScriptedReply exchange;
    std::string page;
    bool ok;
    std::string outcome;  // the account's JSON or the failure text
  } cases[] = {
      {"declined", "error=access_denied&code=c", {}, page("Annulé"), false, "cancelled"},
      {"refused", "error=server_error", {}, page("Échec"), false, "TikTok a refusé : server_error"},
      {"refused, decoded", "error=bad+thing%21", {}, page("Échec"), false, "TikTok a refusé : bad thing!"},
      {"exchange refused",
       "code=c",
       {400, R"({"error":{"message":"code expiré"}})"},
       page("Échec"),
       false,
       "code expiré"},
      {"exchange status", "code=c", {502, "nope"}, page("Échec"), false, "le serveur Trovalex a répondu 502"},
      {"account null",
       "code=c",
       {200, R"({"data":{"account":null,"x":1}})"},
       page("Connecté <b>"),
       true,
       "null"},
      {"account missing",
       "code=c",
       {200, R"({"data":{"id":"a","n":2}})"},
       page("Connecté <b>"),
       true,
       R"({"id":"a","n":2})"},
      {"data null", "code=c", {200, R"({"data":null})"}, page("Connecté <b>"), true, "null"},
      {"data text", "code=c", {200, R"({"data":"t"})"}, page("Connecté <b>"), true, R"("t")"},
      {"no data", "code=c", {200, R"({"ok":true})"}, page("Connecté <b>"), true, "null"},
  };
  for (const auto& c : cases) {
    // Set before the connection starts, so that the reply is in place whenever the exchange comes.
    // Cases that end with an error never use it.
    set_exchange(c.exchange);
    auto run = start_tiktok(pages);
    // The first case carries both an error and a code, and the error decides.
    const Reply r = browse("127.0.0.1", run.port, "/callback?state=st-1&" + c.query);
    // The browser gets 200 even when the connection failed: the outcome is told by the page's
    // title alone.
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.page) << c.name;
    auto result = run.result.get();
    EXPECT_EQ(result.ok(), c.ok) << c.name;
    if (result.ok()) {
      // The command wraps what it found in an account member, so data without an account of its
      // own comes back inside one, and missing data as null.
      EXPECT_EQ(result->dump(), R"({"account":)" + c.outcome + "}") << c.name;
    } else {
      EXPECT_EQ(result.message(), c.outcome) << c.name;
    }
    EXPECT_TRUE(port_closed(run.port)) << c.name;
  }
  // The titles reach the browser cut and escaped.
  EXPECT_NE(
      page("x").find("<h1 style=\"font-size:1.5rem\">x</h1><p style=\"color:#a8a59c\">" + back + "</p>"),
      std::string::npos);
  EXPECT_NE(page("Connecté <b>").find(">Connecté &lt;b&gt;</h1>"), std::string::npos);
  // An error ends the connection before any exchange.
  EXPECT_EQ(sent(kEchange).size(), 7u);
}

TEST_F(AccountConnect, TheStartReplyIsCheckedBeforeTheBrowserOpens) {
  const struct {
    json data;
    std::string text;
  } cases[] = {
      {nullptr, "adresse TikTok absente"},
      {json::array(), "adresse TikTok absente"},
      {{{"state", "s"}}, "adresse TikTok absente"},
      {{{"authorizeUrl", 5}, {"state", "s"}}, "adresse TikTok absente"},
      {{{"authorizeUrl", kAuthorize}}, "état de connexion absent"},
      {{{"authorizeUrl", kAuthorize}, {"state", nullptr}}, "état de connexion absent"},
      {{{"authorizeUrl", kAuthorize}, {"state", 7}}, "état de connexion absent"},
      {{{"authorizeUrl", "https://WWW.tiktok.com/x"}, {"state", "s"}}, "adresse TikTok refusée"},
      {{{"authorizeUrl", "http://www.tiktok.com/x"}, {"state", "s"}}, "adresse TikTok refusée"},
      {{{"authorizeUrl", "https://www.tiktok.com.evil.example/x"}, {"state", "s"}}, "adresse TikTok refusée"},
      {{{"authorizeUrl", "https://www.tiktok.com"}, {"state", "s"}}, "adresse TikTok refusée"},
      {{{"authorizeUrl", "https://tiktok.com/x"}, {"state", "s"}}, "adresse TikTok refusée"},
  };
  for (const auto& c : cases) {
    set_start(c.data);
    // Called on the test's own thread, since each of these must return without waiting for a
    // callback.
    auto result = connect_platform_account(host, "tiktok", default_connect_pages());
    ASSERT_FALSE(result) << c.data;
    EXPECT_EQ(result.message(), c.text) << c.data;
    const json body = json::parse(sent(kDebut).back().body);
    const std::string uri = body["redirectUri"];
    // The last colon of the redirect address stands before the port, and stoi stops at the slash
    // after it. The servers were already up when the start request went out, so even a refused
    // reply has ports to release.
    EXPECT_TRUE(port_closed(std::stoi(uri.substr(uri.rfind(':') + 1))));
  }
  EXPECT_TRUE(host.opened_uris().empty());

  // The start request refused, the service out of reach, the browser failing: each ends the command.
  fake.queue({{500, R"({"error":{"message":"TikTok indisponible"}})"}});
  // The queued reply is used ahead of the handler, whose data left over from the last case would
  // have given a refused address instead.
  auto refused = connect_platform_account(host, "tiktok", default_connect_pages());
  EXPECT_EQ(refused.message(), "TikTok indisponible");
  set_start({{"authorizeUrl", kAuthorize}, {"state", "s"}});
  host.open_fails = true;
  auto no_browser = connect_platform_account(host, "tiktok", default_connect_pages());
  EXPECT_EQ(no_browser.message(), "opener: no handler for " + kAuthorize);
  // Waiting here keeps the report thread from running on into the checks and changes that follow.
  wait_for_report();
  const std::string uri = json::parse(sent(kDebut).back().body)["redirectUri"];
  EXPECT_TRUE(port_closed(std::stoi(uri.substr(uri.rfind(':') + 1))));
  ASSERT_EQ(host.events().size(), 1u);
  EXPECT_EQ(host.events()[0].first, "browser:failed");
  EXPECT_EQ(host.events()[0].second, json({{"step", "publish.connect"}, {"url", kAuthorize}}));
  // This store's folder holds no session, so the command must ask for a sign-in.
  set_session_store(SessionStore(dir / "Other"));
  EXPECT_EQ(connect_platform_account(host, "tiktok", default_connect_pages()).message(),
            "connectez d'abord votre compte Trovalex");
}

// The service may start an attempt with an empty state: a callback must still carry it, empty.
TEST_F(AccountConnect, AnEmptyStateConnects) {
  set_start({{"authorizeUrl", kAuthorize}, {"state", ""}});
  auto run = start_tiktok();
  ASSERT_GT(run.port, 0);
  // A query without a state is not the same as one with an empty state. Treating both as empty
  // would accept this request.
  const Reply stateless = browse("127.0.0.1", run.port, "/callback/?code=c");
  EXPECT_EQ(stateless.status, 400);
  EXPECT_EQ(stateless.body, "Requête refusée.");
  EXPECT_EQ(browse("127.0.0.1", run.port, "/callback/?state=x&code=c").status, 400);
  EXPECT_TRUE(sent(kEchange).empty());

  // The same code is accepted once the parameter is present, even with nothing after the equals
  // sign.
  EXPECT_EQ(browse("127.0.0.1", run.port, "/callback/?state=&code=c").status, 200);
  auto result = run.result.get();
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ(result->dump(), R"({"account":{"handle":"@moi","id":"acc-1"}})");
  const auto exchange = sent(kEchange);
  ASSERT_EQ(exchange.size(), 1u);
  const json body = json::parse(exchange[0].body);
  EXPECT_EQ(body["state"], "");
  EXPECT_EQ(body["code"], "c");
}

TEST_F(AccountConnect, TheWaitEndsAtTheDeadlineOnItsClock) {
  // Each look at the clock moves it 100 s on: the third is past the 300 s.
  auto fake_now = std::make_shared<std::atomic<std::int64_t>>(0);
  // The options are copied on their way to the task. The shared pointer keeps one counter for all
  // copies of the clock and lets the test read it afterwards.
  ConnectOptions options;
  options.now = [fake_now] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(fake_now->fetch_add(100)));
  };
  options.poll = 20ms;
  auto run = start_tiktok(default_connect_pages(), options);
  auto result = run.result.get();
  EXPECT_EQ(result.message(), "timeout");
  // fetch_add returns the value before adding, so the looks read 0, 100, 200 and 300 s, and the
  // counter stands at 400 after the fourth.
  EXPECT_GE(fake_now->load(), 400);
  EXPECT_TRUE(port_closed(run.port));
  EXPECT_TRUE(sent(kEchange).empty());
}

TEST_F(AccountConnect, ANewerConnectionEndsTheWaitingOne) {
  auto first = start_tiktok();
  // Changed only after the first connection has its reply, so each of the two waits for a state of
  // its own.
  set_start({{"authorizeUrl", kAuthorize}, {"state", "st-new"}});
  auto second = start_tiktok();
  // No callback was ever sent to the first connection: starting the second is what ends it.
  EXPECT_EQ(first.result.get().message(), "cancelled");
  EXPECT_TRUE(port_closed(first.port));
  EXPECT_NE(first.port, second.port);
  EXPECT_EQ(browse("127.0.0.1", second.port, "/callback?state=st-new&code=z").status, 200);
  ASSERT_TRUE(second.result.get());
  EXPECT_TRUE(port_closed(second.port));
}

// Any local program can reach the callback servers. Peers that drip a request head or send nothing do not
// keep the browser's callback waiting, and the ports still close when the connection ends.
TEST_F(AccountConnect, SlowLocalClientsDoNotHoldUpTheCallback) {
  auto run = start_tiktok();
  ASSERT_GT(run.port, 0);
  testing::SlowClients slow("127.0.0.1", run.port, 32, 32);
  // All the peers must be connected before the callback is timed against them, or the test would
  // prove less than it claims.
  EXPECT_EQ(slow.connected(), 64u);

  // A busy machine only delays an answer. That no peer held it up shows in the peers themselves: each was
  // still waiting when a callback was answered, where a server held by one would first have dropped it at
  // its head's deadline (10 s). A callback with another state is refused and leaves the wait, and so the
  // peers, open.
  httplib::Client client("127.0.0.1", run.port);
  client.set_connection_timeout(60);
  client.set_read_timeout(60);
  auto refused = client.Get("/callback?state=x&code=c");
  // Read between the two callbacks on purpose: the second one ends the connection and closes its
  // servers, after which the peers would no longer be waiting.
  const bool waiting = slow.all_waiting();
  auto done = client.Get("/callback?state=st-1&code=c");
  // Moving the counter on ends the waiting connection as a cancel does. Otherwise a failed
  // assertion would leave the future's destructor waiting for the connection's deadline.
  if (!done) ++connect_generation;  // so that a failing run still ends
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(waiting);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  ASSERT_TRUE(run.result.get());
  EXPECT_TRUE(port_closed(run.port));
}

// What the IPv6 loopback does, played by listeners around the real ones.
struct ScriptedListeners {
  // Receives the attempt's number, counted from 0, and must be set whenever an IPv4 server can
  // start, because it is called without a check.
  std::function<bool(int attempt)> ipv6_starts;
  // The answer given to the IPv6 probe. It separates a machine without that loopback from one
  // where the port is merely taken.
  bool ipv6_exists = true;
  bool ipv4_starts = true;
  // Atomic because the connection usually counts on another thread than the one that checks.
  std::atomic<int> ipv4_attempts{0};
  std::atomic<int> ipv6_attempts{0};
  // Ports of the IPv4 servers that really started, in order of attempt. IPv6 starts are not
  // recorded.
  std::vector<int> ports;
  std::mutex mutex;

  // The returned functions keep a pointer to this object, so it has to outlive the connection.
  // Declaring it before the Running value ensures that: the future is destroyed first and waits
  // for its task.
  CallbackListeners make() {
    const CallbackListeners real = loopback_listeners();
    return {[this, real](const std::string& address, int port,
                         CallbackQueue& queue) -> std::unique_ptr<CallbackServer> {
              if (address == "127.0.0.1") {
                ++ipv4_attempts;
                if (!ipv4_starts) return nullptr;
                auto server = real.start(address, port, queue);
                std::lock_guard lock(mutex);
                if (server) ports.push_back(server->port());
                return server;
              }
              EXPECT_EQ(address, "::1");
              // No server here plays a port already taken on the IPv6 loopback. The number is
              // raised after use, so the first attempt is 0.
              if (!ipv6_starts(ipv6_attempts++)) return nullptr;
              return real.start(address, port, queue);
            },
            [this] { return ipv6_exists; }};
  }
};

TEST_F(AccountConnect, TheIpv6LoopbackBranches) {
  {  // No IPv6 loopback: the IPv4 server alone serves the connection.
    ScriptedListeners l;
    l.ipv6_starts = [](int) { return false; };
    l.ipv6_exists = false;
    ConnectOptions options;
    options.listeners = l.make();
    auto run = start_tiktok(default_connect_pages(), options);
    // Status 0 shows that nothing answers on IPv6, while the IPv4 request that follows completes
    // the connection.
    EXPECT_EQ(browse("::1", run.port, "/callback?state=st-1&code=c").status, 0);
    EXPECT_EQ(browse("127.0.0.1", run.port, "/callback?state=st-1&code=c").status, 200);
    ASSERT_TRUE(run.result.get());
    // A missing loopback is no reason to look for another port, so there is no second attempt.
    EXPECT_EQ(l.ipv4_attempts, 1);
    EXPECT_TRUE(port_closed(run.port));
  }
  {  // The first port is taken on [::1]: its IPv4 server goes and the next port serves.
    ScriptedListeners l;
    // Attempt 0 fails and attempt 1 succeeds, so two IPv4 servers are started and only the second
    // is kept.
    l.ipv6_starts = [](int attempt) { return attempt > 0; };
    ConnectOptions options;
    options.listeners = l.make();
    auto run = start_tiktok(default_connect_pages(), options);
    ASSERT_EQ(l.ports.size(), 2u);
    EXPECT_EQ(run.port, l.ports[1]);
    EXPECT_TRUE(port_closed(l.ports[0]));
    EXPECT_EQ(browse("::1", run.port, "/callback?state=st-1&code=c").status, 200);
    ASSERT_TRUE(run.result.get());
  }
  // Taken before the two cases that never get a usable port, to show at the end that neither sent
  // a start request.
  const std::size_t starts_before = sent(kDebut).size();
  {  // Taken on [::1] every time: 20 attempts, then the command gives up before asking the service.
    ScriptedListeners l;
    l.ipv6_starts = [](int) { return false; };
    ConnectOptions options;
    options.listeners = l.make();
    auto result = connect_platform_account(host, "tiktok", default_connect_pages(), options);
    EXPECT_EQ(result.message(), "connexion TikTok impossible : réessayez");
    // Both counters are checked: each attempt starts an IPv4 server, fails on IPv6 and must
    // release the first before the next try.
    EXPECT_EQ(l.ipv4_attempts, 20);
    EXPECT_EQ(l.ipv6_attempts, 20);
    for (int port : l.ports)
      EXPECT_TRUE(port_closed(port)) << port;
  }
  {  // No IPv4 server at all: one attempt.
    ScriptedListeners l;
    l.ipv6_starts = [](int) { return true; };
    l.ipv4_starts = false;
    ConnectOptions options;
    options.listeners = l.make();
    auto result = connect_platform_account(host, "tiktok", default_connect_pages(), options);
    EXPECT_EQ(result.message(), "connexion impossible : réessayez");
    EXPECT_EQ(l.ipv4_attempts, 1);
    // Without an IPv4 server the IPv6 side is not even tried, and the message differs from the one
    // given after 20 attempts.
    EXPECT_EQ(l.ipv6_attempts, 0);
  }
  EXPECT_EQ(sent(kDebut).size(), starts_before);
}

// A socket of another program that asks to share its port (SO_REUSEPORT) keeps the callback server out.
TEST(CallbackServers, DoNotShareAPortWithAnotherListener) {
  for (const int family : {AF_INET, AF_INET6}) {
    const int sock = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    int port = 0;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
      // The port was left at 0, so the system chose a free one. It is read back here for the
      // callback server to ask for.
      socklen_t len = sizeof a;
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
      socklen_t len = sizeof a;
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin6_port);
    }
    ASSERT_EQ(::listen(sock, 4), 0);
    // Declared before the server that uses it, so that it is destroyed after that server.
    CallbackQueue queue;
    const auto listeners = loopback_listeners();
    // Had the server asked to share its port as well, both could listen, and callbacks might reach
    // the other socket.
    EXPECT_EQ(listeners.start(family == AF_INET ? "127.0.0.1" : "::1", port, queue), nullptr) << family;
    ::close(sock);
    // The same port works once the other socket is closed, which shows that the refusal came from
    // that listener alone.
    auto server = listeners.start(family == AF_INET ? "127.0.0.1" : "::1", port, queue);
    EXPECT_NE(server, nullptr) << family;
    queue.close();
  }
  EXPECT_TRUE(loopback_listeners().probe_ipv6());
}

// Drives the commands as a page would: a call goes to the dispatcher with its arguments as JSON
// text, and the answer arrives through a replier. Blocking work has a pool, declared before the
// dispatcher so that it is destroyed after it.
class ConnectCommands : public AccountConnect {
 protected:
  void SetUp() override {
    AccountConnect::SetUp();
    auto table = CommandTable::build(publish_command_specs());
    ASSERT_TRUE(table) << table.message();
    dispatcher = std::make_unique<Dispatcher>(std::move(table).value(), host, pool);
  }

  using Answer = std::shared_ptr<std::optional<std::pair<bool, json>>>;
  // Returns at once with an empty slot that the reply fills in later. The slot is shared with the
  // replier, so a reply that comes after the test has stopped waiting still has a place to go.
  Answer send(const std::string& command, const json& args) {
    auto answer = std::make_shared<std::optional<std::pair<bool, json>>>();
    dispatcher->handle(
        PageCall{command, args.dump(), std::make_shared<Replier>([answer](bool ok, std::string body) {
                   *answer = std::make_pair(ok, json::parse(body));
                 })});
    return answer;
  }
  std::pair<bool, json> call(const std::string& command, const json& args) {
    auto answer = send(command, args);
    // The host must be pumped on this thread for the answer to come. After 30 s without one the
    // call yields a failure marked "no answer" instead of reading an empty slot.
    EXPECT_TRUE(host.pump_until([&] { return answer->has_value(); }, 30s)) << command;
    return answer->value_or(std::make_pair(false, json("no answer")));
  }

  BlockingPool pool;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(ConnectCommands, AreInTheWholeTable) {
  // The fixture's dispatcher knows only the publishing commands, so the program's full table is
  // built here to check that it includes them.
  auto table = CommandTable::build(command_specs());
  ASSERT_TRUE(table) << table.message();
  ASSERT_NE(table->find("publish_connect"), nullptr);
  // Connecting waits for a person in a browser and so must be asynchronous, whereas a cancel only
  // moves a counter.
  EXPECT_EQ(table->find("publish_connect")->kind, CommandKind::Async);
  ASSERT_NE(table->find("publish_connect_cancel"), nullptr);
  EXPECT_EQ(table->find("publish_connect_cancel")->kind, CommandKind::Sync);
}

TEST_F(ConnectCommands, CancelEndsTheWaitAndALaterConnectionIsNotAffected) {
  // With no connection waiting, the cancel only moves the counter on.
  const auto before = connect_generation.load();
  EXPECT_EQ(call("publish_connect_cancel", json::object()), std::make_pair(true, json(nullptr)));
  EXPECT_EQ(connect_generation.load(), before + 1);

  auto waiting = send("publish_connect", {{"platform", "tiktok"}, {"pages", {{"cancelled", "Annulé"}}}});
  // The cancel must come after the connection has begun to wait, and the opened browser is the
  // sign of that.
  ASSERT_TRUE(host.pump_until([&] { return host.opened_uris().size() == 1; }, 30s));
  const std::string uri = json::parse(sent(kDebut).back().body)["redirectUri"];
  const int port = std::stoi(uri.substr(uri.rfind(':') + 1));
  EXPECT_EQ(call("publish_connect_cancel", json::object()), std::make_pair(true, json(nullptr)));
  ASSERT_TRUE(host.pump_until([&] { return waiting->has_value(); }, 30s));
  // The first star reaches the shared slot and the second the optional inside it. The failure
  // stays the plain word: the custom cancelled text is meant for the browser page.
  EXPECT_EQ(**waiting, std::make_pair(false, json("cancelled")));
  EXPECT_TRUE(port_closed(port));

  auto later = send("publish_connect", {{"platform", "tiktok"}, {"pages", {"Relié !"}}});
  // Opened addresses add up over the test, so the second connection shows as a count of two.
  ASSERT_TRUE(host.pump_until([&] { return host.opened_uris().size() == 2; }, 30s));
  const std::string later_uri = json::parse(sent(kDebut).back().body)["redirectUri"];
  // The browser request blocks until its page comes, so it runs on another thread while this one
  // keeps pumping for the command's answer.
  auto browsing = std::async(std::launch::async, [&] {
    return browse("127.0.0.1", std::stoi(later_uri.substr(later_uri.rfind(':') + 1)),
                  "/callback?state=st-1&code=c");
  });
  ASSERT_TRUE(host.pump_until([&] { return later->has_value(); }, 30s));
  EXPECT_EQ(**later, std::make_pair(true, json::parse(R"({"account":{"handle":"@moi","id":"acc-1"}})")));
  // The one-element array replaced only the first text, so the line below the title is still the
  // default.
  EXPECT_EQ(browsing.get().body, render_connect_result_page("Relié !", default_connect_pages().back).body);
}

TEST_F(ConnectCommands, ArgumentsAndPlatformNames) {
  const auto refused =
      call("publish_connect", {{"platform", "tiktok"}, {"pages", {"a", "b", "c", "d", "e"}}});
  EXPECT_FALSE(refused.first);
  // A search limited to position 0 tests how the message begins. Its end, which describes the bad
  // value, is left open.
  EXPECT_EQ(
      refused.second.get<std::string>().rfind("invalid args `pages` for command `publish_connect`: ", 0), 0u)
      << refused.second;
  const auto missing = call("publish_connect", json::object());
  EXPECT_FALSE(missing.first);
  EXPECT_EQ(
      missing.second,
      "invalid args `platform` for command `publish_connect`: command publish_connect missing required key "
      "platform");
  // Platform names must match exactly: other capitals, a trailing space or an empty name are all
  // unknown.
  for (const char* name : {"TikTok", "YouTube", "x", "", "tiktok "}) {
    EXPECT_EQ(call("publish_connect", {{"platform", name}}),
              std::make_pair(false, json("plateforme inconnue")))
        << name;
  }
  // Every call above failed on its arguments, before any request or browser opening.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(host.opened_uris().empty());
}

TEST_F(ConnectCommands, LinkedAccountsOpenTheSitesPageSignedIn) {
  const std::string base = fake.base_url();
  const std::string web = kApi + "/session/web";
  const std::string comptes = kApi + "/publication/comptes";
  // The facebook entry is the shortest accepted address, the service's base and a slash. The
  // instagram entry is no text and counts as unavailable.
  const json urls = {{"youtube", base + "/connect/youtube"},
                     {"facebook", base + "/"},
                     {"instagram", 5},
                     {"tiktok", base + "/t"}};
  fake.set_handler([&](const RecordedRequest& r) -> ScriptedReply {
    if (r.target == comptes) return {200, json{{"data", {{"connectUrls", urls}}}}.dump()};
    if (r.target == web) return {200, json{{"data", {{"url", base + "/s/abc"}}}}.dump()};
    return {404, ""};
  });
  for (const char* platform : {"youtube", "facebook"}) {
    // The count of requests below has to cover this platform alone.
    fake.clear_requests();
    // The pages are read even for a platform that does not show them.
    EXPECT_FALSE(call("publish_connect", {{"platform", platform}, {"pages", {1, 2}}}).first);
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(call("publish_connect", {{"platform", platform}}),
              std::make_pair(true, json({{"opened", true}})));
    const auto requests = fake.requests();
    // The linked accounts are read first, then a signed-in address is requested for the settings
    // page. The platform's own address is checked but not opened: what opens is the address from
    // the second reply.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, comptes);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, R"({"path":"/dashboard/reglages/comptes-lies"})");
    EXPECT_EQ(host.opened_uris().back(), base + "/s/abc");
  }
  EXPECT_EQ(call("publish_connect", {{"platform", "instagram"}}),
            std::make_pair(false, json("connexion indisponible pour cette plateforme")));

  // Without a signed-in address the plain page opens.
  fake.set_handler([&](const RecordedRequest& r) -> ScriptedReply {
    if (r.target == comptes) return {200, json{{"data", {{"connectUrls", urls}}}}.dump()};
    return {500, ""};
  });
  // The second request now fails with 500, which does not fail the command.
  EXPECT_EQ(call("publish_connect", {{"platform", "youtube"}}),
            std::make_pair(true, json({{"opened", true}})));
  EXPECT_EQ(host.opened_uris().back(), base + "/dashboard/reglages/comptes-lies");

  // An address must begin with the service's base followed by a slash. That rules out another
  // host, the base alone and the base continued as ".evil/c". Missing or mistyped data means the
  // platform is unavailable, while an error from the service passes its own message on.
  const struct {
    std::string reply;
    int status;
    std::string text;
  } cases[] = {
      {R"({"data":{"connectUrls":{"youtube":"https://elsewhere.example/c"}}})", 200,
       "adresse de connexion refusée"},
      {R"({"data":{"connectUrls":{"youtube":")" + base + R"("}}})", 200, "adresse de connexion refusée"},
      {R"({"data":{"connectUrls":{"youtube":")" + base + R"(.evil/c"}}})", 200,
       "adresse de connexion refusée"},
      {R"({"data":{"connectUrls":{"youtube":null}}})", 200, "connexion indisponible pour cette plateforme"},
      {R"({"data":{"connectUrls":["x"]}})", 200, "connexion indisponible pour cette plateforme"},
      {R"({"data":{}})", 200, "connexion indisponible pour cette plateforme"},
      {R"({"data":"x"})", 200, "connexion indisponible pour cette plateforme"},
      {R"({"error":{"message":"comptes indisponibles"}})", 503, "comptes indisponibles"},
  };
  // Earlier calls have opened pages, so the check after the loop compares with this count instead
  // of expecting none.
  const std::size_t opened = host.opened_uris().size();
  for (const auto& c : cases) {
    fake.set_handler([&](const RecordedRequest&) { return ScriptedReply{c.status, c.reply}; });
    EXPECT_EQ(call("publish_connect", {{"platform", "youtube"}}), std::make_pair(false, json(c.text)))
        << c.reply;
  }
  EXPECT_EQ(host.opened_uris().size(), opened);

  // The refused browser files a report from a thread of its own, which may reach the service after this test
  // has returned: the handler keeps its own copy of what it answers.
  fake.set_handler([urls](const RecordedRequest&) {
    return ScriptedReply{200, json{{"data", {{"connectUrls", urls}}}}.dump()};
  });
  // The handler gives every request the list of addresses, with no signed-in address in it, so the
  // plain page is tried and its address appears in the failure text.
  host.open_fails = true;
  EXPECT_EQ(
      call("publish_connect", {{"platform", "youtube"}}),
      std::make_pair(false, json("opener: no handler for " + base + "/dashboard/reglages/comptes-lies")));
  wait_for_report();
}

}  // namespace
}  // namespace trovalex
