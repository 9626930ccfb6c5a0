/*
 * Runs the session commands through a real dispatcher and a local fake service, then checks both
 * the record given to the page and what remains in the store. An accepted refresh replaces the
 * token, a 401 or 403 ends the session, and the other failures tested keep it but mark it offline.
 * The store and the service configuration are process-wide, so the fixture installs its own before
 * a test and takes them away afterwards.
 */
#include "session/session_refresh.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "core/service_config.hpp"
#include "session/device_identity.hpp"
#include "session/session_store.hpp"
#include "support/fake_host.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::FakeService;
using testing::ScriptedReply;
using testing::TempDir;

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_service_config(ServiceConfig{fake.base_url(), fake.ca_file()});
    set_session_store(SessionStore(dir / "Trovalex"));
    process_flags().admin_capability = false;
  }
  void TearDown() override {
    set_session_store(std::nullopt);
    set_service_config(service_config_from_build());
  }
  // Returns a copy of the installed store; copies share the same files, so a token saved through
  // one is read through the next.
  SessionStore store() { return *session_store(); }
  // Sends one command the way the page would and returns its reply as JSON. The reply is written
  // into a local variable by reference, so the host's loop has to run until it arrives, before the
  // function returns.
  json call(const std::string& name) {
    BlockingPool pool;
    Dispatcher dispatcher(std::move(CommandTable::build(session_command_specs())).value(), host, pool);
    // The dispatcher is new at each call but the state belongs to the fixture, so online and the
    // job slot carry over from one command to the next.
    dispatcher.manage_state(state);
    std::optional<std::string> body;
    dispatcher.handle(
        PageCall{name, "{}", std::make_shared<Replier>([&](bool, std::string b) { body = b; })});
    EXPECT_TRUE(host.pump_until([&] { return body.has_value(); }));
    return json::parse(body.value_or("null"));
  }

  // Declared first because the members below build their paths from it; it is also destroyed last,
  // after those that use the folder.
  TempDir dir;
  FakeService fake{dir / "certs"};
  testing::FakeHost host;
  std::shared_ptr<AppState> state = std::make_shared<AppState>(RuntimePaths{"node", "p", dir.path()});
};

TEST_F(RefreshTest, NoSessionSendsNothing) {
  const json record = call("session_refresh");
  EXPECT_EQ(record["connected"], false);
  EXPECT_EQ(record["reason"], "signed_out");
  EXPECT_EQ(record["online"], false);
  EXPECT_TRUE(record["checkedAt"].is_number_unsigned());
  EXPECT_FALSE(record.contains("profile"));
  EXPECT_FALSE(record.contains("admin"));
  // The page is given the first eight characters of the device id, not the whole of it.
  EXPECT_EQ(record["device"], get_device_id().substr(0, 8));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(RefreshTest, AcceptedRefreshStoresTokenProfileAndAdmin) {
  ASSERT_TRUE(store().save_session_token("old"));
  fake.queue(
      {{200,
        R"({"data":{"token":"new+tok","capabilities":{"admin":true},"profile":{"name":"Ana","email":"a@b.fr"}}})"}});
  json record = call("session_refresh");
  EXPECT_EQ(record["connected"], true);
  EXPECT_EQ(record["reason"], "connecté");
  EXPECT_EQ(record["online"], true);
  EXPECT_EQ(record["admin"], true);
  EXPECT_EQ(record["profile"]["name"], "Ana");
  // The plus sign must survive unchanged. The request checked below still carries "old", as the
  // new token comes with its answer.
  EXPECT_EQ(store().read_session_token(), "new+tok");
  const auto request = fake.requests().at(0);
  EXPECT_EQ(request.target, "/api/desktop/v1/session");
  EXPECT_EQ(request.header("authorization"), "Bearer old");
  EXPECT_EQ(json::parse(request.body), json({{"deviceId", get_device_id()}, {"platform", "windows"}}));

  // No profile in the answer keeps the file; an admin flag that is not true clears the capability.
  fake.queue({{200, R"({"data":{"token":"t3","capabilities":{"admin":"yes"}}})"}});
  record = call("session_refresh");
  EXPECT_EQ(record["admin"], false);
  EXPECT_EQ(record["profile"]["name"], "Ana");
}

// The status decides whether the session ends, and error.code only the reason: device_mismatch
// gives device_revoked, another code or an empty body gives session_expired. A 200 without a
// usable token counts as a failed refresh, so the old token stays.
TEST_F(RefreshTest, RefusalsEndTheSessionAndOtherFailuresKeepIt) {
  struct Case {
    ScriptedReply reply;
    bool connected;
    std::string reason;
  } cases[] = {
      {{401, R"({"error":{"code":"device_mismatch"}})"}, false, "device_revoked"},
      {{403, R"({"error":{"code":"other"}})"}, false, "session_expired"},
      {{401, ""}, false, "session_expired"},
      {{404, ""}, true, "connecté"},
      {{500, "{}"}, true, "connecté"},
      {{200, "<html>"}, true, "connecté"},
      {{200, R"({"data":{}})"}, true, "connecté"},
      {{200, R"({"data":{"token":"   "}})"}, true, "connecté"},  // a blank token is no answer
      {{200, "", "", {}, true}, true, "connecté"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body + " " + std::to_string(c.reply.status));
    // Saved again for each case, since a refusal in an earlier one has deleted both the token and
    // the profile.
    ASSERT_TRUE(store().save_session_token("tok"));
    ASSERT_TRUE(store().save_profile(R"({"name":"Ana"})"));
    // Starts as true, so that false in the record proves the refresh changed it.
    state->online = true;
    fake.queue({c.reply});
    const json record = call("session_refresh");
    EXPECT_EQ(record["connected"], c.connected);
    EXPECT_EQ(record["reason"], c.reason);
    EXPECT_EQ(record["online"], false);
    EXPECT_EQ(store().read_session_token().has_value(), c.connected);
    EXPECT_EQ(std::filesystem::exists(store().profile_path()), c.connected);
  }
}

TEST_F(RefreshTest, AnAnswerForAnOlderSessionIsNotApplied) {
  ASSERT_TRUE(store().save_session_token("first"));
  // The service answers after the user signed out and in again with another token.
  fake.set_handler([&](const testing::RecordedRequest&) {
    // Saving inside the handler places the change after the request left with "first" and before
    // its 401 is read. That refusal concerns "first"; applied to the store as it now is, it would
    // end the session of "second".
    EXPECT_TRUE(store().save_session_token("second"));
    return ScriptedReply{401, R"({"error":{"code":"device_mismatch"}})"};
  });
  EXPECT_EQ(refresh_session().superseded, true);
  EXPECT_EQ(store().read_session_token(), "second");
}

TEST_F(RefreshTest, LogoutAndState) {
  ASSERT_TRUE(store().save_session_token("tok"));
  // A profile that cannot be parsed is shown as null and does not affect connected.
  ASSERT_TRUE(store().save_profile("not json"));
  process_flags().admin_capability = true;
  json record = call("session_state");
  EXPECT_EQ(record["connected"], true);
  EXPECT_TRUE(record["profile"].is_null());
  EXPECT_EQ(record["admin"], true);

  auto child = ChildProcess::spawn({{"/bin/sleep", "60"}});
  ASSERT_TRUE(child);
  state->job_slot->with([&](std::optional<ChildProcess>& slot) { slot = std::move(child).value(); });
  state->online = true;
  record = call("session_logout");
  EXPECT_EQ(record["connected"], false);
  EXPECT_EQ(record["online"], false);
  EXPECT_FALSE(record.contains("profile"));
  // Logging out also stops the running job. wait gives 128 plus the signal number, so this value
  // shows that SIGTERM ended the sleep and not its own 60 s.
  EXPECT_EQ(state->job_slot->with([](std::optional<ChildProcess>& c) { return c->wait(); }), 128 + SIGTERM);
  EXPECT_FALSE(process_flags().admin_capability);
  EXPECT_EQ(call("session_state")["connected"], false);
  // This flag is process-wide and would otherwise carry over into tests that run later in the same
  // process.
  process_flags().job_cancel_requested = false;
}

}  // namespace
}  // namespace trovalex
