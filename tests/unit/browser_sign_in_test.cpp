#include "session/browser_sign_in.hpp"

#include <future>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include "app/dispatcher.hpp"
#include "core/app_state.hpp"
#include "core/service_config.hpp"
#include "session/device_identity.hpp"
#include "session/session_store.hpp"
#include "support/fake_host.hpp"
#include "support/fake_service.hpp"
#include "support/slow_clients.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::ScriptedReply;
using testing::SlowClients;
using testing::TempDir;

// A browser that follows the sign-in page address and then sends what the test asks for.
struct FakeBrowser {
  std::promise<std::string> opened;
  SignInOptions options() {
    SignInOptions o;
    o.open = [this](const std::string& url) { opened.set_value(url); };
    o.timeout = std::chrono::seconds(20);
    o.poll = std::chrono::milliseconds(50);
    return o;
  }
};

struct Page {
  int port = 0;
  std::string state;
};

Page parse(const std::string& url) {
  static const std::regex pattern(
      R"(^https://trovalex\.com/desktop/connexion\?port=(\d+)&state=([0-9a-f]{48})&device=([0-9a-f]{64})&platform=windows&version=0\.5\.168$)");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(url, m, pattern)) << url;
  if (m.empty()) return {};
  EXPECT_EQ(m[3].str(), get_device_id());
  return {std::stoi(m[1].str()), m[2].str()};
}

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_service_config(ServiceConfig{"https://trovalex.com", std::nullopt});
    set_session_store(SessionStore(dir / "Trovalex"));
  }
  void TearDown() override {
    set_session_store(std::nullopt);
    set_service_config(service_config_from_build());
  }
  // Runs a sign-in while `act` plays the browser; returns the sign-in's result.
  Result<void> sign_in(const std::function<void(httplib::Client&, const Page&)>& act) {
    FakeBrowser browser;
    auto opened = browser.opened.get_future();
    auto waiting = std::async(std::launch::async, [&] { return sign_in_with_browser(browser.options()); });
    const Page page = parse(opened.get());
    httplib::Client client("127.0.0.1", page.port);
    client.set_url_encode(false);  // send the target exactly as a browser would
    act(client, page);
    return waiting.get();
  }

  TempDir dir;
};

TEST(SignInPages, Forms) {
  EXPECT_EQ(sign_in_page_html(true).size(), 307u);
  EXPECT_EQ(sign_in_page_html(false).size(), 297u);
  const std::pair<std::string, std::string> codes[] = {
      {"access_denied", "login_refused:access_denied"},
      {"", "login_refused:"},
      {"Denied", "login_refused"},
      {"no-way", "login_refused"},
      {std::string(40, 'a'), "login_refused:" + std::string(40, 'a')},
      {std::string(41, 'a'), "login_refused"}};
  for (const auto& [error, code] : codes)
    EXPECT_EQ(refusal_code(error), code) << error;
}

TEST_F(SignInTest, StrayRequestsKeepWaitingAndATokenEndsIt) {
  std::string first_state;
  auto result = sign_in([&](httplib::Client& client, const Page& page) {
    first_state = page.state;
    auto icon = client.Get("/favicon.ico");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 404);
    EXPECT_TRUE(icon->body.empty());
    auto wrong = client.Get("/callback?state=" + std::string(48, 'a') + "&token=stolen");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 400);
    EXPECT_EQ(wrong->body, "Requête refusée.");
    EXPECT_EQ(wrong->get_header_value("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(read_session_token(), std::nullopt);
    auto empty = client.Get("/callback?state=" + page.state);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 400);
    EXPECT_TRUE(empty->body.empty());
    auto good =
        client.Post("/callback?state=" + page.state + "&token=abc+def%2Fg&token=second", "", "text/plain");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 200);
    EXPECT_EQ(good->body, sign_in_page_html(true));
    EXPECT_EQ(good->get_header_value("Content-Type"), "text/html; charset=utf-8");
  });
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ(read_session_token(), "abc def/g");
  // The server is gone once the sign-in ends, and the next attempt has another state.
  auto second = sign_in([&](httplib::Client& client, const Page& page) {
    EXPECT_NE(page.state, first_state);
    auto refused = client.Get("/callback?state=" + page.state + "&error=Access-Denied");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, sign_in_page_html(false));
  });
  EXPECT_EQ(second.message(), "login_refused");
}

TEST_F(SignInTest, RefusalCancelAndTimeout) {
  auto refused = sign_in([](httplib::Client& client, const Page& page) {
    client.Get("/callback?state=" + page.state + "&error=access_denied");
  });
  EXPECT_EQ(refused.message(), "login_refused:access_denied");

  auto cancelled =
      sign_in([](httplib::Client&, const Page&) { process_flags().sign_in_cancel_requested = true; });
  EXPECT_EQ(cancelled.message(), "login_cancelled");
  EXPECT_FALSE(process_flags().sign_in_cancel_requested);

  // A cancel while nothing waits does not stop the next sign-in.
  process_flags().sign_in_cancel_requested = true;
  SignInOptions quick;
  quick.timeout = std::chrono::milliseconds(300);
  quick.poll = std::chrono::milliseconds(20);
  EXPECT_EQ(sign_in_with_browser(quick).message(), "login_timeout");
}

// Any local program can reach the server. Peers that drip a request head or send nothing do not keep the
// browser's callback waiting, and a connection carries one request only.
TEST_F(SignInTest, SlowLocalClientsDoNotHoldUpTheCallback) {
  auto result = sign_in([&](httplib::Client& client, const Page& page) {
    // A second request on the connection of the first finds it closed.
    const UniqueFd reused = testing::connect_loopback("127.0.0.1", page.port);
    const std::string icon = "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(reused.get(), icon.data(), icon.size(), MSG_NOSIGNAL);
    std::string first;
    char buf[1024];
    for (ssize_t n;
         first.find("\r\n\r\n") == std::string::npos && (n = ::recv(reused.get(), buf, sizeof buf, 0)) > 0;)
      first.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(first.rfind("HTTP/1.1 404", 0), 0u) << first;
    ::send(reused.get(), icon.data(), icon.size(), MSG_NOSIGNAL);
    EXPECT_EQ(testing::read_to_end(reused), "");

    SlowClients slow("127.0.0.1", page.port, 32, 32);
    EXPECT_EQ(slow.connected(), 64u);

    // A busy machine only delays an answer. That no peer held it up shows in the peers themselves: each was
    // still waiting when a callback was answered, where a server held by one would first have dropped it at
    // its head's deadline (10 s). A refused callback leaves the sign-in open, and so the peers too.
    client.set_connection_timeout(60);
    client.set_read_timeout(60);
    auto refused = client.Get("/callback?state=" + std::string(48, '0') + "&token=tok-slow");
    const bool waiting = slow.all_waiting();
    auto good = client.Get("/callback?state=" + page.state + "&token=tok-slow");
    if (!good) process_flags().sign_in_cancel_requested = true;  // so that a failing run still ends
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_TRUE(waiting);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 200);
  });
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ(read_session_token(), "tok-slow");
}

// A sign-in that ends the instant it starts (a cancel, an answer or a time limit of zero) still stops its
// server: run many times in a row, none may hang.
TEST_F(SignInTest, EndsEveryTimeWhenStoppedAtOnce) {
  for (int i = 0; i < 200; ++i) {
    SignInOptions cancel;
    cancel.poll = std::chrono::milliseconds(1);
    cancel.open = [](const std::string&) { process_flags().sign_in_cancel_requested = true; };
    ASSERT_EQ(sign_in_with_browser(cancel).message(), "login_cancelled") << i;

    SignInOptions answer;
    answer.poll = std::chrono::milliseconds(1);
    answer.open = [](const std::string& url) {
      const Page page = parse(url);
      httplib::Client client("127.0.0.1", page.port);
      client.set_url_encode(false);
      client.Get("/callback?state=" + page.state + "&error=access_denied");
    };
    ASSERT_EQ(sign_in_with_browser(answer).message(), "login_refused:access_denied") << i;

    SignInOptions expired;
    expired.timeout = std::chrono::milliseconds(0);
    ASSERT_EQ(sign_in_with_browser(expired).message(), "login_timeout") << i;
  }
}

// A token that cannot be stored ends the sign-in as a failure, in the browser (the refusal page) and for the
// page (its own code); whatever session was stored before stays as it was.
TEST_F(SignInTest, ATokenThatCannotBeStoredIsNoSuccess) {
  const auto callback_with = [](const std::string& token) {
    return [token](httplib::Client& client, const Page& page) {
      auto answer = client.Get("/callback?state=" + page.state + "&token=" + token);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 403);
      EXPECT_EQ(answer->body, sign_in_page_html(false));
      EXPECT_EQ(answer->get_header_value("Content-Type"), "text/html; charset=utf-8");
    };
  };
  // A control character, which the store refuses: the earlier session is kept.
  ASSERT_TRUE(session_store()->save_session_token("earlier"));
  EXPECT_EQ(sign_in(callback_with("abc%01def")).message(), "login_unsaved");
  EXPECT_EQ(read_session_token(), "earlier");

  // A session folder that cannot be made (a file holds its parent's name).
  dir.write("blocked", "a file");
  set_session_store(SessionStore(dir / "blocked" / "Trovalex"));
  EXPECT_EQ(sign_in(callback_with("fresh")).message(), "login_unsaved");
  EXPECT_EQ(read_session_token(), std::nullopt);
}

// A browser opened through the host that signs in at once: it calls the program back with a token.
class SigningInHost : public testing::FakeHost {
 public:
  Result<void> open_uri(const std::string& uri) override {
    static const std::regex pattern(R"(\?port=(\d+)&state=([0-9a-f]{48})&)");
    std::smatch m;
    if (std::regex_search(uri, m, pattern)) {
      browser_ = std::async(std::launch::async, [port = std::stoi(m[1].str()), state = m[2].str()] {
        httplib::Client client("127.0.0.1", port);
        client.Get("/callback?state=" + state + "&token=fresh");
      });
    }
    return FakeHost::open_uri(uri);
  }

 private:
  std::future<void> browser_;
};

// The session is online after a sign-in only when the refresh that follows reached the service and kept the
// session; a service out of reach or failing leaves a stored session that is not online.
TEST(SessionLogin, OnlineOnlyWhenTheServiceConfirmedTheSession) {
  TempDir dir;
  testing::FakeService service{dir / "certs"};
  set_service_config(ServiceConfig{service.base_url(), service.ca_file()});
  set_session_store(SessionStore(dir / "Trovalex"));
  struct Case {
    const char* what;
    ScriptedReply refresh;
    bool connected;
    bool online;
  };
  const Case cases[] = {
      {"refreshed", {200, R"({"data":{"token":"renewed"}})"}, true, true},
      {"service failing", {500, ""}, true, false},
      {"service answering 404", {404, ""}, true, false},
      {"no answer", {.close_without_reply = true}, true, false},
      {"session refused", {401, ""}, false, false},
  };
  for (const Case& c : cases) {
    SigningInHost host;
    BlockingPool pool;
    Dispatcher dispatcher(std::move(CommandTable::build(sign_in_command_specs())).value(), host, pool);
    auto state = std::make_shared<AppState>(RuntimePaths{"node", "p", dir.path()});
    state->online = true;
    dispatcher.manage_state(state);
    service.queue({c.refresh});
    std::optional<std::string> body;
    dispatcher.handle(
        PageCall{"session_login", "{}", std::make_shared<Replier>([&](bool, std::string b) { body = b; })});
    ASSERT_TRUE(host.pump_until([&] { return body.has_value(); }, std::chrono::seconds(60))) << c.what;
    const json record = json::parse(*body);
    EXPECT_EQ(record["connected"], c.connected) << c.what;
    EXPECT_EQ(record["online"], c.online) << c.what;
    EXPECT_EQ(state->online.load(), c.online) << c.what;
    session_store()->sign_out();
  }
  set_session_store(std::nullopt);
  set_service_config(service_config_from_build());
}

}  // namespace
}  // namespace trovalex
