/*
 * Exercises the service client, web session links, error reports and the browser opener against a
 * local fake service. A test queues replies or sets a handler, makes its call, then checks both
 * the result and the recorded requests. send_api_request yields parsed data or a typed failure,
 * which call_service_api turns into a message or an offline error. Reports that fail for a passing
 * reason stay as files in the data folder until send_pending_reports delivers or drops them.
 */
#include "session/service_api.hpp"

#include <future>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/atomic_file.hpp"
#include "core/service_config.hpp"
#include "program/area_links.hpp"
#include "report/error_report.hpp"
#include "report/report_sender.hpp"
#include "session/device_identity.hpp"
#include "session/http_client.hpp"
#include "session/opener.hpp"
#include "session/session_store.hpp"
#include "support/service_fixtures.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::FakeService;
using testing::ScriptedReply;
using testing::SignedIn;
using testing::TempDir;

class ServiceTest : public SignedIn {
 protected:
  // The token is padded with spaces, yet the first test expects exactly "Bearer tok-1": the
  // padding has to be gone before the header is built.
  ServiceTest() : SignedIn("  tok-1  ") {}
  std::string url(const std::string& path) const { return fake.base_url() + path; }
  // Keeps the recorded order, so that tests can compare the positions of two headers.
  static std::vector<std::string> names(const testing::RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& [name, value] : r.headers)
      out.push_back(name);
    return out;
  }
};

TEST_F(ServiceTest, HeadersInOrderAndNoContentTypeOnAGet) {
  fake.queue({{200, R"({"data":{"ok":true}})"}});
  ApiResult result = send_api_request("GET", url("/api/desktop/v1/espace?locale=fr"), std::nullopt);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result.data, json({{"ok", true}}));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/desktop/v1/espace?locale=fr");
  EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(r.header("x-device-id"), get_device_id());
  EXPECT_EQ(r.header("x-app-version"), "0.5.168");
  EXPECT_FALSE(r.has_header("x-request-id"));
  EXPECT_FALSE(r.has_header("content-type"));
  const auto order = names(r);
  // Gives the position of a header; a name that is missing gives the length of the list and so
  // counts as last.
  const auto at = [&](const std::string& n) {
    return std::find(order.begin(), order.end(), n) - order.begin();
  };
  EXPECT_LT(at("authorization"), at("x-device-id"));
  EXPECT_LT(at("x-device-id"), at("x-app-version"));

  fake.clear_requests();
  const std::string id = "123e4567-e89b-12d3-a456-426614174000";
  // The one queued reply is used up, so this call relies on the fake's default answer being a
  // success.
  ASSERT_TRUE(send_api_request("POST", url("/api/desktop/v1/posts"), json{{"z", 1}, {"a", "é"}}, id).ok());
  const auto post = fake.requests().at(0);
  EXPECT_EQ(post.header("x-request-id"), id);
  EXPECT_EQ(post.header("content-type"), "application/json");
  // nlohmann::json keeps object keys sorted, so z then a is sent as a then z, and é goes out as
  // plain UTF-8, not as an escape.
  EXPECT_EQ(post.body, R"({"a":"é","z":1})");
  const auto post_order = names(post);
  EXPECT_LT(std::find(post_order.begin(), post_order.end(), "x-app-version"),
            std::find(post_order.begin(), post_order.end(), "x-request-id"));
}

// A readable error.message wins over the fixed texts: a 403 with "compte suspendu" shows those
// words, while a 403 with an HTML body falls back to the refused connection text. An HTML page
// under status 200 cannot be read as an answer and is reported as 502.
TEST_F(ServiceTest, OutcomeTable) {
  struct Case {
    ScriptedReply reply;
    // JSON null is a value here, distinct from an empty optional. The bodies {} and [1] have no
    // data member and still succeed with null, whereas an empty optional marks a case that must
    // fail.
    std::optional<json> data;            // success
    std::optional<int> status;           // status failure
    std::optional<std::string> message;  // call_service_api text; none = Offline
  } cases[] = {
      {{200, R"({"data":[1,2]})"}, json{1, 2}, {}, {}},
      {{200, "{}"}, json(nullptr), {}, {}},
      {{200, "[1]"}, json(nullptr), {}, {}},
      {{200, "<html>ok</html>", "text/html"}, {}, 502, "réponse illisible du serveur"},
      {{403, R"({"error":{"message":"compte suspendu"}})"}, {}, 403, "compte suspendu"},
      {{401, ""}, {}, 401, "connexion Trovalex refusée : reconnectez l'application"},
      {{403, "<b>no</b>", "text/html"}, {}, 403, "connexion Trovalex refusée : reconnectez l'application"},
      {{404, ""}, {}, 404, "publication indisponible pour l'instant"},
      {{409, ""}, {}, 409, "le serveur Trovalex a répondu 409"},
      {{500, R"({"error":{"code":"x"}})"}, {}, 500, "le serveur Trovalex a répondu 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body + " " + std::to_string(c.reply.status));
    // Two copies, because the loop makes two requests for a case: one for the raw result and one
    // for the mapped message.
    fake.queue({c.reply, c.reply});
    const ApiResult result = send_api_request("GET", url("/api/desktop/v1/x"), std::nullopt);
    if (c.data) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(*result.data, *c.data);
    } else {
      ASSERT_FALSE(result.ok());
      // std::get throws if the failure is of another kind, so this line also proves that it is a
      // status failure.
      EXPECT_EQ(std::get<StatusFailure>(*result.failure).status, *c.status);
    }
    auto mapped = call_service_api("GET", url("/api/desktop/v1/x"), std::nullopt);
    if (c.message) {
      EXPECT_EQ(std::get<ApiError>(mapped).message, c.message);
    }
  }
  // A 4xx body is handed back parsed, so callers can read error.code.
  fake.queue({{409, R"({"error":{"code":"busy"}})"}});
  // The failure is copied out, since the result that holds it is a temporary that ends with this
  // statement.
  const auto failure = std::get<StatusFailure>(*send_api_request("GET", url("/x"), std::nullopt).failure);
  EXPECT_EQ(failure.body->at("error").at("code"), "busy");
}

TEST_F(ServiceTest, NoResponseAndNoSession) {
  // With the last flag set, the call has to end as offline even though the scripted status is 200.
  fake.queue({ScriptedReply{200, "", "", {}, true}});
  EXPECT_TRUE(std::get<ApiError>(call_service_api("GET", url("/x"), std::nullopt)).offline());

  // Nothing listens on this port, so the connection itself fails and there is no status to report.
  const std::string closed = "https://127.0.0.1:" + std::to_string(FakeService::closed_port());
  ApiResult result = send_api_request("GET", closed + "/x", std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(std::holds_alternative<TransportFailure>(*result.failure));

  // An answer far larger than any the service sends is no response: it is cut at the cap, not held.
  ScriptedReply flood{200, ""};
  // Twice the cap, so the transfer has to be cut midway and cannot pass as a complete answer.
  flood.flood = kServiceAnswerBytes * 2;
  fake.queue({flood});
  result = send_api_request("GET", url("/flood"), std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(std::holds_alternative<TransportFailure>(*result.failure));

  // An answer that trickles ends at the speed floor (scaled down here), long before its deadline.
  ScriptedReply trickle{200, std::string(400, ' ') + "{}"};
  trickle.drip = std::chrono::milliseconds(50);  // 20 bytes a second: 20 s for the whole answer
  fake.queue({trickle});
  HttpRequest slow_body;
  slow_body.url = url("/trickle");
  // The 402 bytes would take about 20 s, well within the 120 s allowed. The error therefore comes
  // from the floor: 20 bytes a second against the 1000 required over one second.
  EXPECT_TRUE(perform_http(slow_body, TransferLimits(kServiceAnswerBytes, std::chrono::seconds(120),
                                                     SpeedFloor{1000, std::chrono::seconds(1)}))
                  .transport_error.has_value());

  // A slow answer past the request's time limit is no response.
  fake.queue({ScriptedReply{200, "{}", "application/json", std::chrono::milliseconds(1500)}});
  HttpRequest slow;
  slow.url = url("/slow");
  // The answer is held for 1500 ms and the limit is 300 ms, so the request gives up long before
  // the first byte.
  EXPECT_TRUE(perform_http(slow, service_limits(std::chrono::milliseconds(300))).transport_error.has_value());

  // Cleared before signing out, so that the empty list at the end speaks for the signed-out calls
  // alone.
  fake.clear_requests();
  session_store()->sign_out();
  // Without a session the 401 is made locally, in the same shape as a service error, so callers
  // read error.message the same way in both cases.
  result = send_api_request("GET", url("/x"), std::nullopt);
  const auto& failure = std::get<StatusFailure>(*result.failure);
  EXPECT_EQ(failure.status, 401);
  EXPECT_EQ(failure.body->at("error").at("message"), "connectez d'abord votre compte Trovalex");
  EXPECT_EQ(std::get<ApiError>(call_service_api("GET", url("/x"), std::nullopt)).message,
            "connectez d'abord votre compte Trovalex");
  EXPECT_EQ(request_web_session_url("/dashboard"), std::nullopt);
  EXPECT_TRUE(fake.requests().empty());
}

// Sharing the service's address as a text prefix is not enough. With base + ".evil.example/x" the
// text starts with base but leads elsewhere, so it is refused, while base + "/auth/web?t=1"
// continues with a path and passes. The bare base is refused too, and a good address under status
// 500 does not count.
TEST_F(ServiceTest, WebSessionStaysOnTheServiceOrigin) {
  const std::string base = fake.base_url();
  const std::pair<ScriptedReply, std::optional<std::string>> cases[] = {
      {{200, json{{"data", {{"url", base + "/auth/web?t=1"}}}}.dump()}, base + "/auth/web?t=1"},
      {{200, json{{"data", {{"url", base}}}}.dump()}, std::nullopt},
      {{200, json{{"data", {{"url", base + ".evil.example/x"}}}}.dump()}, std::nullopt},
      {{200, json{{"data", {{"url", "https://other.example/"}}}}.dump()}, std::nullopt},
      {{200, json{{"data", {{"url", 5}}}}.dump()}, std::nullopt},
      {{200, "not json", "text/plain"}, std::nullopt},
      {{500, json{{"data", {{"url", base + "/x"}}}}.dump()}, std::nullopt},
  };
  for (const auto& [reply, expected] : cases) {
    fake.queue({reply});
    EXPECT_EQ(request_web_session_url("/tableau?x=1"), expected) << reply.body;
  }
  // The first request stands for the whole table, as the same path is asked for in each case. The
  // query has to travel inside the JSON body with the path.
  const auto r = fake.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/desktop/v1/session/web");
  EXPECT_EQ(json::parse(r.body), json({{"path", "/tableau?x=1"}}));

  // A link of the site view opens signed in, or as it was given when the service has no address for it.
  testing::FakeHost host;
  // Declared after the host and so destroyed before it: work still on the pool at the end of the
  // test finds the host alive.
  BlockingPool pool;
  fake.queue({{500, ""}});
  open_site_link_in_browser(pool, host, "/connect?p=tiktok", base + "/connect?p=tiktok");
  // The link may open after the call has returned, so the test runs the host's loop until it shows
  // up.
  ASSERT_TRUE(host.pump_until([&] { return host.opened_uris().size() == 1; }));
  EXPECT_EQ(host.opened_uris()[0], base + "/connect?p=tiktok");
  fake.queue({{200, json{{"data", {{"url", base + "/signed?t=2"}}}}.dump()}});
  open_site_link_in_browser(pool, host, "/connect?p=yt", base + "/connect?p=yt");
  ASSERT_TRUE(host.pump_until([&] { return host.opened_uris().size() == 2; }));
  EXPECT_EQ(host.opened_uris()[1], base + "/signed?t=2");
}

// The second field of the outcome, retry, decides whether a report is worth keeping. Statuses 401,
// 403, 408, 429 and 503 may pass with time and ask for another try; 404 and 422 are final answers
// to that report.
TEST_F(ServiceTest, ReportSendingOutcomes) {
  const std::pair<ScriptedReply, PostOutcome> cases[] = {
      {{200, "whatever", "text/plain"}, {true, false, ""}},
      {{401, ""}, {false, true, "HTTP 401"}},
      {{403, ""}, {false, true, "HTTP 403"}},
      {{408, ""}, {false, true, "HTTP 408"}},
      {{429, ""}, {false, true, "HTTP 429"}},
      {{503, ""}, {false, true, "HTTP 503"}},
      {{404, ""}, {false, false, "HTTP 404"}},
      {{422, ""}, {false, false, "HTTP 422"}},
  };
  for (const auto& [reply, expected] : cases) {
    fake.queue({reply});
    const PostOutcome outcome = post_report(json{{"code", "x"}});
    EXPECT_EQ(outcome.ok, expected.ok) << reply.status;
    EXPECT_EQ(outcome.retry, expected.retry) << reply.status;
    EXPECT_EQ(outcome.text, expected.text);
  }
  EXPECT_EQ(fake.requests().back().target, "/api/desktop/v1/rapport");
  fake.queue({ScriptedReply{200, "", "", {}, true}});
  const PostOutcome lost = post_report(json::object());
  EXPECT_TRUE(lost.retry);
  // rfind from position 0 can match only at the very start, so this tests the prefix and leaves
  // the wording of the network error free.
  EXPECT_EQ(lost.text.rfind("réseau : ", 0), 0u);
}

// Returns the log's lines without their prefix, which ends at the first "] ", so that tests can
// compare the text alone. A log that does not exist gives an empty list, and text after the last
// newline is left out.
std::vector<std::string> log_lines(const std::filesystem::path& data_dir) {
  std::vector<std::string> lines;
  auto text = read_file(data_dir / "logs/rapport-envoi.log");
  if (!text) return lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text->substr(start, nl - start);
    lines.push_back(line.substr(line.find("] ") + 2));
  }
  return lines;
}

TEST_F(ServiceTest, PendingReportsAreKeptRetriedOldestFirstAndExpire) {
  const auto data = dir / "data";
  // Replies are used in order: "first" gets the 503 and is kept, "refused" gets the 404 and is
  // not, which leaves one pending file.
  fake.queue({{503, ""}, {404, ""}});
  send_report_now(data, json{{"code", "first"}});
  send_report_now(data, json{{"code", "refused"}});
  EXPECT_EQ(log_lines(data),
            (std::vector<std::string>{"first : non envoyé (HTTP 503)", "refused : non envoyé (HTTP 404)"}));
  ASSERT_EQ(list_pending_reports(pending_reports_dir(data)).size(), 1u);

  // The keep-10 rule.
  fake.set_handler([](const testing::RecordedRequest&) { return ScriptedReply{503, ""}; });
  // With "first" still pending, eleven more make twelve. Keeping ten drops the two oldest, "first"
  // and "r0", so "r1" is now at the front.
  for (int i = 0; i < 11; ++i) {
    // The pause spaces the reports in time, so that which one is older is not in doubt.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    send_report_now(data, json{{"code", "r" + std::to_string(i)}});
  }
  auto pending = list_pending_reports(pending_reports_dir(data));
  ASSERT_EQ(pending.size(), 10u);
  EXPECT_EQ(json::parse(read_file(pending.front()).value())["code"], "r1");

  // At the next start: a bad file goes without a word, the oldest is tried and the pass stops there.
  TempDir other;
  const auto later = other / "data";
  const auto folder = pending_reports_dir(later);
  std::filesystem::create_directories(folder);
  other.write("data/logs/pending/100.json", "{broken");
  other.write("data/logs/pending/200.json", R"({"code":"a"})");
  other.write("data/logs/pending/300.json", R"({"code":"b"})");
  const auto now = std::filesystem::file_time_type::clock::now();
  // 604800 s is exactly seven days and still allowed; the other file is one second over. The order
  // of sending follows the file names, not these times: 200 is tried before 300 although 300 has
  // the older time.
  std::filesystem::last_write_time(folder / "200.json", now - std::chrono::seconds(604800));
  std::filesystem::last_write_time(folder / "300.json", now - std::chrono::seconds(604801));
  // Time stands still at now, and the wait returns at once after checking that 20 s were asked
  // for, so the test does not really sleep.
  PendingClock clock{[now] { return now; }, [](std::chrono::seconds s) { EXPECT_EQ(s.count(), 20); }};
  fake.set_handler([](const testing::RecordedRequest&) { return ScriptedReply{503, ""}; });
  send_pending_reports(later, clock);
  EXPECT_EQ(log_lines(later), std::vector<std::string>{"a : toujours non envoyé (HTTP 503)"});
  EXPECT_FALSE(std::filesystem::exists(folder / "100.json"));
  EXPECT_TRUE(std::filesystem::exists(folder / "200.json"));
  // This file has expired but is still there, because the pass stopped at the 503 for 200 before
  // reaching it.
  EXPECT_TRUE(std::filesystem::exists(folder / "300.json"));

  fake.set_handler([](const testing::RecordedRequest&) { return ScriptedReply{200, "{}"}; });
  send_pending_reports(later, clock);  // 200 is exactly seven days old: sent; 300 is older: dropped unsent
  EXPECT_EQ(log_lines(later).back(), "a : envoyé (en attente)");
  EXPECT_TRUE(list_pending_reports(folder).empty());

  // Nothing pending: no wait, no traffic.
  fake.clear_requests();
  // The wait itself fails the test if called, which shows that an empty folder ends the pass
  // before any delay.
  send_pending_reports(later,
                       PendingClock{clock.now, [](std::chrono::seconds) { ADD_FAILURE() << "waited"; }});
  EXPECT_TRUE(fake.requests().empty());
}

// A directory, a pipe and a link to a pipe carry names that sort before the real report. They have
// to be removed without a log line and without stopping the pass, or "a" would not be sent.
TEST_F(ServiceTest, PendingReportsThatAreNotFilesGoLikeBrokenOnes) {
  const auto data = dir / "data";
  const auto folder = pending_reports_dir(data);
  std::filesystem::create_directories(folder / "120.json");
  // Opening a pipe for reading blocks until a writer comes, and none ever does here: code that
  // read this entry like a file would hang.
  ASSERT_EQ(::mkfifo((folder / "100.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "pipe", folder / "140.json");
  dir.write("data/logs/pending/200.json", R"({"code":"a"})");
  fake.set_handler([](const testing::RecordedRequest&) { return ScriptedReply{200, "{}"}; });
  const auto now = std::filesystem::file_time_type::clock::now();
  send_pending_reports(data, PendingClock{[now] { return now; }, [](std::chrono::seconds) {}});
  EXPECT_EQ(log_lines(data), std::vector<std::string>{"a : envoyé (en attente)"});
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_TRUE(list_pending_reports(folder).empty());
  // Removing the entry 140.json takes away the link and must leave its target alone.
  EXPECT_TRUE(std::filesystem::exists(dir / "pipe"));
}

// A successful opening leaves no event. A failed one does three things: it returns the error,
// tells the page through browser:failed, and files a report.
TEST_F(ServiceTest, OpenerReportsFailures) {
  link_areas();  // as the program does: the reports file a failed opening
  testing::FakeHost host;
  ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  EXPECT_TRUE(open_in_browser(host, "https://trovalex.com/a", "login.open"));
  EXPECT_TRUE(host.events().empty());

  host.open_fails = true;
  auto failed = open_in_browser(host, "https://trovalex.com/b", "site.browser");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.message(), "opener: no handler for https://trovalex.com/b");
  ASSERT_EQ(host.events().size(), 1u);
  EXPECT_EQ(host.events()[0].first, "browser:failed");
  EXPECT_EQ(host.events()[0].second, json({{"url", "https://trovalex.com/b"}, {"step", "site.browser"}}));
  // XDG_DATA_HOME points into the test's own directory, so the report lands here and not in the
  // user's real data folder. The event above carries the full address, while the report must show
  // <lien> in its place.
  const auto logs = dir / "xdg/com.trovalex.desktop/logs";
  std::string report;
  for (const auto& e : std::filesystem::directory_iterator(logs)) {
    if (e.path().extension() == ".txt") report = read_file(e.path()).value();
  }
  EXPECT_NE(
      report.find(
          "\n\u00c9tape : site.browser\nCode : browser_failed\nMessage : opener: no handler for <lien>"),
      std::string::npos);
  // The report's own thread sends it into the same data folder.
  EXPECT_TRUE(wait_for_background_reports(std::chrono::seconds(60)));
  ::unsetenv("XDG_DATA_HOME");
}

TEST_F(ServiceTest, ReportsSentInTheBackgroundCanBeWaitedFor) {
  std::promise<void> release;
  // A shared_future can be copied along with the handler, which a plain future cannot, and all
  // copies wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  fake.set_handler([released](const testing::RecordedRequest&) {
    released.wait();
    return ScriptedReply{200, ""};
  });
  send_report_in_background(dir / "data", json{{"code", "attendu"}});
  // The service holds the answer: the report is on its way until it is released.
  EXPECT_FALSE(wait_for_background_reports(std::chrono::milliseconds(50)));
  // Must come before the long wait below: the handler blocks until then, and the report could not
  // finish.
  release.set_value();
  EXPECT_TRUE(wait_for_background_reports(std::chrono::seconds(60)));
  EXPECT_EQ(log_lines(dir / "data"), std::vector<std::string>{"attendu : envoyé"});
}

}  // namespace
}  // namespace trovalex
