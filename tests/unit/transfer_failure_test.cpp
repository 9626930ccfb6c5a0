#include "net/transfer_failure.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "core/service_config.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using testing::FakeService;
using testing::ScriptedReply;
using testing::TempDir;

class TransferFailure : public ::testing::Test {
 protected:
  void SetUp() override { set_service_config(ServiceConfig{fake.base_url(), fake.ca_file()}); }
  void TearDown() override { set_service_config(service_config_from_build()); }

  TempDir dir;
  FakeService fake{dir / "certs"};
};

// Real transfers, each ended by what it met: the kind, its code and the words for the user.
TEST_F(TransferFailure, EachFailureIsToldForWhatItWas) {
  ScriptedReply dropped{200, ""};
  dropped.close_without_reply = true;
  ScriptedReply flood{200, ""};
  flood.flood = 4 << 20;
  ScriptedReply trickle{200, std::string(400, 't')};
  trickle.drip = std::chrono::milliseconds(50);  // 20 bytes a second
  const std::string closed = "https://127.0.0.1:" + std::to_string(FakeService::closed_port()) + "/x";
  const TransferLimits usual(1 << 20, std::chrono::seconds(60), kTrickle);
  const struct {
    const char* name;
    std::optional<ScriptedReply> reply;  // none: the address alone fails
    std::string url;
    TransferLimits limits;
    std::string code;
    std::string text;
  } cases[] = {
      {"a name that does not resolve", std::nullopt, "https://trovalex-test.invalid/x", usual, "no_network",
       ""},
      {"a port that refuses", std::nullopt, closed, usual, "unreachable", ""},
      {"a peer that hangs up without answering", dropped, "", usual, "unreachable", ""},
      {"an answer past its cap", flood, "", usual, "too_large",
       "réponse trop grande (plus de 1048576 octets)"},
      {"an answer under the floor", trickle, "",
       TransferLimits(1 << 20, std::chrono::seconds(60), SpeedFloor{1000, std::chrono::seconds(1)}),
       "too_slow", "réponse trop lente (moins de 1000 octets/s pendant 1 s)"},
  };
  for (const auto& c : cases) {
    if (c.reply) fake.queue({*c.reply});
    TransferRequest request;
    request.url = c.url.empty() ? fake.base_url() + "/x" : c.url;
    const TransferResult result = perform_transfer(request, c.limits);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(no_answer_code(no_answer_kind(result)), c.code) << c.name << ": " << result.error();
    EXPECT_EQ(no_answer_text(result, c.limits), c.text) << c.name;
  }
}

// An answer held past the deadline is too slow. The deadline bounds the whole transfer, the handshake too:
// where a busy machine took longer than that to set up the connection, the request never reached the
// service, and the case is run again with a deadline twice as long. It is judged on a transfer the service
// held the request of, whatever the handshake took.
TEST_F(TransferFailure, AnAnswerHeldPastTheDeadlineIsTooSlow) {
  fake.set_handler([](const testing::RecordedRequest&) {
    ScriptedReply late{200, "{}"};
    late.delay = std::chrono::minutes(10);  // cut short when the service stops
    return late;
  });
  for (std::chrono::milliseconds deadline{300};; deadline *= 2) {
    ASSERT_LE(deadline, std::chrono::minutes(1)) << "no connection was set up in time";
    fake.clear_requests();
    TransferRequest request;
    request.url = fake.base_url() + "/late";
    const TransferLimits limits(1 << 20, deadline, kTrickle);
    const TransferResult result = perform_transfer(request, limits);
    ASSERT_FALSE(result.ok()) << result.error();
    if (fake.requests().empty()) continue;
    EXPECT_EQ(no_answer_code(no_answer_kind(result)), "too_slow") << result.error();
    EXPECT_EQ(no_answer_text(result, limits),
              "réponse trop lente (plus de " + std::to_string(deadline.count()) + " ms)");
    break;
  }
}

// What a test machine cannot stage: no route to the address is the network; a peer that never took the
// connection is out of reach, one that took it and then kept the answer is slow.
TEST(TransferFailureKind, ConnectionsThatFailBeforeAnAnswer) {
  const struct {
    CURLcode code;
    long os_error;
    bool connected;
    NoAnswer kind;
  } cases[] = {
      {CURLE_COULDNT_CONNECT, ENETUNREACH, false, NoAnswer::no_network},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, false, NoAnswer::no_network},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, false, NoAnswer::unreachable},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, false, NoAnswer::no_network},
      {CURLE_OPERATION_TIMEDOUT, 0, false, NoAnswer::unreachable},
      {CURLE_OPERATION_TIMEDOUT, 0, true, NoAnswer::too_slow},
      {CURLE_SSL_CONNECT_ERROR, 0, false, NoAnswer::unreachable},
  };
  for (const auto& c : cases) {
    TransferResult result;
    result.code = c.code;
    result.os_error = c.os_error;
    result.connected = c.connected;
    EXPECT_EQ(no_answer_kind(result), c.kind) << curl_easy_strerror(c.code) << " errno " << c.os_error;
  }
}

}  // namespace
}  // namespace trovalex
