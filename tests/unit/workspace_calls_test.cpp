/*
 * Runs the workspace commands the way the page calls them, against a fake service that records
 * each request and plays back scripted replies. A test queues its replies, makes the call, then
 * compares both the answer given to the page and the request the fake received. The recorded
 * requests, the reply queue, the stored session and the service address are shared by the steps of
 * a test, so steps that count requests clear them first and steps that change the address or
 * session set them again.
 */
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "core/service_config.hpp"
#include "publish/publication_api.hpp"
#include "session/http_client.hpp"
#include "session/session_store.hpp"
#include "support/service_fixtures.hpp"
#include "workspace/api_id.hpp"
#include "workspace/workspace_api.hpp"
#include "workspace/workspace_commands.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::FakeService;
using testing::PageCalls;
using testing::ScriptedReply;
using testing::SignedIn;

class WorkspaceCalls : public PageCalls<SignedIn> {
 protected:
  // The base SetUp has to be called by hand, since this override replaces it, and it runs before
  // the workspace commands are registered.
  void SetUp() override {
    PageCalls::SetUp();
    serve(workspace_command_specs());
  }
};

TEST(ApiId, AlphabetAndLength) {
  // The accepted length runs from 1 to 100: 100 characters pass and 101 fail. A percent sign is
  // refused too, so an encoded slash such as "a%2F" gets no further than a plain one.
  EXPECT_TRUE(is_valid_api_id("a"));
  EXPECT_TRUE(is_valid_api_id("Az09-_"));
  EXPECT_TRUE(is_valid_api_id(std::string(100, 'x')));
  for (const std::string& bad :
       std::vector<std::string>{"", "a/b", "a b", "é", "a.b", "a%2F", std::string(101, 'x')})
    EXPECT_FALSE(is_valid_api_id(bad)) << bad;
}

TEST_F(WorkspaceCalls, WorkspaceAddressTakesLocaleLettersAndOnlyAValidProject) {
  struct Case {
    json args;
    std::string target;
  };
  const std::string p = "/api/desktop/v1/espace";
  // The locale keeps only its ASCII letters, at most five: "zh_Hant_TW" becomes "zhHantTW" and
  // then "zhHan", and "français" loses its "ç" and ends as "frana". An empty locale still sends
  // its parameter. A null, empty, malformed or 101-character project is left out of the address,
  // and the call goes ahead without it.
  const std::vector<Case> cases = {
      {{{"locale", "pt-BR"}, {"projectId", "p_1"}}, p + "?locale=ptBR&projectId=p_1"},
      {{{"locale", "zh_Hant_TW"}, {"projectId", nullptr}}, p + "?locale=zhHan"},
      {{{"locale", "français"}}, p + "?locale=frana"},
      {{{"locale", ""}, {"projectId", "a/b"}}, p + "?locale="},
      {{{"locale", "fr"}, {"projectId", ""}}, p + "?locale=fr"},
      {{{"locale", "fr"}, {"projectId", std::string(101, 'a')}}, p + "?locale=fr"},
  };
  for (const auto& c : cases) {
    // Without this the requests of earlier cases would still be counted, and the check for exactly
    // one would fail from the second case on.
    fake.clear_requests();
    fake.queue({{200, R"({"data":{"projects":[{"id":"p_1"}],"currentId":"p_1"}})"}});
    const Answer a = call("workspace_get", c.args);
    ASSERT_TRUE(a.ok) << a.value;
    // The page gets what is inside "data", not the envelope around it.
    EXPECT_EQ(a.value["currentId"], "p_1");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-1");
  }
  fake.clear_requests();
  fake.queue({{200, R"({"ok":true})"}});
  const Answer videos = call("workspace_videos", {{"locale", "de-DE"}, {"projectId", "x9"}});
  ASSERT_TRUE(videos.ok);
  EXPECT_EQ(videos.value, nullptr);  // a reply without data
  EXPECT_EQ(fake.requests().at(0).target, p + "/videos?locale=deDE&projectId=x9");
}

TEST_F(WorkspaceCalls, ChangesSendTheirBodiesAndRefuseBadIdentifiersUnsent) {
  fake.queue({{200, R"({"data":{"id":"p1"}})"}});
  Answer a = call("workspace_rename", {{"projectId", "p1"}, {"name", "  Mon projet  "}});
  ASSERT_TRUE(a.ok);
  // The element is copied, so it stays usable after the list that requests() gave is gone.
  auto r = fake.requests().back();
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.target, "/api/desktop/v1/espace/projets/p1");
  // The name goes out with its outer spaces; the command does not trim it.
  EXPECT_EQ(r.body, R"({"name":"  Mon projet  "})");

  // The page's boolean becomes a status word: false is sent as "paused", true as "active".
  ASSERT_TRUE(call("workspace_automation", {{"id", "auto-1"}, {"active", false}}).ok);
  r = fake.requests().back();
  EXPECT_EQ(r.target, "/api/desktop/v1/espace/automatisations/auto-1");
  EXPECT_EQ(r.body, R"({"status":"paused"})");
  ASSERT_TRUE(call("workspace_automation", {{"id", "auto-1"}, {"active", true}}).ok);
  EXPECT_EQ(fake.requests().back().body, R"({"status":"active"})");

  // Only the exact words "pub" and "clip" add a type. Another case, a plural or null drops the
  // query, but the deletion is still sent.
  const std::vector<std::pair<json, std::string>> kinds = {
      {"pub", "?type=pub"}, {"clip", "?type=clip"}, {"Pub", ""}, {"clips", ""}, {nullptr, ""}};
  for (const auto& [kind, query] : kinds) {
    ASSERT_TRUE(call("workspace_video_delete", {{"outputId", "v1"}, {"kind", kind}}).ok);
    r = fake.requests().back();
    EXPECT_EQ(r.method, "DELETE");
    EXPECT_EQ(r.target, "/api/desktop/v1/espace/videos/v1" + query) << kind;
    EXPECT_EQ(r.body, "");
  }

  // Emptied here so that the last check proves none of the three refused calls reached the
  // service. Rename answers with a text, the other two with a code.
  fake.clear_requests();
  EXPECT_EQ(call("workspace_rename", {{"projectId", "p 1"}, {"name", "x"}}).value, "projet inconnu");
  EXPECT_EQ(call("workspace_automation", {{"id", "a/b"}, {"active", true}}).value, "not_found");
  EXPECT_EQ(call("workspace_video_delete", {{"outputId", ""}}).value, "not_found");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(WorkspaceCalls, TextAndCodeFailureFamilies) {
  // Each failure reaches the page with its machine code beside the text or the code of its family.
  struct Case {
    ScriptedReply reply;
    std::string text;  // workspace_videos
    std::string code;  // workspace_video_delete
    std::string kind;  // the machine code beside both
  };
  ScriptedReply flood{200, ""};
  // Twice the limit, so that the reply is certain to be refused for its size.
  flood.flood = kServiceAnswerBytes * 2;
  ScriptedReply dropped{200, ""};
  dropped.close_without_reply = true;
  // A message from the service is shown as it stands; otherwise the status picks the text. A code
  // counts only if it is a string: the 404 with the number 7 ends as "server_error" and "failing",
  // while the one with "not_found" keeps that code and is "declined". A 401 and a 403 are both
  // "refused".
  const std::vector<Case> cases = {
      {{404, R"({"error":{"code":"not_found","message":"vidéo introuvable"}})"},
       "vidéo introuvable",
       "not_found",
       "declined"},
      {{404, R"({"error":{"code":7}})"},
       "publication indisponible pour l'instant",
       "server_error",
       "failing"},
      {{404, ""}, "publication indisponible pour l'instant", "server_error", "failing"},
      {{403, "{}"}, "connexion Trovalex refusée : reconnectez l'application", "server_error", "refused"},
      {{401, R"({"error":{"message":"session révoquée"}})"}, "session révoquée", "server_error", "refused"},
      {{500, "oops", "text/plain"}, "le serveur Trovalex a répondu 500", "server_error", "failing"},
      {{200, "not json"}, "réponse illisible du serveur", "server_error", "failing"},
      // No answer: the text says what happened when it is known; the code family keeps "offline".
      {dropped, "service Trovalex injoignable", "offline", "unreachable"},
      {flood, "réponse trop grande (plus de 33554432 octets)", "offline", "too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.reply.body);
    // The same reply twice, one for each of the two commands below.
    fake.queue({c.reply, c.reply});
    const Answer text = call("workspace_videos", {{"locale", "fr"}});
    EXPECT_FALSE(text.ok);
    EXPECT_EQ(text.value, c.text);
    EXPECT_EQ(text.code, c.kind);
    const Answer code = call("workspace_video_delete", {{"outputId", "v1"}});
    EXPECT_FALSE(code.ok);
    EXPECT_EQ(code.value, c.code);
    EXPECT_EQ(code.code, c.kind);
  }

  session_store()->sign_out();
  // With no session, the text family asks for a sign-in and the code family falls back to
  // "server_error".
  const Answer signed_out = call("account_sounds", json::object());
  EXPECT_EQ(signed_out.value, "connectez d'abord votre compte Trovalex");
  EXPECT_EQ(signed_out.code, "refused");
  EXPECT_EQ(call("workspace_automation", {{"id", "a1"}, {"active", true}}).value, "server_error");

  // The token is stored again so that the next call fails at the connection and not for want of a
  // session.
  ASSERT_TRUE(session_store()->save_session_token("tok-1"));
  unreachable();
  const Answer refused_code = call("workspace_video_delete", {{"outputId", "v1"}});
  EXPECT_EQ(refused_code.value, "offline");
  EXPECT_EQ(refused_code.code, "unreachable");
}

// Without an answer, the words say what happened: the network is down only when the service's name does not
// resolve; a service that refuses the connection, cuts it or shows a certificate not to be trusted is out of
// reach. Every text the service's calls give says so, the workspace's and the publication's alike.
TEST_F(WorkspaceCalls, NoAnswerIsToldAsWhatHappened) {
  FakeService stranger{dir / "stranger"};
  ScriptedReply dropped{200, ""};
  dropped.close_without_reply = true;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string workspace;    // workspace_videos' text
    std::string publication;  // the publication's text
    std::string code;
  };
  const std::string unreachable_words = "service Trovalex injoignable";
  const std::vector<Case> cases = {
      {"refused", [&] { unreachable(); }, unreachable_words, unreachable_words, "unreachable"},
      {"reset",
       [&] {
         // One dropped reply for each call of the case: two commands and the publication.
         fake.queue({dropped, dropped, dropped});
       },
       unreachable_words, unreachable_words, "unreachable"},
      {"untrusted",
       [&] {
         // The address is the stranger's but the authority is the fake's, so the certificate check
         // fails.
         set_service_config(ServiceConfig{stranger.base_url(), fake.ca_file()});
       },
       unreachable_words, unreachable_words, "unreachable"},
      {"no network",
       [&] {
         // The ".invalid" domain is reserved and never resolves, which makes the name lookup fail
         // on a connected machine too.
         set_service_config(ServiceConfig{"https://trovalex-test.invalid", fake.ca_file()});
       },
       "pas de réseau", "pas de réseau : la publication demande une connexion internet", "no_network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the working service first, since the case before may have left another address in
    // place.
    set_service_config(ServiceConfig{fake.base_url(), fake.ca_file()});
    c.arrange();
    for (const char* command : {"workspace_videos", "workspace_get"}) {
      const Answer text = call(command, {{"locale", "fr"}});
      EXPECT_FALSE(text.ok);
      EXPECT_EQ(text.value, c.workspace) << command;
      EXPECT_EQ(text.code, c.code) << command;
    }
    const auto published = call_publication_api("GET", "/posts?ids=p1");
    ASSERT_FALSE(published);
    EXPECT_EQ(published.message(), c.publication);
    EXPECT_EQ(published.error().code, c.code);
  }
  // The handshake failed before a request was sent, so the stranger never saw the session token.
  EXPECT_TRUE(stranger.requests().empty());
}

TEST_F(WorkspaceCalls, SoundsPassThrough) {
  fake.queue({{200, R"({"data":{"sounds":[{"id":"s1","name":"Pluie"}],"expiresAt":12}})"}});
  const Answer a = call("account_sounds", json::object());
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["sounds"][0]["name"], "Pluie");
  EXPECT_EQ(fake.requests().at(0).target, "/api/desktop/v1/sons");
}

}  // namespace
}  // namespace trovalex
