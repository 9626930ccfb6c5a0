#include "net/transfer.hpp"

#include <gtest/gtest.h>

#include "core/service_config.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using testing::FakeService;
using testing::ScriptedReply;
using testing::TempDir;

class Transfer : public ::testing::Test {
 protected:
  void SetUp() override { set_service_config(ServiceConfig{fake.base_url(), fake.ca_file()}); }
  void TearDown() override { set_service_config(service_config_from_build()); }

  TempDir dir;
  FakeService fake{dir / "certs"};
};

// What each bound ends, on answers that would otherwise come whole: a bound that is not there lets the
// transfer succeed, so each case shows its own.
TEST_F(Transfer, EachBoundEndsWhatItBounds) {
  ScriptedReply flood{200, ""};
  flood.flood = 8 << 20;
  ScriptedReply announced{200, "", "application/octet-stream"};
  announced.endless_body = true;
  announced.headers = {{"Content-Length", "10000000000000"}};
  ScriptedReply trickle{200, std::string(400, 't')};
  trickle.drip = std::chrono::milliseconds(50);  // 20 bytes a second: 20 s for the whole answer
  ScriptedReply crawl{200, std::string(20, 'c')};
  crawl.drip = std::chrono::milliseconds(1500);  // under a byte a second: 30 s for the whole answer
  ScriptedReply late{200, "{}"};
  late.delay = std::chrono::milliseconds(1500);
  const SpeedFloor slowest{1000, std::chrono::seconds(1)};
  const struct {
    const char* name;
    ScriptedReply reply;
    TransferLimits limits;
    CURLcode code;
    bool over_cap;
  } cases[] = {
      {"a body past the cap", flood, TransferLimits(1 << 20, std::chrono::seconds(60), kTrickle),
       CURLE_WRITE_ERROR, true},
      {"a length past the cap, announced", announced,
       TransferLimits(1 << 20, std::chrono::seconds(60), kTrickle), CURLE_FILESIZE_EXCEEDED, true},
      {"a trickle under the floor", trickle, TransferLimits(1 << 20, std::chrono::seconds(60), slowest),
       CURLE_OPERATION_TIMEDOUT, false},
      {"an answer after the deadline", late,
       TransferLimits(1 << 20, std::chrono::milliseconds(300), kTrickle), CURLE_OPERATION_TIMEDOUT, false},
      // 0 ms is the shortest deadline, never none; and a floor of 0 is still a floor.
      {"a deadline of 0", late, TransferLimits(1 << 20, std::chrono::milliseconds(0), kTrickle),
       CURLE_OPERATION_TIMEDOUT, false},
      {"a floor of 0", crawl, TransferLimits(1 << 20, std::chrono::seconds(60), SpeedFloor{}),
       CURLE_OPERATION_TIMEDOUT, false},
  };
  for (const auto& c : cases) {
    fake.queue({c.reply});
    std::string body;
    TransferRequest request;
    request.url = fake.base_url() + "/x";
    request.on_body = [&](std::string_view block, std::optional<std::uint64_t>) {
      body.append(block);
      return true;
    };
    const TransferResult result = perform_transfer(request, c.limits);
    EXPECT_EQ(result.code, c.code) << c.name << ": " << result.error();
    EXPECT_EQ(result.over_cap, c.over_cap) << c.name;
    EXPECT_LE(body.size(), c.limits.answer_bytes) << c.name;
  }
}

// A request goes on a connection of its own even where the peer keeps them open, and its body is read once.
TEST_F(Transfer, EveryRequestHasAConnectionOfItsOwn) {
  fake.set_keep_alive(true);
  const std::string bytes(100'000, 'b');
  for (const char* method : {"PUT", "POST", "PATCH"}) {
    BodySource body = BodySource::of_bytes(bytes);
    TransferRequest request;
    request.method = method;
    request.url = fake.base_url() + "/x";
    request.body = &body;
    const TransferResult result =
        perform_transfer(request, TransferLimits(1 << 20, std::chrono::seconds(60), kTrickle));
    EXPECT_TRUE(result.ok()) << method << ": " << result.error();
    EXPECT_EQ(result.status, 200) << method;
    EXPECT_EQ(body.sent, bytes.size()) << method;
  }
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests)
    EXPECT_EQ(r.body, bytes) << r.method;
  EXPECT_EQ(requests[2].method, "PATCH");
  EXPECT_EQ(fake.connections(), 3);
}

}  // namespace
}  // namespace trovalex
