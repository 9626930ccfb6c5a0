/*
 * Saves a workspace video against a fake service that also plays the storage. A save asks the
 * service for a link, waits and asks again while the video is being rendered, then streams the
 * linked file to the chosen path. A fake clock records the waits instead of sleeping, and the
 * recorded requests show how far each save went. Failures are judged by the error code and by the
 * output folder, where an existing target must survive and no temporary file may stay. Later tests
 * reach the same code through the command dispatcher, as the page does.
 */
#include "workspace/video_save.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/service_config.hpp"
#include "session/http_client.hpp"
#include "session/session_store.hpp"
#include "support/service_fixtures.hpp"
#include "workspace/workspace_commands.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::FakeClock;
using testing::FakeHost;
using testing::FakeService;
using testing::names_in;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::SignedIn;
namespace fs = std::filesystem;

// The second "v1" in the path is the id of the video that the tests ask for.
constexpr const char* kLinkPath = "/api/desktop/v1/espace/videos/v1/telechargement";

class VideoSave : public SignedIn {
 protected:
  void SetUp() override {
    SignedIn::SetUp();
    fs::create_directories(out);
    // The storage answers under /storage/, the service elsewhere with `link_replies` then the link.
    fake.set_handler([this](const RecordedRequest& r) -> ScriptedReply {
      // Storage requests are told apart by their path. `storage` is looked up on every request, so
      // a test can replace it at any time without installing the handler again.
      if (r.target.rfind("/storage/", 0) == 0) return storage(r);
      return {200, json{{"data", {{"url", fake.base_url() + "/storage/v1.mp4"}}}}.dump()};
    });
  }

  // `error_extra` lands inside the error object and `top_extra` beside it, as the delay is
  // accepted in both places. Each is pasted in as raw text and so has to begin with its own comma.
  static ScriptedReply render_needed(const std::string& error_extra, const std::string& top_extra = "") {
    return {409, R"({"error":{"code":"render_needed")" + error_extra + "}" + top_extra + "}"};
  }

  std::function<ScriptedReply(const RecordedRequest&)> storage = [](const RecordedRequest&) {
    return ScriptedReply{200, "VIDEO-BYTES", "video/mp4"};
  };
  fs::path out = dir / "out";
};

TEST_F(VideoSave, RenderWaitIsClampedAndDefaultsToFifteen) {
  // Whole numbers are held between 5 and 30 seconds: 2 gives 5 and 90 gives 30. A fraction, a
  // negative number or a string gives 15. The delay inside "error" takes precedence even when
  // unusable: with "x" there and 20 outside, the answer is 15 and not 20.
  const std::vector<std::pair<std::string, int>> cases = {
      {R"({"error":{"retryAfter":2}})", 5},    {R"({"error":{"retryAfter":90}})", 30},
      {R"({"error":{"retryAfter":12}})", 12},  {R"({"error":{"retryAfter":12.0}})", 12},
      {R"({"error":{"retryAfter":7.5}})", 15}, {R"({"error":{"retryAfter":-3}})", 15},
      {R"({"error":{"retryAfter":"8"}})", 15}, {R"({"error":{}})", 15},
      {R"({"error":{},"retryAfter":20})", 20}, {R"({"error":{"retryAfter":"x"},"retryAfter":20})", 15},
  };
  for (const auto& [body, secs] : cases)
    EXPECT_EQ(render_wait(json::parse(body)).count(), secs) << body;
  EXPECT_EQ(render_wait(std::nullopt).count(), 15);
}

TEST_F(VideoSave, WaitsWhileTheServiceRendersThenStreamsTheFileOverTheTarget) {
  const fs::path target = out / "ma vidéo.mp4";
  { std::ofstream(target) << "OLD"; }
  // The queued refusals are served first, then the handler answers with the link. That makes three
  // link requests and one to the storage, the four counted below.
  fake.queue({render_needed(R"(,"retryAfter":2)"), render_needed("", R"(,"retryAfter":90)")});
  FakeClock clock;
  const auto saved = download_workspace_video("v1", std::string("clip"), target, clock.as<SaveWaits>());
  ASSERT_TRUE(saved) << saved.message();
  EXPECT_EQ(*saved, target.native());
  EXPECT_EQ(testing::read_file(target), "VIDEO-BYTES");
  // The waits asked for were 2 and 90 seconds, one in each of the two places, and both come out
  // clamped.
  EXPECT_EQ(clock.sleeps, (std::vector<long>{5, 30}));
  // The file is the only name left, so whatever the download was written to on its way has been
  // moved or removed.
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"ma vidéo.mp4"}));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, std::string(kLinkPath) + "?type=clip");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-1");
  // The signed link is fetched without the service's headers.
  EXPECT_EQ(requests[3].target, "/storage/v1.mp4");
  EXPECT_FALSE(requests[3].has_header("authorization"));
  EXPECT_FALSE(requests[3].has_header("x-device-id"));
}

TEST_F(VideoSave, RenderBudgetOf180SecondsOnTheClock) {
  fake.set_handler([](const RecordedRequest&) { return render_needed(R"(,"retryAfter":30)"); });
  FakeClock clock;
  const auto saved = download_workspace_video("v1", std::nullopt, out / "a.mp4", clock.as<SaveWaits>());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.message(), "render_needed");
  // A refusal at exactly 180 s still waits once more; the one at 210 s ends the save.
  EXPECT_EQ(clock.sleeps, std::vector<long>(7, 30));
  // The refusals fall at 0, 30, 60 and so on up to 210 seconds, which makes eight requests with
  // seven waits between them. The storage is never asked.
  EXPECT_EQ(fake.requests().size(), 8u);
  EXPECT_TRUE(names_in(out).empty());
}

TEST_F(VideoSave, FailuresLeaveTheExistingTargetUntouched) {
  const fs::path target = out / "clip.mp4";
  { std::ofstream(target) << "KEEP"; }
  // Also a file with the old fixed temporary name: never truncated nor removed.
  { std::ofstream(out / "clip.part") << "OTHER"; }
  FakeClock clock;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code;
    std::size_t requests;
  };
  // The request count shows where each save stopped: 2 means that the link was followed, 1 that it
  // was refused or never obtained. The replaced `storage` stays in place after its case, which is
  // harmless because the later cases don't reach it.
  const std::vector<Case> cases = {
      {"storage 404", [&] { storage = [](const RecordedRequest&) {
                              return ScriptedReply{404, "no"};
                            }; },
       "export_failed", 2},
      {"storage drops",
       [&] {
         storage = [](const RecordedRequest&) {
           ScriptedReply r;
           r.close_without_reply = true;
           return r;
         };
       },
       "export_failed", 2},
      {"http link",
       [&] {
         fake.queue({{200, R"({"data":{"url":"http://127.0.0.1/storage/v1.mp4"}})"}});
       },
       "export_failed", 1},
      {"capital link",
       [&] {
         // The scheme is compared as written, so even "HTTPS" in capitals is refused before
         // anything is fetched.
         fake.queue({{200, R"({"data":{"url":"HTTPS://127.0.0.1/x"}})"}});
       },
       "export_failed", 1},
      {"no url",
       [&] {
         fake.queue({{200, R"({"data":{}})"}});
       },
       "export_failed", 1},
      {"service code",
       [&] {
         fake.queue({{410, R"({"error":{"code":"gone"}})"}});
       },
       "gone", 1},
      {"409 other code",
       [&] {
         fake.queue({{409, R"({"error":{"code":"busy"}})"}});
       },
       "busy", 1},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    c.arrange();
    const auto saved = download_workspace_video("v1", std::nullopt, target, clock.as<SaveWaits>());
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.message(), c.code) << c.name;
    EXPECT_EQ(fake.requests().size(), c.requests) << c.name;
    EXPECT_EQ(testing::read_file(target), "KEEP") << c.name;
    EXPECT_EQ(testing::read_file(out / "clip.part"), "OTHER") << c.name;
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"clip.mp4", "clip.part"})) << c.name;
  }
  // None of these failures is a pending render, so none may cost the user a wait, and the 409 with
  // another code is no exception.
  EXPECT_TRUE(clock.sleeps.empty());

  fake.clear_requests();
  // An id with a slash would change the path of the request, so it is refused before any is sent.
  EXPECT_EQ(download_workspace_video("a/b", std::nullopt, target).message(), "not_found");
  set_service_config(
      ServiceConfig{"https://127.0.0.1:" + std::to_string(FakeService::closed_port()), fake.ca_file()});
  EXPECT_EQ(download_workspace_video("v1", std::nullopt, target).message(), "offline");
  EXPECT_TRUE(fake.requests().empty());
}

// The link request's refusals and losses carry the machine code of what happened, as every other call of
// the workspace does (a video's delete here): the page chooses its words from it.
TEST_F(VideoSave, LinkRequestFailuresCarryTheCodesOfTheWorkspaceCalls) {
  auto table = CommandTable::build(workspace_command_specs());
  ASSERT_TRUE(table);
  FakeHost host;
  BlockingPool pool;
  Dispatcher dispatcher(std::move(table).value(), host, pool);
  // Deletes the same video through the dispatcher and returns the pair of code and kind. The
  // answer comes later, while the host is pumped, so it is kept in shared storage that outlives
  // this call even if the reply arrives after the wait was given up.
  const auto delete_code = [&] {
    auto code = std::make_shared<std::optional<std::pair<std::string, std::string>>>();
    dispatcher.handle(PageCall{"workspace_video_delete", json{{"outputId", "v1"}}.dump(),
                               std::make_shared<Replier>([code](bool, std::string body, std::string kind) {
                                 *code = std::make_pair(json::parse(body).get<std::string>(), kind);
                               })});
    EXPECT_TRUE(host.pump_until([&] { return code->has_value(); }));
    return code->value_or(std::make_pair(std::string("no answer"), std::string()));
  };
  ScriptedReply flood{200, ""};
  // Twice the cap on a service answer, so the reading has to stop before the end.
  flood.flood = kServiceAnswerBytes * 2;
  FakeClock clock;
  struct Case {
    const char* name;
    std::optional<ScriptedReply> reply;  // none: the service's port refuses the connection
    std::string code;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"401", ScriptedReply{401, ""}, "server_error", "refused"},
      {"403 with words", ScriptedReply{403, R"({"error":{"message":"compte suspendu"}})"}, "server_error",
       "refused"},
      {"500", ScriptedReply{500, "oops", "text/plain"}, "server_error", "failing"},
      {"410 with a code", ScriptedReply{410, R"({"error":{"code":"gone"}})"}, "gone", "failing"},
      {"404 in words", ScriptedReply{404, R"({"error":{"code":"not_found","message":"vidéo introuvable"}})"},
       "not_found", "declined"},
      {"an answer past the cap", flood, "offline", "too_large"},
      {"refused connection", std::nullopt, "offline", "unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two copies are queued because each case makes two calls: the save takes the first and the
    // delete the second.
    if (c.reply)
      fake.queue({*c.reply, *c.reply});
    else
      unreachable();
    const auto saved = download_workspace_video("v1", std::nullopt, out / "clip.mp4", clock.as<SaveWaits>());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.message(), c.code);
    // message() carries the code for the page, while error().code carries the broader kind of
    // failure. Both must agree with what the delete reports.
    EXPECT_EQ(saved.error().code, c.kind);
    EXPECT_EQ(delete_code(), std::make_pair(c.code, c.kind));
    // Points the service back at the fake one, as the refused connection case had moved it away.
    set_service_config(ServiceConfig{fake.base_url(), fake.ca_file()});
  }
  EXPECT_TRUE(names_in(out).empty());

  // A video still not rendered when the wait is over.
  fake.set_handler([](const RecordedRequest&) { return render_needed(R"(,"retryAfter":30)"); });
  const auto late = download_workspace_video("v1", std::nullopt, out / "clip.mp4", clock.as<SaveWaits>());
  EXPECT_EQ(late.message(), "render_needed");
  EXPECT_EQ(late.error().code, "failing");
}

// Answers that are no video. One announcing more than any video holds fails at once, with the limits the
// save has; one that never ends fails at the cap, one that trickles at the deadline (both scaled down here:
// without them each would be saved). The target is kept, and nothing is left beside it.
TEST_F(VideoSave, AnswersThatAreNoVideoEndTheSave) {
  const fs::path target = out / "clip.mp4";
  { std::ofstream(target) << "KEEP"; }
  FakeClock clock;
  ScriptedReply huge{200, "", "video/mp4"};
  // The body has no end, so the save can only finish quickly if it acts on the announced length.
  huge.endless_body = true;
  huge.headers = {{"Content-Length", "10000000000000"}};
  ScriptedReply flood{200, "", "video/mp4"};
  flood.flood = 16 << 20;
  ScriptedReply trickle{200, std::string(400, 'v'), "video/mp4"};
  trickle.drip = std::chrono::milliseconds(50);  // 20 bytes a second: 20 s for the whole answer
  // Each case is stopped by a different limit. The flood sends 16 MiB against a cap of 1 MiB. The
  // trickle has the normal size cap and no minimum speed, so only its deadline of 1.5 seconds can
  // end it, after some 30 of its 400 bytes.
  const struct {
    const char* name;
    ScriptedReply reply;
    TransferLimits limits;
  } cases[] = {
      {"a length of 10^13 bytes", huge, workspace_video_limits()},
      {"a body that never ends", flood, TransferLimits(1 << 20, std::chrono::seconds(600), kTrickle)},
      {"a trickle", trickle,
       TransferLimits(kWorkspaceVideoBytes, std::chrono::milliseconds(1500), kNoSpeedFloor)},
  };
  for (const auto& c : cases) {
    // Holds a reference to the current case, so it is set again on every turn and must not be
    // called once the loop is over.
    storage = [&](const RecordedRequest&) { return c.reply; };
    const auto saved = download_workspace_video("v1", std::nullopt, target, clock.as<SaveWaits>(), c.limits);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.message(), "export_failed") << c.name;
    EXPECT_EQ(testing::read_file(target), "KEEP") << c.name;
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"clip.mp4"})) << c.name;
  }
  const TransferLimits limits = workspace_video_limits();
  EXPECT_EQ(limits.deadline,
            std::chrono::seconds(600));  // the whole exchange, however long the answer says it is
  EXPECT_EQ(limits.answer_bytes, kWorkspaceVideoBytes);
}

TEST_F(VideoSave, CommandAsksWhereFirstAndAnswersThePathOrNull) {
  FakeHost host;
  BlockingPool pool;
  auto table = CommandTable::build(workspace_command_specs());
  ASSERT_TRUE(table);
  Dispatcher dispatcher(std::move(table).value(), host, pool);
  // Sends the command as the page would and pumps the host until the reply comes. The result pairs
  // success with the JSON body, so a null answer can be told apart from an error.
  auto call = [&](const json& args) {
    auto answer = std::make_shared<std::optional<std::pair<bool, json>>>();
    dispatcher.handle(PageCall{"workspace_video_save", args.dump(),
                               std::make_shared<Replier>([answer](bool ok, std::string body) {
                                 *answer = std::make_pair(ok, json::parse(body));
                               })});
    EXPECT_TRUE(host.pump_until([&] { return answer->has_value(); }));
    return answer->value_or(std::make_pair(false, json("no answer")));
  };

  // No path means that the user closed the dialog. That is a success with null and not an error,
  // and the service must not have been contacted.
  host.queue_save_answer(std::nullopt);
  EXPECT_EQ(call({{"outputId", "v1"}, {"name", "Mon: clip?"}, {"label", " Vidéo"}}),
            std::make_pair(true, json(nullptr)));
  EXPECT_TRUE(fake.requests().empty());
  auto asked = host.save_requests().back();
  // The characters ":" and "?" are dropped from the suggested name and the extension is added.
  EXPECT_EQ(asked.suggested_name, "Mon clip.mp4");
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].label, "Vidéo");  // trimmed
  EXPECT_EQ(asked.filters[0].extensions, std::vector<std::string>{"mp4"});

  host.queue_save_answer(out / "x.mp4");
  // Choosing a path doesn't make the id valid: the command still fails, and with no request sent.
  EXPECT_EQ(call({{"outputId", "a/b"}}), std::make_pair(false, json("not_found")));
  EXPECT_TRUE(fake.requests().empty());

  host.queue_save_answer(out / "x.mp4");
  EXPECT_EQ(call({{"outputId", "v1"}, {"kind", "pub"}}),
            std::make_pair(true, json((out / "x.mp4").string())));
  EXPECT_EQ(testing::read_file(out / "x.mp4"), "VIDEO-BYTES");
  // The page's "kind" travels to the service as the "type" parameter.
  EXPECT_EQ(fake.requests().at(0).target, std::string(kLinkPath) + "?type=pub");
}

}  // namespace
}  // namespace trovalex
