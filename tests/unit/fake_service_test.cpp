/*
 * Drives a local HTTPS service with real libcurl requests, then checks both sides: what the client
 * received and what the service recorded. Each fixture test has its own temporary folder and its
 * own service, and get adds that service's address and authority file before handing over to
 * fetch. Queued replies are used up first, then the handler answers, and with neither set the
 * reply is a 200 with a small JSON body. The request record grows across calls, so a test that
 * counts requests starts from a fresh service or clears the record.
 */
#include "support/fake_service.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace trovalex::testing {
namespace {

// code is the outcome of the transfer and status that of HTTP: a 503 reply still leaves CURLE_OK,
// while a dropped connection shows only in code.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string content_type;
};

// libcurl may deliver one body in several calls, so each adds to the string. Returning anything
// other than size * count would make libcurl abort the transfer with a write error.
size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A request through libcurl with the usual peer and host checks; `ca` empty keeps the system's trust store.
Fetched fetch(const std::string& url, const std::filesystem::path& ca,
              const std::function<void(CURL*)>& setup = {}) {
  CURL* curl = curl_easy_init();
  Fetched out;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // One test calls this from a second thread, where libcurl's timeouts must not rely on signals.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  // Runs after the defaults, so it can override them. Whatever it points the handle at, such as a
  // header list, must stay alive until curl_easy_perform returns.
  if (setup) setup(curl);
  out.code = curl_easy_perform(curl);
  // Stays 0 when the connection ended before any response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  // The string belongs to the handle, so it is copied before the cleanup below; it is null when
  // the reply had no Content-Type.
  const char* type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
    out.content_type = type;
  curl_easy_cleanup(curl);
  return out;
}

class FakeServiceTest : public ::testing::Test {
 protected:
  Fetched get(const std::string& path, const std::function<void(CURL*)>& setup = {}) {
    return fetch(service.base_url() + path, service.ca_file(), setup);
  }

  // Must stay above service: members are built in this order and destroyed in reverse, so the
  // folder is there for the whole life of the service.
  TempDir dir;
  FakeService service{dir / "certs"};
};

TEST_F(FakeServiceTest, VerifiedGetIsAnsweredByTheHandlerAndRecordedAsSent) {
  service.set_handler([](const RecordedRequest& r) {
    return ScriptedReply{.status = 201, .body = "seen " + r.target, .content_type = "text/plain"};
  });
  curl_slist* headers = curl_slist_append(nullptr, "X-First: one");
  // The spaces around the value must not show in r.header, which is expected to give "two".
  headers = curl_slist_append(headers, "x-second:   two  ");
  const Fetched got = get("/x?y=1", [&](CURL* curl) { curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers); });
  curl_slist_free_all(headers);

  ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.body, "seen /x?y=1");
  EXPECT_EQ(got.content_type, "text/plain");

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/x?y=1");
  EXPECT_TRUE(r.body.empty());
  // Compares names with their case, which shows that the record keeps the sent spelling and order;
  // r.header finds them in any case.
  const auto position = [&](const std::string& name) {
    return std::find_if(r.headers.begin(), r.headers.end(), [&](const auto& h) { return h.first == name; });
  };
  ASSERT_NE(position("X-First"), r.headers.end());
  ASSERT_NE(position("x-second"), r.headers.end());
  EXPECT_LT(position("X-First"), position("x-second"));
  EXPECT_EQ(r.header("x-FIRST"), "one");
  EXPECT_EQ(r.header("X-Second"), "two");
  EXPECT_TRUE(r.has_header("host"));
  EXPECT_FALSE(r.has_header("X-Missing"));
  EXPECT_EQ(r.header("X-Missing"), "");

  service.clear_requests();
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(FakeServiceTest, RequestBodiesAreRecordedWhateverTheirFraming) {
  const std::string large(2 * 1024 * 1024, 'b');  // many TLS records; libcurl also asks for 100-continue
  struct Case {
    const char* name;
    std::string body;
    bool chunked;
  };
  for (const Case& c :
       {Case{"short", R"({"a":1})", false}, Case{"large", large, false}, Case{"chunked", large, true}}) {
    SCOPED_TRACE(c.name);
    // The three cases share one service, and each expects exactly one recorded request.
    service.clear_requests();
    // What the read callback has still to send. It lives outside the setup function because
    // libcurl reads from it later, during the transfer.
    std::string_view left = c.body;
    curl_slist* headers = c.chunked ? curl_slist_append(nullptr, "Transfer-Encoding: chunked") : nullptr;
    const Fetched got = get("/upload", [&](CURL* curl) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      if (!c.chunked) {
        // libcurl does not copy POSTFIELDS, so c.body has to outlive the call, which it does here.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(c.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, c.body.data());
        return;
      }
      curl_easy_setopt(curl, CURLOPT_READDATA, &left);
      // The plus turns the lambda into a plain function pointer, which a variadic function such as
      // curl_easy_setopt needs.
      curl_easy_setopt(
          curl, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t count, void* data) {
            auto* rest = static_cast<std::string_view*>(data);
            // At most 7000 bytes a call, so the 2097152-byte body takes at least 300 calls. Once
            // rest is empty this returns 0, which tells libcurl that the upload is over.
            const size_t n = std::min(rest->size(), std::min<size_t>(size * count, 7000));
            std::copy_n(rest->data(), n, buf);
            rest->remove_prefix(n);
            return n;
          });
    });
    curl_slist_free_all(headers);

    ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, R"({"data":null})");
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, c.body);
    EXPECT_EQ(requests[0].has_header("Transfer-Encoding"), c.chunked);
  }
}

TEST_F(FakeServiceTest, QueuedRepliesComeFirstInOrder) {
  service.set_handler([](const RecordedRequest&) { return ScriptedReply{.body = "handler"}; });
  service.queue(
      {{.status = 503, .body = "first"}, {.close_without_reply = true}, {.status = 404, .body = "third"}});

  const Fetched first = get("/a");
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.body, "first");
  const Fetched dropped = get("/b");
  EXPECT_NE(dropped.code, CURLE_OK);
  EXPECT_EQ(dropped.body, "");
  const Fetched third = get("/c");
  EXPECT_EQ(third.status, 404);
  EXPECT_EQ(third.body, "third");
  const Fetched after = get("/d");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "handler");
  EXPECT_EQ(service.requests().size(), 4u);  // the dropped request was still read and recorded
}

TEST_F(FakeServiceTest, ASlowReplyDoesNotHoldUpOtherConnections) {
  std::promise<void> fast_done;
  // The handler is copied into a std::function, which a move-only std::future would not allow; a
  // shared_future can be copied.
  auto released = fast_done.get_future().share();
  service.set_handler([released](const RecordedRequest& r) {
    if (r.target != "/slow") return ScriptedReply{.body = "fast"};
    const bool in_time = released.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    return ScriptedReply{.body = in_time ? "released" : "blocked"};
  });

  std::string slow_body;
  std::thread slow([&] { slow_body = get("/slow").body; });
  // Waits up to 6000 times 10 ms, one minute, until /slow is recorded, so that /fast is sent while
  // the slow handler is still waiting.
  for (int i = 0; i < 6000 && service.requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const Fetched fast = get("/fast");
  // Releases /slow only once /fast has returned. A service that took one connection at a time
  // would keep /fast waiting until its 30-second timeout, and its body would be empty.
  fast_done.set_value();
  slow.join();

  EXPECT_EQ(fast.body, "fast");
  EXPECT_EQ(slow_body, "released");
}

TEST(FakeService, ClosedPortRefusesConnections) {
  const Fetched got =
      fetch("https://127.0.0.1:" + std::to_string(FakeService::closed_port()) + "/", std::filesystem::path());
  EXPECT_EQ(got.code, CURLE_COULDNT_CONNECT) << curl_easy_strerror(got.code);
}

TEST_F(FakeServiceTest, CertificateIsTrustedOnlyThroughItsAuthority) {
  // The handshake fails before any HTTP is sent, hence the empty record below.
  const Fetched untrusted = fetch(service.base_url() + "/", std::filesystem::path());
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(untrusted.code);
  EXPECT_TRUE(service.requests().empty());

  // The certificate also names localhost.
  curl_slist* resolve =
      curl_slist_append(nullptr, ("localhost:" + std::to_string(service.port()) + ":127.0.0.1").c_str());
  const Fetched by_name =
      fetch("https://localhost:" + std::to_string(service.port()) + "/", service.ca_file(),
            [&](CURL* curl) { curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve); });
  curl_slist_free_all(resolve);
  EXPECT_EQ(by_name.code, CURLE_OK) << curl_easy_strerror(by_name.code);
}

}  // namespace
}  // namespace trovalex::testing
