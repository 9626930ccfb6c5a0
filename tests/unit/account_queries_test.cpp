/*
 * Exercises the page commands for publishing accounts from the page's call down to the HTTP
 * request. A call passes the bridge's argument check, then the command's own checks, and only then
 * reaches a fake service, so the tests look at both the answer and the requests it recorded.
 * Replies are queued before the call that uses them, and the request log grows until it is
 * cleared. A refusal must leave that log empty. Steps that redirect the service or make the host
 * fail come last in their test, because they change what later calls would meet.
 */
#include "publish/account_queries.hpp"

#include <gtest/gtest.h>

#include "core/service_config.hpp"
#include "program/command_table.hpp"
#include "publish/publication_api.hpp"
#include "report/report_sender.hpp"
#include "session/service_api.hpp"
#include "session/session_store.hpp"
#include "support/service_fixtures.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::FakeService;
using testing::PageCalls;
using testing::SignedIn;

const std::string kBase = "/api/desktop/v1/publication";

class AccountQueries : public PageCalls<SignedIn> {
 protected:
  // The token given here is the one the first query test expects back in the authorization header,
  // so the two must change together.
  AccountQueries() : PageCalls("tok-7") {}
  // The base set-up has to be called by hand: this override replaces it, and the test framework
  // runs just the most derived one.
  void SetUp() override {
    PageCalls::SetUp();
    serve(publishing_page_command_specs());
  }
};

// Needs no fixture, since it looks at the table built from the full command list and sends
// nothing.
TEST(PublishingPageCommands, TakeTheirPlaceInTheWholeTable) {
  auto table = CommandTable::build(command_specs());
  ASSERT_TRUE(table) << table.message();
  for (const char* name : {"publish_accounts", "publish_account_posts", "publish_mark", "tiktok_stats",
                           "tiktok_creator", "tiktok_videos", "publish_site_video"}) {
    // A fatal check, because the next line dereferences the pointer.
    ASSERT_NE(table->find(name), nullptr) << name;
    EXPECT_EQ(table->find(name)->kind, CommandKind::Async) << name;
  }
  // Opening a post is the one command here expected to be synchronous; the others that this test
  // names are asynchronous.
  ASSERT_NE(table->find("open_post"), nullptr);
  EXPECT_EQ(table->find("open_post")->kind, CommandKind::Sync);
}

// Optional arguments may be null or left out with the same result: a mark without date and project
// still sends both keys as null, and a missing cursor adds no query. Presence decides, not truth,
// so cursor 0 goes out as "?cursor=0". A false refresh, by contrast, adds nothing.
TEST_F(AccountQueries, EachQuerySendsItsRequestAndHandsBackTheDataUnchanged) {
  // The account id travels in the path or query and is not repeated in the body. Bodies are
  // compared as text, so key order counts: the second mark row passes projectId first and still
  // expects "at" first.
  const struct {
    std::string command;
    json args;
    std::string method;
    std::string target;
    std::string body;
  } cases[] = {
      {"publish_accounts", json::object(), "GET", "/comptes", ""},
      {"publish_account_posts", {{"accountId", "acc_1"}}, "GET", "/posts?accountId=acc_1", ""},
      {"publish_mark",
       {{"accountId", "a-2"}, {"at", nullptr}, {"projectId", nullptr}},
       "POST",
       "/comptes/a-2/publications",
       R"({"at":null,"projectId":null})"},
      {"publish_mark",
       {{"projectId", "p\"1"}, {"accountId", "a-2"}, {"at", "2026-12-14T01:02:03Z"}},
       "POST",
       "/comptes/a-2/publications",
       R"({"at":"2026-12-14T01:02:03Z","projectId":"p\"1"})"},
      {"publish_mark",
       {{"accountId", "a"}},
       "POST",
       "/comptes/a/publications",
       R"({"at":null,"projectId":null})"},
      {"tiktok_stats", {{"accountId", "t"}, {"refresh", false}}, "GET", "/comptes/t/stats", ""},
      {"tiktok_stats", {{"accountId", "t"}, {"refresh", true}}, "GET", "/comptes/t/stats?refresh=1", ""},
      {"tiktok_creator", {{"accountId", "t"}}, "GET", "/comptes/t/createur", ""},
      {"tiktok_videos", {{"accountId", "t"}, {"cursor", nullptr}}, "GET", "/comptes/t/videos", ""},
      {"tiktok_videos", {{"accountId", "t"}}, "GET", "/comptes/t/videos", ""},
      {"tiktok_videos", {{"accountId", "t"}, {"cursor", 0}}, "GET", "/comptes/t/videos?cursor=0", ""},
      {"tiktok_videos",
       {{"accountId", "t"}, {"cursor", 1734567890123}},
       "GET",
       "/comptes/t/videos?cursor=1734567890123",
       ""},
  };
  // The reply's data goes to the page whatever its type, members in the service's order.
  const std::string data = R"({"z":[1,"é",{"b":null,"a":true}],"a":1.5})";
  for (const auto& c : cases) {
    // Without this the log would still hold earlier rows, and both the count of one and sent[0]
    // would be wrong.
    fake.clear_requests();
    // The service wraps its payload in "data"; the page must receive just what is inside.
    fake.queue({{200, R"({"data":)" + data + "}"}});
    const Answer a = call(c.command, c.args);
    ASSERT_TRUE(a.ok) << c.command << " " << a.value;
    EXPECT_EQ(a.value, json::parse(data)) << c.command;
    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 1u) << c.command;
    EXPECT_EQ(sent[0].method, c.method) << c.command;
    EXPECT_EQ(sent[0].target, kBase + c.target) << c.command;
    EXPECT_EQ(sent[0].body, c.body) << c.command;
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-7");
  }

  // Null, an empty list and a bare string are valid payloads: a successful reply is not turned
  // into an error for carrying nothing.
  for (const std::string reply : {R"({"data":null})", R"({"data":[]})", R"({"data":"x"})"}) {
    fake.queue({{200, reply}});
    const Answer a = call("tiktok_creator", {{"accountId", "t"}});
    ASSERT_TRUE(a.ok) << reply;
    EXPECT_EQ(a.value, json::parse(reply)["data"]);
  }
}

// Pins the form of an account id: not empty, at most 64 characters, and no slash, question mark,
// dot or accented letter. Underscore and hyphen pass, as the ids acc_1 and a-2 show in the test
// above.
TEST_F(AccountQueries, AnUnknownAccountIsRefusedBeforeAnyRequest) {
  for (const std::string& id : {std::string(""), std::string("a/b"), std::string("a?b"), std::string(65, 'a'),
                                std::string("a.b"), std::string("caf\xc3\xa9")}) {
    // The extra arguments keep each call otherwise valid. Without refresh, for instance,
    // tiktok_stats would be refused by the bridge and the id check would not be reached.
    for (const auto& [command, extra] :
         std::vector<std::pair<std::string, json>>{{"publish_account_posts", json::object()},
                                                   {"publish_mark", json::object()},
                                                   {"tiktok_stats", {{"refresh", true}}},
                                                   {"tiktok_creator", json::object()},
                                                   {"tiktok_videos", {{"cursor", 3}}}}) {
      json args = extra;
      args["accountId"] = id;
      const Answer a = call(command, args);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, "compte inconnu") << command << " " << json(id).dump();
    }
  }
  // One check covers all 30 calls, six ids by five commands, since the log is not cleared between
  // them. It also makes the next request the first in the log.
  EXPECT_TRUE(fake.requests().empty());
  // The longest accepted id goes into the path as it is.
  fake.queue({{200, R"({"data":{"posts":[]}})"}});
  EXPECT_TRUE(call("publish_account_posts", {{"accountId", std::string(64, 'Z')}}).ok);
  EXPECT_EQ(fake.requests().at(0).target, kBase + "/posts?accountId=" + std::string(64, 'Z'));
}

TEST_F(AccountQueries, TheBridgeRefusesWrongArgumentsAndFailuresPassOnUnchanged) {
  // Unlike the cursor, refresh is required and may not be null. A cursor must be a whole number
  // from zero up; the string "2" is not converted.
  const std::vector<std::pair<std::string, json>> refused = {
      {"tiktok_videos", {{"accountId", "t"}, {"cursor", -1}}},
      {"tiktok_videos", {{"accountId", "t"}, {"cursor", 1.5}}},
      {"tiktok_videos", {{"accountId", "t"}, {"cursor", "2"}}},
      {"tiktok_stats", {{"accountId", "t"}}},
      {"tiktok_stats", {{"accountId", "t"}, {"refresh", nullptr}}},
      {"publish_account_posts", json::object()},
      {"publish_account_posts", {{"accountId", 12}}},
      {"publish_mark", {{"accountId", "a"}, {"at", 5}}},
  };
  for (const auto& [command, args] : refused) {
    const Answer a = call(command, args);
    EXPECT_FALSE(a.ok) << command << " " << args.dump();
    // Shows which layer refused: the answer must not be the command's own text for a bad id.
    EXPECT_NE(a.value, "compte inconnu") << command << " " << args.dump();
  }
  EXPECT_TRUE(fake.requests().empty());

  // The replies are used in order: 401 answers the first call and 500 the second. A 401 has its
  // own text asking to reconnect, while the 500 is reported by its number.
  fake.queue({{401, "{}"}, {500, "{}"}});
  EXPECT_EQ(call("publish_accounts", json::object()).value,
            "connexion Trovalex refusée : reconnectez l'application");
  EXPECT_EQ(call("tiktok_creator", {{"accountId", "t"}}).value, "le serveur Trovalex a répondu 500");
  // Nothing listens on the closed port, so the next call fails to connect rather than getting a
  // status. The fake can't be reached after this.
  set_service_config(
      ServiceConfig{"https://127.0.0.1:" + std::to_string(FakeService::closed_port()), fake.ca_file()});
  EXPECT_EQ(call("publish_mark", {{"accountId", "a"}}).value, kServiceUnreachable);
}

TEST_F(AccountQueries, SiteVideoBodyGoesOutInKeyOrderWithCutsByCharacters) {
  // One character in two bytes. The caption of 2500 is therefore 5000 bytes, and the expected cut
  // of 2200 characters keeps 4400; a cut counted in bytes would keep only 1100 characters.
  const std::string e_acute = "\xc3\xa9";
  std::string long_caption;
  for (int i = 0; i < 2500; ++i)
    long_caption += e_acute;
  // With the two emoji this makes 101 characters in 107 bytes. The cut at 100 keeps 103 bytes;
  // counting UTF-16 units instead would split the first emoji in half.
  std::string long_title(99, 'T');
  long_title += "\xf0\x9f\x98\x80\xf0\x9f\x98\x80";  // two emoji: the 100th character is the first one
  // A request may be an array read by position, whose missing tail takes defaults, or an object.
  // The YouTube title and privacy go out as "title" and "privacy". Unknown keys are dropped at the
  // top level but kept inside "tiktok", and the accounts keep the order given. An unrecognised
  // type such as "Clip" is left out, not refused, as are a null "tiktok" and an empty date or
  // zone, whereas an empty caption or title is still sent.
  const struct {
    json request;
    std::string body;
  } cases[] = {
      {json::array({"vid_1", nullptr, {"a1"}}),
       R"({"accountIds":["a1"],"caption":"","privacy":"public","title":"","videoId":"vid_1"})"},
      {{{"videoId", "v"},
        {"accountIds", {"a2", "a1"}},
        {"videoType", "clip"},
        {"caption", "Bonjour"},
        {"youtubeTitle", "Titre"},
        {"youtubePrivacy", "unlisted"},
        {"tiktok", {{"mode", "direct"}, {"privacyLevel", "SELF_ONLY"}, {"extra", {1, 2}}}},
        {"scheduledAt", std::string(40, '1')},
        {"tz", std::string(64, 'z')},
        {"ignored", true}},
       R"({"accountIds":["a2","a1"],"caption":"Bonjour","privacy":"unlisted","scheduledAt":")" +
           std::string(40, '1') +
           R"(","tiktok":{"extra":[1,2],"mode":"direct","privacyLevel":"SELF_ONLY"},"title":"Titre","tz":")" +
           std::string(64, 'z') + R"(","videoId":"v","videoType":"clip"})"},
      {{{"videoId", "v"},
        {"accountIds", {"a"}},
        {"videoType", "Clip"},
        {"tiktok", nullptr},
        {"scheduledAt", ""},
        {"tz", ""}},
       R"({"accountIds":["a"],"caption":"","privacy":"public","title":"","videoId":"v"})"},
      {{{"videoId", "v"}, {"accountIds", {"a"}}, {"videoType", "pub"}, {"youtubePrivacy", "private"}},
       R"({"accountIds":["a"],"caption":"","privacy":"private","title":"","videoId":"v","videoType":"pub"})"},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    fake.queue({{200, R"({"data":{"posts":[{"id":"p1","status":"scheduled"}],"z":0}})"}});
    const Answer a = call("publish_site_video", {{"request", c.request}});
    ASSERT_TRUE(a.ok) << a.value;
    // Compared as text, so this also fixes how the answer is written out, not just its values.
    EXPECT_EQ(a.value.dump(), R"({"posts":[{"id":"p1","status":"scheduled"}],"z":0})");
    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, kBase + "/posts");
    EXPECT_EQ(sent[0].body, c.body);
  }

  // The body is read from the first logged request below, which would otherwise be the last table
  // row's.
  fake.clear_requests();
  fake.queue({{200, R"({"data":null})"}});
  const Answer cut = call(
      "publish_site_video",
      {{"request",
        {{"videoId", "v"}, {"accountIds", {"a"}}, {"caption", long_caption}, {"youtubeTitle", long_title}}}});
  ASSERT_TRUE(cut.ok) << cut.value;
  EXPECT_EQ(cut.value, json(nullptr));
  const json body = json::parse(fake.requests().at(0).body);
  // Built by repeating the character, because a substring would count bytes.
  std::string expected_caption;
  for (int i = 0; i < 2200; ++i)
    expected_caption += e_acute;
  EXPECT_EQ(body["caption"], expected_caption);
  EXPECT_EQ(body["title"], std::string(99, 'T') + "\xf0\x9f\x98\x80");
}

// Two rows carry two mistakes to show which check wins: no accounts with a bad privacy gives the
// account text, and a bad privacy with an empty "tiktok" gives the privacy text.
TEST_F(AccountQueries, SiteVideoChecksRunInOrderBeforeAnyRequest) {
  // Braces around a single string make a one-element array here, which is what the account list
  // needs.
  const json ok_ids = {"a1"};
  // A bad video id gets the same answer as a missing account, and one bad account id refuses the
  // whole request. The lengths 41 and 65 are one above what the previous test accepts. A plain
  // string for "tiktok" gets past the reader and fails at the mode check.
  const struct {
    json request;
    std::string text;
  } cases[] = {
      {{{"videoId", std::string(65, 'v')}, {"accountIds", ok_ids}}, "choisissez au moins un compte"},
      {{{"videoId", "v.1"}, {"accountIds", ok_ids}}, "choisissez au moins un compte"},
      {{{"videoId", "v 1"}, {"accountIds", ok_ids}}, "choisissez au moins un compte"},
      {{{"videoId", "v"}, {"accountIds", json::array()}, {"youtubePrivacy", "nope"}},
       "choisissez au moins un compte"},
      {{{"videoId", "v"}, {"accountIds", {"a1", "b/2"}}}, "choisissez au moins un compte"},
      {{{"videoId", "v"}, {"accountIds", ok_ids}, {"youtubePrivacy", "Public"}, {"tiktok", json::object()}},
       "visibilité YouTube inconnue"},
      {{{"videoId", "v"}, {"accountIds", ok_ids}, {"tiktok", json::object()}}, "mode TikTok inconnu"},
      {{{"videoId", "v"}, {"accountIds", ok_ids}, {"tiktok", {{"mode", "Direct"}}}}, "mode TikTok inconnu"},
      {{{"videoId", "v"}, {"accountIds", ok_ids}, {"tiktok", "direct"}}, "mode TikTok inconnu"},
      {{{"videoId", "v"},
        {"accountIds", ok_ids},
        {"tiktok", {{"mode", "inbox"}}},
        {"scheduledAt", std::string(41, '1')}},
       "programmation refusée"},
      {{{"videoId", "v"}, {"accountIds", ok_ids}, {"tz", std::string(65, 'z')}}, "programmation refusée"},
  };
  for (const auto& c : cases) {
    const Answer a = call("publish_site_video", {{"request", c.request}});
    EXPECT_FALSE(a.ok) << c.request.dump();
    EXPECT_EQ(a.value, c.text) << c.request.dump();
  }
  // The reader refuses what is not a site video request; the bridge answers with its own error.
  for (const json& request :
       {json::array({"v", nullptr}),
        json::array({"v", nullptr, ok_ids, "", "", "public", nullptr, nullptr, nullptr, "x"}),
        json{{"accountIds", ok_ids}}, json{{"videoId", "v"}}, json{{"videoId", "v"}, {"accountIds", "a1"}},
        json{{"videoId", "v"}, {"accountIds", {1}}},
        json{{"videoId", "v"}, {"accountIds", ok_ids}, {"caption", 3}}}) {
    // These fail on shape, before any rule on values: two positions stop short of the accounts,
    // ten are one more than the nine known fields, and the objects lack a required key or hold a
    // wrong type.
    const Answer a = call("publish_site_video", {{"request", request}});
    EXPECT_FALSE(a.ok) << request.dump();
    // Tests for a prefix only, leaving the detail after it free to differ from one request to the
    // next.
    EXPECT_EQ(a.value.get<std::string>().rfind("invalid args `request` for command `publish_site_video`", 0),
              0u)
        << a.value;
  }
  // Has to stand before the valid request below; it covers both loops, as neither clears the log.
  EXPECT_TRUE(fake.requests().empty());

  set_service_config(
      ServiceConfig{"https://127.0.0.1:" + std::to_string(FakeService::closed_port()), fake.ca_file()});
  // A valid request passes each check and fails only at the connection, so it gets the network
  // error and none of the refusals above.
  EXPECT_EQ(call("publish_site_video", {{"request", {{"videoId", "v"}, {"accountIds", ok_ids}}}}).value,
            kServiceUnreachable);
}

TEST_F(AccountQueries, OpenPostOpensOnlyThePlatformSites) {
  // The match is exact and case-sensitive, up to and including the slash after the host. That
  // slash is why the YouTube address without one is refused, and also a longer host that merely
  // begins the same way. Only YouTube is accepted without "www".
  const struct {
    std::string url;
    bool opened;
  } cases[] = {
      {"https://www.tiktok.com/", true},
      {"https://www.youtube.com/", true},
      {"https://youtube.com/", true},
      {"https://www.instagram.com/", true},
      {"https://youtube.com/shorts/abc?x=1#t", true},
      {"https://www.tiktok.com/@me/video/123?lang=fr", true},
      {"https://m.youtube.com/shorts/abc", false},
      {"https://youtu.be/abc", false},
      {"https://tiktok.com/@me", false},
      {"https://instagram.com/p/x", false},
      {"HTTPS://www.youtube.com/watch?v=1", false},
      {"https://WWW.youtube.com/watch?v=1", false},
      {"http://www.youtube.com/watch?v=1", false},
      {"https://www.facebook.com/123/posts/456", false},
      {"https://www.youtube.com", false},
      {"https://www.youtube.com.evil.example/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The host's list of opened addresses is kept across rows, so each row checks by how much it
    // grew.
    const std::size_t before = host.opened_uris().size();
    const Answer a = call("open_post", {{"url", c.url}});
    EXPECT_EQ(a.ok, c.opened) << c.url;
    EXPECT_EQ(a.value, c.opened ? json(nullptr) : json("adresse refusée")) << c.url;
    const auto opened = host.opened_uris();
    // Fatal because the last element is read next, and the list could be empty.
    ASSERT_EQ(opened.size(), before + (c.opened ? 1 : 0)) << c.url;
    if (c.opened) {
      EXPECT_EQ(opened.back(), c.url);
    }
  }
  EXPECT_FALSE(call("open_post", json::object()).ok);
  EXPECT_FALSE(call("open_post", {{"url", nullptr}}).ok);

  // A refused opening keeps its report out of the user's own folder.
  ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  // From here the host fails each opening. The address used is one accepted above, so the failure
  // can only come from the host and not from the address check.
  host.open_fails = true;
  const Answer failed = call("open_post", {{"url", "https://www.instagram.com/"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "opener: no handler for https://www.instagram.com/");
  const auto events = host.events();
  // A single event after the whole test also shows that the refused addresses earlier raised none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "browser:failed");
  EXPECT_EQ(events[0].second, (json{{"url", "https://www.instagram.com/"}, {"step", "post.open"}}));
  // The background report must finish while the variable still points into the test's folder;
  // removing it sooner could send the report to the user's own folder. Thirty seconds is a
  // ceiling, not a fixed delay.
  EXPECT_TRUE(wait_for_background_reports(std::chrono::seconds(30)));  // the report of the refused browser
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace trovalex
