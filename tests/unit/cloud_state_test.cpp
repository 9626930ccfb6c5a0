/*
 * Switches cloud sending on and off in a temporary data folder and checks three things: the bytes
 * of cloud.json, the status answered to the caller, and the request the service received. The
 * first tests work on the file alone; the later ones go through cloud_set_enabled, which asks the
 * fake service, writes the file and may start a sender on the pool. That sender reports through
 * host events, so a test that starts one must raise senders_started, and TearDown waits for that
 * many idle messages before the fixture is taken apart.
 */
#include "workspace/cloud_state.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/service_config.hpp"
#include "session/session_store.hpp"
#include "support/service_fixtures.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::FakeHost;
using testing::FakeService;
using testing::ScriptedReply;
using testing::SignedIn;
namespace fs = std::filesystem;

class CloudState : public SignedIn {
 protected:
  void SetUp() override {
    SignedIn::SetUp();
    fs::create_directories(data);
  }
  void TearDown() override {
    // A sender started by a command has ended (its idle message) before the host goes.
    EXPECT_TRUE(host.pump_until([&] { return idles() >= senders_started; }));
    SignedIn::TearDown();
  }
  // Counts over the host's whole event list, so a second sender is awaited with 2, not 1. The name
  // is tested first because value() throws on a payload that is not an object.
  int idles() {
    int n = 0;
    for (const auto& [name, payload] : host.events())
      n += name == "cloud:message" && payload.value("type", "") == "idle";
    return n;
  }

  // Members are destroyed in reverse order, so the host must stay declared above the pool whose
  // threads post to it.
  FakeHost host;
  // The senders' threads: joined before the host goes.
  BlockingPool threads;
  fs::path data = dir / "data";
  // Raised by hand after each switch-on that starts a sender. If a test forgets it, TearDown no
  // longer waits for that thread.
  int senders_started = 0;
};

TEST_F(CloudState, WrittenBytesKeepUnknownMembersAndSince) {
  // Taken before the call, so the comparison holds even when the clock moves to the next second in
  // between.
  const std::uint64_t before = unix_now_secs();
  EXPECT_EQ(set_cloud_enabled(data, true), json({{"enabled", true}, {"sending", false}, {"sent", 0}}));
  const json first = json::parse(testing::read_file(data / "cloud.json"));
  const std::uint64_t since = first["since"].get<std::uint64_t>();
  EXPECT_GE(since, before);
  EXPECT_EQ(testing::read_file(data / "cloud.json"),
            "{\n  \"enabled\": true,\n  \"sent\": {},\n  \"since\": " + std::to_string(since) + "\n}");

  testing::write_file(
      data / "cloud.json",
      R"({"zeta":[1,2],"enabled":true,"since":42,"sent":{"p:1":{"videoId":null,"mtime":5,"clipId":"c","at":6}}})");
  // The switch was already on, so since stays 42. The answer counts the members of sent, here the
  // single "p:1", while the file keeps the whole entry and the unknown "zeta".
  EXPECT_EQ(set_cloud_enabled(data, true)["sent"], 1);
  EXPECT_EQ(
      testing::read_file(data / "cloud.json"),
      "{\n  \"enabled\": true,\n  \"sent\": {\n    \"p:1\": {\n      \"at\": 6,\n      \"clipId\": \"c\",\n"
      "      \"mtime\": 5,\n      \"videoId\": null\n    }\n  },\n  \"since\": 42,\n  \"zeta\": [\n    1,\n  "
      "  2\n  ]\n}");
  // Off keeps since and sent; on again after off takes a new since.
  EXPECT_EQ(set_cloud_enabled(data, false)["enabled"], false);
  EXPECT_EQ(json::parse(testing::read_file(data / "cloud.json"))["since"], 42);
  set_cloud_enabled(data, true);
  // The earlier value 42 is far below the current time, so this passes because a new since was
  // taken.
  EXPECT_GE(json::parse(testing::read_file(data / "cloud.json"))["since"].get<std::uint64_t>(), before);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
}

TEST_F(CloudState, DefaultsForBadFilesAndNonObjectSent) {
  // An array, broken text, an empty file and a JSON null each read as the defaults, without an
  // error.
  for (const std::string text : {"[1,2]", "{not json", "", "null"}) {
    testing::write_file(data / "cloud.json", text);
    EXPECT_EQ(read_cloud_status(data), json({{"enabled", false}, {"sending", false}, {"sent", 0}})) << text;
    EXPECT_EQ(read_cloud_file(data), json({{"enabled", false}, {"since", 0}, {"sent", json::object()}}));
  }
  testing::write_file(data / "cloud.json", "[1,2]");
  // An unusable file does not block the switch: it is replaced by an object built from the
  // defaults.
  set_cloud_enabled(data, true);
  const json after = json::parse(testing::read_file(data / "cloud.json"));
  EXPECT_EQ(after["enabled"], true);
  EXPECT_EQ(after["sent"], json::object());
  // The file parses but its members have the wrong types: "yes" is not taken as true, and an array
  // of three counts as 0 sent.
  testing::write_file(data / "cloud.json", R"({"enabled":"yes","sent":[1,2,3]})");
  EXPECT_EQ(read_cloud_status(data), json({{"enabled", false}, {"sending", false}, {"sent", 0}}));
}

TEST_F(CloudState, RefusalCodes) {
  struct Case {
    int status;
    std::optional<json> body;
    std::string code;
  };
  // A text code at the top wins, then error.code, then the status: 403 gives plan_required and 500
  // gives server_error. A top-level code that is not text, such as 7, still hides the nested
  // "quota", so the status decides.
  const std::vector<Case> cases = {
      {403, std::nullopt, "plan_required"},
      {403, json::object(), "plan_required"},
      {500, std::nullopt, "server_error"},
      {409, json{{"code", "cloud_off"}}, "cloud_off"},
      {400, json{{"error", {{"code", "quota"}}}}, "quota"},
      {403, json{{"code", 7}, {"error", {{"code", "quota"}}}}, "plan_required"},
      {500, json{{"code", 7}, {"error", {{"code", "quota"}}}}, "server_error"},
      {500, json{{"code", "any text"}}, "any text"},
      {403, json::array({1}), "plan_required"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cloud_error_code(static_cast<std::uint16_t>(c.status), c.body), c.code) << c.status;
}

TEST_F(CloudState, SetTellsTheServiceAndAnswersWhatTheFileHolds) {
  // Refused switch-on: off locally, with the code.
  fake.queue({{403, "{}"}});
  EXPECT_EQ(cloud_set_enabled(threads, data, host, true),
            json({{"enabled", false}, {"sending", false}, {"sent", 0}, {"code", "plan_required"}}));
  auto r = fake.requests().at(0);
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/api/desktop/v1/cloud");
  EXPECT_EQ(r.body, R"({"enabled":true})");
  fake.queue({{409, R"({"error":{"code":"cloud_off"}})"}});
  EXPECT_EQ(cloud_set_enabled(threads, data, host, true)["code"], "cloud_off");

  // Accepted: on, and a sender runs (nothing to send: it ends with its idle message).
  fake.queue({{200, R"({"data":null})"}});
  EXPECT_EQ(cloud_set_enabled(threads, data, host, true)["enabled"], true);
  ++senders_started;
  ASSERT_TRUE(host.pump_until([&] { return idles() == 1; }));

  // Switching off refused by the service still switches off, without a code.
  fake.queue({{500, R"({"code":"x"})"}});
  EXPECT_EQ(cloud_set_enabled(threads, data, host, false),
            json({{"enabled", false}, {"sending", false}, {"sent", 0}}));

  // No network: the switch works offline.
  set_service_config(
      ServiceConfig{"https://127.0.0.1:" + std::to_string(FakeService::closed_port()), fake.ca_file()});
  // Nothing listens on the closed port, so no answer arrives. That differs from a refusal: the
  // switch stays on and a sender starts.
  EXPECT_EQ(cloud_set_enabled(threads, data, host, true),
            json({{"enabled", true}, {"sending", false}, {"sent", 0}}));
  ++senders_started;
  ASSERT_TRUE(host.pump_until([&] { return idles() == 2; }));
  set_service_config(ServiceConfig{fake.base_url(), fake.ca_file()});

  // Signed out: refused with 401 and no code.
  session_store()->sign_out();
  EXPECT_EQ(cloud_set_enabled(threads, data, host, true)["code"], "server_error");
}

TEST_F(CloudState, AFailedWriteAnswersTheEarlierStateAndStartsNoSender) {
  const fs::path missing = dir / "no-such-folder";
  // The service accepts, so the missing folder alone makes the switch fail. The answer then
  // carries no code, since the service refused nothing.
  fake.queue({{200, R"({"data":null})"}});
  EXPECT_EQ(cloud_set_enabled(threads, missing, host, true),
            json({{"enabled", false}, {"sending", false}, {"sent", 0}}));
  // Runs what is already waiting on the main loop, so that an event posted by a sender would show
  // in the next check.
  host.pump();
  EXPECT_TRUE(host.events().empty());
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace trovalex
