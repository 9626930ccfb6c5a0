/*
 * Checks how a finished clip is published: posts are opened on the service, the clip's bytes are
 * sent to the address given for each post, the end of the upload is reported, and the post's
 * status is then read until it settles. Publish puts one fake server behind both the service and
 * the upload addresses. Its tests fill opened, statuses and end_reply before calling publish, then
 * compare the returned records, the progress events, the recorded requests and the clock's waits.
 * PublishCommands drives the same path through the command dispatcher, from raw argument text to
 * JSON reply, so it also covers argument parsing and the search for the clip in the library.
 */
#include "publish/publish_clip.hpp"

#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "clips/library.hpp"
#include "core/app_state.hpp"
#include "core/service_config.hpp"
#include "publish/publish_commands.hpp"
#include "session/session_store.hpp"
#include "support/service_fixtures.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::FakeClock;
using testing::FakeHost;
using testing::FakeService;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::SignedIn;
using testing::UploadAssembler;

// The creation POST goes to this exact target. End reports add the post's id and "/termine" to it,
// and status reads add "?ids=" and the id; route tells the three apart by method and target.
constexpr const char* kPosts = "/api/desktop/v1/publication/posts";

// Service replies carry their content under a "data" key, so a test gives only the inner value.
ScriptedReply data(const json& value) {
  return {200, json{{"data", value}}.dump()};
}

struct Reply {
  bool ok = false;
  json value;
};

// Each test starts signed in with the token "tok", which the first test looks for in the
// authorization headers.
class Publish : public SignedIn {
 protected:
  Publish() : SignedIn("tok") {}
  void SetUp() override {
    SignedIn::SetUp();
    // The length shows up again in expectations: as "size" in the creation request and in the
    // video id "video-3000".
    clip_bytes = std::string(3000, 'v');
    clip_path = dir.write("data/projects/proj/media/clip-3.mp4", clip_bytes);
    // The command tests find the clip through this library file. Its bounds agree with located():
    // 31.5 - 1 gives the 30.5 seconds sent as durationSec.
    dir.write("data/library.json", library_text({{"projects",
                                                  {{{"id", "proj"},
                                                    {"clips",
                                                     {{{"index", 3},
                                                       {"status", "done"},
                                                       {"output", clip_path.string()},
                                                       {"startSec", 1},
                                                       {"endSec", 31.5}}}}}}}}));
    fake.set_handler([this](const RecordedRequest& r) { return route(r); });
  }

  // The service and the platforms' upload addresses, on one fake.
  ScriptedReply route(const RecordedRequest& r) {
    // The prefix of the upload path picks the protocol that the fake platform plays. A PUT under
    // any other prefix, such as /ig/ or /fb/, must reach the last PUT line and is taken as one
    // whole body, so the prefix tests have to come first.
    if (r.method == "PUT" && r.target.rfind("/yt/", 0) == 0) return platform.resumable(r);
    if (r.method == "PUT" && r.target.rfind("/tt/", 0) == 0) return platform.ranged(r);
    if (r.method == "PUT" && r.target.rfind("/deny/", 0) == 0) return {403, "{}"};
    if (r.method == "PUT") return platform.whole(r);
    if (r.method == "POST" && r.target == kPosts) return data(opened);
    // The creation was matched by its exact target above, so a POST that gets here is an end
    // report. It succeeds with an empty object unless the test has set end_reply.
    if (r.method == "POST") {
      std::lock_guard lock(mutex);
      if (end_reply) return *end_reply;
      return data(json::object());
    }
    // What remains is a status read, and the id is all the text after "ids=" (four characters).
    std::lock_guard lock(mutex);
    const auto id = r.target.substr(r.target.find("ids=") + 4);
    // A post with no script stays "processing" for as long as it is read.
    auto& queue = statuses[id];
    if (queue.empty()) return data({{"posts", {{{"id", id}, {"status", "processing"}}}}});
    ScriptedReply next = queue.front();
    // Replies are used up in order but the last one stays, so further reads see the same final
    // status. With one scripted reply, every read gets it.
    if (queue.size() > 1) queue.erase(queue.begin());
    return next;
  }
  // A scripted status reply holding one post; extra supplies the fields that differ, such as
  // status or url.
  ScriptedReply post_status(const std::string& id, const json& extra) {
    json post = {{"id", id}};
    post.update(extra);
    return data({{"posts", {post}}});
  }
  json post(const std::string& id, const std::string& platform_name, const std::string& path,
            const json& extra = json::object()) const {
    // The default post is ready to upload. Because extra is merged last it can replace a default:
    // {"status", "failed"} overrides "queued".
    json p = {{"id", id},
              {"platform", platform_name},
              {"status", "queued"},
              {"upload", {{"url", fake.base_url() + path}}}};
    p.update(extra);
    return p;
  }
  // Stands in for the library search, so tests that call publish() directly depend only on the
  // request and the fake server.
  LocatedClip located() const { return {clip_path, clip_bytes.size(), 30.5}; }
  PublishRequest request(std::vector<std::string> accounts = {"acc1", "acc2"}) const {
    PublishRequest r;
    r.project_id = "proj";
    r.clip_index = 3;
    r.account_ids = std::move(accounts);
    return r;
  }
  Result<std::vector<PublishProgress>> publish(const PublishRequest& r) {
    return publish_local_clip(r, located(), host, clock.as<PublishClock>());
  }
  // The states of the events, with the post each belongs to.
  std::vector<std::string> event_states() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : host.events()) {
      EXPECT_EQ(name, "publish:progress");
      out.push_back(payload["postId"].get<std::string>() + ":" + payload["state"].get<std::string>());
    }
    return out;
  }
  // Keeps only calls under /api/, which leaves out the uploads even though they reach the same
  // fake server.
  std::vector<RecordedRequest> service_requests(const std::string& method) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : fake.requests())
      if (r.method == method && r.target.rfind("/api/", 0) == 0) out.push_back(r);
    return out;
  }

  FakeHost host;
  FakeClock clock;
  UploadAssembler platform;
  std::filesystem::path clip_path;
  std::string clip_bytes;
  // The content of the creation reply. Left as it is, the service opens no post, which still
  // counts as a successful publication with no records.
  json opened = {{"posts", json::array()}};
  // Held by route while it reads end_reply or takes the next entry from statuses.
  std::mutex mutex;
  std::map<std::string, std::vector<ScriptedReply>> statuses;
  std::optional<ScriptedReply> end_reply;
};

TEST_F(Publish, ThreePostsForTwoAccountsEachUploadedAndFollowed) {
  // Three posts for two accounts, so the last has no account at its position. The tiktokPrivacy of
  // a1 is a number, which must be reported as null, while the strings of a2 pass through
  // unchanged.
  opened = {
      {"posts",
       {post("a1", "instagram", "/ig/a1", {{"tiktokPrivacy", 5}}),
        post("a2", "tiktok", "/tt/a2", {{"tiktokPrivacy", "SELF_ONLY"}, {"tiktokFallback", "no_scope"}}),
        post("a3", "youtube", "/yt/a3")}}};
  statuses["a1"] = {post_status("a1", {{"status", "published"}, {"url", "https://ig/p/1"}})};
  statuses["a2"] = {post_status("a2", {{"status", "sent"}})};
  statuses["a3"] = {post_status("a3", {{"status", "published"}, {"url", "https://yt/v"}})};
  // One character over the limit, in a letter that takes two bytes in UTF-8: 2201 letters are 4402
  // bytes, and 2200 letters (4400 bytes) must be sent. A cut counted in bytes would fail here. The
  // title goes from 101 to 100 characters.
  auto caption = std::string();
  for (int i = 0; i < 2201; ++i)
    caption += "é";
  PublishRequest r = request();
  r.caption = caption;
  r.youtube_title = std::string(101, 't');
  r.youtube_privacy = "unlisted";
  r.tiktok = json{{"mode", "direct"}, {"privacyLevel", "SELF_ONLY"}, {"musicConsent", true}};

  const auto records = publish(r);
  ASSERT_TRUE(records) << records.message();

  const auto created = service_requests("POST").at(0);
  EXPECT_EQ(created.target, kPosts);
  std::string cut;
  for (int i = 0; i < 2200; ++i)
    cut += "é";
  // Compared as text, so key order counts too: the JSON library sorts object keys, which puts
  // accountIds first and title last.
  EXPECT_EQ(created.body, json({{"accountIds", {"acc1", "acc2"}},
                                {"caption", cut},
                                {"durationSec", 30.5},
                                {"privacy", "unlisted"},
                                {"size", 3000},
                                {"tiktok", *r.tiktok},
                                {"title", std::string(100, 't')}})
                              .dump());
  EXPECT_EQ(created.body.find(R"({"accountIds":["acc1","acc2"],"caption":")"), 0u);

  for (const char* path : {"/ig/a1", "/tt/a2", "/yt/a3"})
    EXPECT_EQ(platform.file(path), clip_bytes) << path;

  // A post that goes well gives five events: uploading at ratio 0, uploading at ratio 1,
  // processing, the new state found by a status read, then a closing event that repeats the final
  // state. The posts run one after the other, so their events do not mix.
  EXPECT_EQ(event_states(),
            (std::vector<std::string>{"a1:uploading", "a1:uploading", "a1:processing", "a1:published",
                                      "a1:published", "a2:uploading", "a2:uploading", "a2:processing",
                                      "a2:sent", "a2:sent", "a3:uploading", "a3:uploading", "a3:processing",
                                      "a3:published", "a3:published"}));
  const auto texts = host.event_texts();
  // Event text keeps its own field order, starting with projectId, whereas progress_json below
  // dumps with sorted keys. Absent values are written as null rather than left out.
  EXPECT_EQ(
      texts.at(0).second,
      R"({"projectId":"proj","clipIndex":3,"postId":"a1","platform":"instagram","accountId":"acc1",)"
      R"("state":"uploading","ratio":0.0,"url":null,"error":null,"tiktokPrivacy":null,"tiktokFallback":null})");
  EXPECT_EQ(texts.at(1).second.find(R"("state":"uploading","ratio":1.0,)") != std::string::npos, true);
  EXPECT_EQ(texts.at(4).second,
            R"({"projectId":"proj","clipIndex":3,"postId":"a1","platform":"instagram","accountId":"acc1",)"
            R"("state":"published","ratio":1.0,"url":"https://ig/p/1","error":null,"tiktokPrivacy":null,)"
            R"("tiktokFallback":null})");

  ASSERT_EQ(records->size(), 3u);
  const auto& third = records->at(2);
  EXPECT_EQ(third.account_id, "");  // more posts than accounts
  EXPECT_EQ(records->at(1).account_id, "acc2");
  EXPECT_EQ(records->at(1).tiktok_privacy, "SELF_ONLY");
  EXPECT_EQ(records->at(1).tiktok_fallback, "no_scope");
  EXPECT_EQ(
      progress_json(third).dump(),
      R"({"accountId":"","clipIndex":3,"error":null,"platform":"youtube","postId":"a3","projectId":"proj",)"
      R"("ratio":1.0,"state":"published","tiktokFallback":null,"tiktokPrivacy":null,"url":"https://yt/v"})");

  // One end report for each post, in order. Only the YouTube one adds the id of the uploaded
  // video.
  std::vector<std::string> ends;
  for (const auto& q : service_requests("POST"))
    if (q.target != kPosts) ends.push_back(q.target + " " + q.body);
  EXPECT_EQ(ends, (std::vector<std::string>{
                      std::string(kPosts) + "/a1/termine {\"ok\":true}",
                      std::string(kPosts) + "/a2/termine {\"ok\":true}",
                      std::string(kPosts) + "/a3/termine {\"ok\":true,\"videoId\":\"video-3000\"}"}));
  // One wait of 4 seconds for each post, since the first status read already gives a final state.
  EXPECT_EQ(clock.sleeps, (std::vector<long>{4, 4, 4}));
  // The session token goes to the service only; the platforms' upload addresses must never receive
  // it.
  for (const auto& q : fake.requests()) {
    if (q.method == "PUT") {
      EXPECT_FALSE(q.has_header("authorization"));
    } else {
      EXPECT_EQ(q.header("authorization"), "Bearer tok");
    }
  }
}

TEST_F(Publish, PostsThatCannotGoAreReportedFailedWithoutUpload) {
  // The entries are, in order: no id, an id with a slash, failed without a reason, failed with
  // one, no upload, a null upload, and a value that is not an object. An unusable id is reported
  // as empty. The account goes by position (f1 is third, so acc3) unless accountId names a
  // requested one: "zzz" is ignored and gives acc2, while p2 gets acc1 although it is sixth of
  // five.
  opened = {{"posts",
             {json{{"platform", "youtube"}, {"upload", {{"url", fake.base_url() + "/yt/x"}}}},
              post("a/b", "youtube", "/yt/slash", {{"accountId", "zzz"}}),
              post("f1", "tiktok", "/tt/f1", {{"status", "failed"}}),
              post("f2", "tiktok", "/tt/f2", {{"status", "failed"}, {"error", "jeton expiré"}}),
              json{{"id", "p1"}, {"platform", "facebook"}, {"status", "published"}},
              json{{"id", "p2"}, {"platform", "facebook"}, {"upload", nullptr}, {"accountId", "acc1"}}, 42}}};
  const auto records = publish(request({"acc1", "acc2", "acc3", "acc4", "acc5"}));
  ASSERT_TRUE(records) << records.message();
  const auto events = host.events();
  std::vector<std::string> seen;
  for (const auto& [name, payload] : events)
    seen.push_back(payload["postId"].get<std::string>() + "|" + payload["accountId"].get<std::string>() +
                   "|" + payload["state"].get<std::string>() + "|" + payload["error"].get<std::string>());
  // Used whenever the service gives no reason of its own; f2 shows that a given reason wins. Even
  // p1, marked "published", fails with it, because it has no upload address.
  const std::string none = "la plateforme n'a pas ouvert l'envoi";
  EXPECT_EQ(seen, (std::vector<std::string>{"|acc1|failed|" + none, "|acc2|failed|" + none,
                                            "f1|acc3|failed|" + none, "f2|acc4|failed|jeton expiré",
                                            "p1|acc5|failed|" + none, "p2|acc1|failed|" + none,
                                            "||failed|" + none}));
  // Posts that cannot go still give one record each, and the call as a whole succeeds.
  EXPECT_EQ(records->size(), 7u);
  // Nothing was uploaded, nothing reported: only the creation went out.
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].target, kPosts);
}

TEST_F(Publish, FailedUploadAndRefusedEndReport) {
  opened = {{"posts", {post("d1", "instagram", "/deny/d1"), post("d2", "facebook", "/fb/d2")}}};
  // This answers the end reports of both posts. For d1 the upload error must survive the refusal
  // of its report; for d2, whose upload went through, the refusal is itself the failure and its
  // message becomes the error.
  end_reply = ScriptedReply{500, R"({"error":{"message":"fin refusée"}})"};
  const auto records = publish(request());
  ASSERT_TRUE(records) << records.message();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ(records->at(0).state, "failed");
  EXPECT_EQ(records->at(0).error, "envoi du clip : refusé par la plateforme (403)");
  EXPECT_EQ(records->at(0).ratio, 0);
  EXPECT_EQ(records->at(1).state, "failed");
  EXPECT_EQ(records->at(1).error, "fin refusée");
  std::vector<std::string> ends;
  for (const auto& q : service_requests("POST"))
    if (q.target != kPosts) ends.push_back(q.target + " " + q.body);
  EXPECT_EQ(ends,
            (std::vector<std::string>{
                std::string(kPosts) +
                    R"j(/d1/termine {"error":"envoi du clip : refusé par la plateforme (403)","ok":false})j",
                std::string(kPosts) + R"(/d2/termine {"ok":true})"}));
  // A failure gives a single closing event. The second "uploading" of d2 shows that its upload was
  // complete before the end report was refused.
  EXPECT_EQ(event_states(), (std::vector<std::string>{"d1:uploading", "d1:failed", "d2:uploading",
                                                      "d2:uploading", "d2:failed"}));
  // A failed post is not followed, so no status is read.
  EXPECT_TRUE(service_requests("GET").empty());
}

TEST_F(Publish, FollowUp) {
  opened = {{"posts", {post("s1", "instagram", "/ig/s1"), post("s2", "instagram", "/ig/s2")}}};
  // s1 never leaves "processing"; s2's url shows before its status changes, and two reads fail.
  statuses["s2"] = {post_status("s2", {{"status", "processing"}, {"url", "https://ig/early"}}),
                    ScriptedReply{503, "{}"}, ScriptedReply{200, "not json"},
                    post_status("s2", {{"status", "review"}, {"url", "https://ig/early"}}),
                    post_status("s2", {{"status", "published"}, {"url", "https://ig/final"}})};
  const auto records = publish(request());
  ASSERT_TRUE(records) << records.message();
  // Running out of time is not a failure: the post keeps its last known state.
  EXPECT_EQ(records->at(0).state, "processing");
  EXPECT_EQ(records->at(1).state, "published");
  EXPECT_EQ(records->at(1).url, "https://ig/final");
  std::size_t s1_reads = 0;
  for (const auto& q : service_requests("GET"))
    s1_reads += q.target == std::string(kPosts) + "?ids=s1";
  EXPECT_EQ(s1_reads, 75u);  // every 4 s for 300 s
  // One wait before each read. s1 takes 75 reads (300 / 4) and s2 takes five, the two failed reads
  // included, which shows that a failed read neither ends the follow-up nor changes the state.
  EXPECT_EQ(clock.sleeps.size(), 75u + 5u);
  EXPECT_EQ(event_states(),
            (std::vector<std::string>{"s1:uploading", "s1:uploading", "s1:processing", "s1:processing",
                                      "s2:uploading", "s2:uploading", "s2:processing", "s2:review",
                                      "s2:published", "s2:published"}));
  const auto events = host.events();
  // The early url came with an unchanged state and made no event of its own; it first appears in
  // the "review" event.
  EXPECT_EQ(events.at(7).second["url"], "https://ig/early");
  EXPECT_EQ(events.at(8).second["url"], "https://ig/final");
}

TEST_F(Publish, RequestChecksEndThePublicationBeforeAnyPost) {
  const auto failure = [&](const PublishRequest& r) {
    const auto result = publish(r);
    return result ? std::string("ok") : result.message();
  };
  auto r = request({});
  EXPECT_EQ(failure(r), "choisissez au moins un compte");
  // Values are matched exactly: a capital letter or an empty string is refused, not replaced by a
  // default.
  for (const char* privacy : {"Public", "", "secret"}) {
    r = request();
    r.youtube_privacy = privacy;
    EXPECT_EQ(failure(r), "visibilité YouTube inconnue") << privacy;
  }
  // In turn: not an object, wrong case, no mode, and a mode that is not a string.
  for (const json& tiktok : {json("direct"), json{{"mode", "DIRECT"}}, json::object(), json{{"mode", 1}}}) {
    r = request();
    r.tiktok = tiktok;
    EXPECT_EQ(failure(r), "mode TikTok inconnu") << tiktok.dump();
  }
  EXPECT_TRUE(fake.requests().empty());

  r = request();
  r.tiktok = json{{"mode", "draft"}};
  EXPECT_EQ(failure(r), "ok");
  EXPECT_EQ(json::parse(fake.requests().at(0).body)["tiktok"], json({{"mode", "draft"}}));
  // Without TikTok options the key must be missing from the body, not null. The recorded requests
  // are cleared so that at(0) is the new creation.
  r.tiktok.reset();
  fake.clear_requests();
  EXPECT_EQ(failure(r), "ok");
  EXPECT_FALSE(json::parse(fake.requests().at(0).body).contains("tiktok"));

  // Replies with status 200 but no "posts" array; the last one has a misspelt key. They fail the
  // whole publication, unlike a bad entry inside the array, which fails only its own post.
  for (const json& reply :
       {json(nullptr), json::array(), json{{"posts", json::object()}}, json{{"post", json::array()}}}) {
    opened = reply;
    EXPECT_EQ(failure(r), "le serveur n'a pas ouvert les envois") << reply.dump();
  }
  fake.set_handler([](const RecordedRequest&) {
    return ScriptedReply{422, R"({"error":{"message":"compte déconnecté"}})"};
  });
  EXPECT_EQ(failure(r), "compte déconnecté");
  // Nothing listens on this port, so the connection itself fails and the message differs from a
  // refusal by the service. This step comes last because later calls would no longer reach the
  // fake.
  set_service_config(
      ServiceConfig{"https://127.0.0.1:" + std::to_string(FakeService::closed_port()), fake.ca_file()});
  EXPECT_EQ(failure(r), "service Trovalex injoignable");
}

class PublishCommands : public Publish {
 protected:
  void SetUp() override {
    Publish::SetUp();
    // The same data folder in which Publish::SetUp wrote library.json, so the commands can find
    // clip 3 of "proj".
    dispatcher.manage_state(std::make_shared<AppState>(RuntimePaths{"node", "p.mjs", dir / "data"}));
  }
  // Sends raw argument text and runs the host's loop until the reply comes. After 60 seconds
  // without one, the test is marked failed and a Reply with ok false and a null value is returned.
  Reply call(const std::string& name, const std::string& args) {
    std::optional<Reply> reply;
    dispatcher.handle(PageCall{name, args, std::make_shared<Replier>([&](bool ok, std::string body) {
                                 reply = Reply{ok, json::parse(body)};
                               })});
    EXPECT_TRUE(host.pump_until([&] { return reply.has_value(); }, std::chrono::seconds(60))) << name;
    return reply.value_or(Reply{});
  }
  // Members are built in the order of their declaration, and the dispatcher is built with the
  // pool, so the pool must stay above it.
  BlockingPool pool;
  Dispatcher dispatcher{std::move(CommandTable::build(publish_command_specs())).value(), host, pool};
};

TEST_F(PublishCommands, RequestForms) {
  const std::string prefix = "invalid args `request` for command `publish_clip`: ";
  // A request may be an object or an array in field order. Three elements are enough, since the
  // other four have defaults; two are too few and eight too many. Unknown keys such as "Caption"
  // are ignored, and a null is accepted for tiktok but not for youtubePrivacy.
  const struct {
    std::string request;
    std::string expected;
  } cases[] = {
      {R"({"projectId":"proj","clipIndex":3,"accountIds":[],"caption":"a","caption":"b"})",
       prefix + "duplicate field `caption`"},
      {R"({"clipIndex":3,"accountIds":[]})", prefix + "missing field `projectId`"},
      {R"({"projectId":"proj","accountIds":[]})", prefix + "missing field `clipIndex`"},
      {R"({"projectId":"proj","clipIndex":3})", prefix + "missing field `accountIds`"},
      {R"(["proj",3])", prefix + "invalid length 2, expected struct PublishRequest with 7 elements"},
      {R"(["proj",3,[],"","","public",null,1])",
       prefix + "invalid length 8, expected fewer elements in array"},
      {R"("proj")", prefix + "invalid type: string \"proj\", expected struct PublishRequest"},
      {R"({"projectId":"proj","clipIndex":-1,"accountIds":[]})",
       prefix + "invalid value: integer `-1`, expected u32"},
      {R"({"projectId":"proj","clipIndex":3,"accountIds":[5]})",
       prefix + "invalid type: integer `5`, expected a string"},
      {R"({"projectId":"proj","clipIndex":3,"accountIds":[],"youtubePrivacy":null})",
       prefix + "invalid type: null, expected a string"},
      // Well-formed: the locator answers first, then the request's own checks.
      {R"({"projectId":"proj","clipIndex":4,"accountIds":[]})", "clip introuvable"},
      {R"({"projectId":"nope","clipIndex":3,"accountIds":["a"]})", "projet introuvable"},
      {R"({"projectId":"proj","clipIndex":3,"accountIds":[],"Caption":5,"tiktok":null})",
       "choisissez au moins un compte"},
      {R"(["proj",3,[]])", "choisissez au moins un compte"},
      {R"(["proj",3,["a"],"","","Public",null])", "visibilité YouTube inconnue"},
      {R"(["proj",3,["a"],"","","public","direct"])", "mode TikTok inconnu"},
  };
  // The request is pasted in as text because a JSON value could not hold the duplicate caption
  // key.
  for (const auto& c : cases) {
    const Reply reply = call("publish_clip", R"({"request":)" + c.request + "}");
    EXPECT_FALSE(reply.ok) << c.request;
    EXPECT_EQ(reply.value, c.expected) << c.request;
  }
  EXPECT_TRUE(fake.requests().empty());
  const Reply missing = call("publish_clip", "{}");
  EXPECT_EQ(
      missing.value,
      "invalid args `request` for command `publish_clip`: command publish_clip missing required key request");

  // A whole publication through the command, for a post that ends before any follow-up.
  opened = {{"posts", {post("c1", "tiktok", "/tt/c1", {{"status", "failed"}, {"error", "refus"}})}}};
  // The command succeeds even though its only post failed: the failure is told in the post's
  // record, and ok false is kept for publications that could not be run.
  const Reply done =
      call("publish_clip", R"({"request":{"projectId":"proj","clipIndex":3,"accountIds":["a"]}})");
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(
      done.value.dump(),
      R"({"posts":[{"accountId":"a","clipIndex":3,"error":"refus","platform":"tiktok","postId":"c1",)"
      R"("projectId":"proj","ratio":0.0,"state":"failed","tiktokFallback":null,"tiktokPrivacy":null,"url":null}]})");
}

TEST_F(PublishCommands, Status) {
  // This answers with x1 whatever id is asked for, so the read of x2 gets a valid reply that lacks
  // the post it wants.
  fake.set_handler([](const RecordedRequest&) {
    return data({{"posts", {{{"id", "x1"}, {"status", "published"}, {"url", "https://v"}, {"other", 1}}}}});
  });
  Reply reply = call("publish_status", R"({"postId":"x1"})");
  ASSERT_TRUE(reply.ok);
  // The service's post is handed back whole, including fields the program does not know.
  EXPECT_EQ(reply.value, json({{"id", "x1"}, {"status", "published"}, {"url", "https://v"}, {"other", 1}}));
  EXPECT_EQ(fake.requests().at(0).target, std::string(kPosts) + "?ids=x1");
  EXPECT_EQ(call("publish_status", R"({"postId":"x2"})").value, "publication introuvable");
  EXPECT_EQ(call("publish_status", R"({"postId":"x/1"})").value, "publication inconnue");
  EXPECT_EQ(
      call("publish_status", R"({"postId":5})").value,
      "invalid args `postId` for command `publish_status`: invalid type: integer `5`, expected a string");
  // Only x1 and x2 reached the service; the id with a slash and the number were refused before any
  // request.
  EXPECT_EQ(fake.requests().size(), 2u);
}

}  // namespace
}  // namespace trovalex
