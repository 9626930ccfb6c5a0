/*
 * Drives the publication calls against a local fake server that gives queued replies and records
 * the requests it receives. The fixture signs in with the token "tok", and outcome() turns a
 * result into one string, so success values and user-facing French messages fit the same tables.
 * The recorded requests also prove the opposite case: a missing session or a malformed id must
 * stop the call before anything is sent.
 */
#include "publish/publication_api.hpp"

#include <gtest/gtest.h>

#include "core/service_config.hpp"
#include "session/http_client.hpp"
#include "session/service_api.hpp"
#include "session/session_store.hpp"
#include "support/service_fixtures.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::FakeService;
using testing::ScriptedReply;
using testing::SignedIn;

TEST(PublicationIds, Alphabet) {
  // 64 characters is the longest id accepted; the next case adds one more and is refused.
  const std::string longest(64, 'a');
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {longest, true},
      {longest + "b", false},
      {"", false},
      {"a b", false},
      {"a.b", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {"A-z_09", true},
      {" a", false},
      {"a\n", false},
      {std::string("a\0b", 3), false},
  };
  // Dumping the id as JSON escapes the newline and the zero byte, so a failure message stays
  // readable. The zero-byte case is built with an explicit length, as it would otherwise shrink to
  // "a", a valid id.
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_publication_id(c.id), c.valid) << json(c.id).dump();
}

TEST(PublicationIds, StringArray) {
  EXPECT_EQ(make_json_string_array({"a", "b"}).dump(), R"(["a","b"])");
  EXPECT_EQ(make_json_string_array({}).dump(), "[]");
  // Order and duplicates are kept, quotes are escaped and accented letters stay as plain UTF-8.
  EXPECT_EQ(make_json_string_array({"b", "a", "b", "é\""}).dump(), R"(["b","a","b","é\""])");
}

class PublicationCalls : public SignedIn {
 protected:
  PublicationCalls() : SignedIn("tok") {}
  // The "ok " prefix keeps a success from being mistaken for a message. The JSON library sorts
  // object keys, so expected texts list them alphabetically.
  static std::string outcome(const Result<json>& r) { return r ? "ok " + r->dump() : r.message(); }
};

TEST_F(PublicationCalls, FailureTexts) {
  fake.queue({{200, R"({"data":{"posts":[]}})"}});
  // Callers receive the content of "data", without the envelope around it.
  EXPECT_EQ(outcome(call_publication_api("POST", "/posts", json{{"b", 1}, {"a", 2}})), R"(ok {"posts":[]})");
  const auto sent = fake.requests().at(0);
  EXPECT_EQ(sent.target, "/api/desktop/v1/publication/posts");
  EXPECT_EQ(sent.body, R"({"a":2,"b":1})");
  EXPECT_EQ(sent.header("authorization"), "Bearer tok");
  EXPECT_FALSE(sent.has_header("x-request-id"));

  ScriptedReply flood{200, ""};
  // Twice the cap of 33554432 bytes (32 MiB), so the reply is well past the limit.
  flood.flood = kServiceAnswerBytes * 2;
  // A 200 without "data" is a success holding null. The 409 passes on the server's own message,
  // while the other failures here get a fixed text.
  const struct {
    ScriptedReply reply;
    std::string expected;
    std::string code;  // the machine code beside the text
  } cases[] = {
      {{200, R"({"other":1})"}, "ok null", ""},
      {{401, "{}"}, "connexion Trovalex refusée : reconnectez l'application", "refused"},
      {{403, "not json"}, "connexion Trovalex refusée : reconnectez l'application", "refused"},
      {{404, ""}, "publication indisponible pour l'instant", "failing"},
      {{500, "{}"}, "le serveur Trovalex a répondu 500", "failing"},
      {{409, R"({"error":{"code":"x","message":"compte TikTok à reconnecter"}})"},
       "compte TikTok à reconnecter",
       "declined"},
      {{200, "<html>"}, "réponse illisible du serveur", "failing"},
      // An answer far past the cap is no network fault: the text says what it was.
      {flood, "réponse trop grande (plus de 33554432 octets)", "too_large"},
  };
  for (const auto& c : cases) {
    fake.queue({c.reply});
    const auto result = call_publication_api("GET", "/comptes");
    EXPECT_EQ(outcome(result), c.expected) << c.reply.body;
    EXPECT_EQ(result ? std::string() : result.error().code, c.code) << c.reply.body;
  }

  session_store()->sign_out();
  // Clearing the record here lets the empty check below speak for the signed-out calls alone.
  fake.clear_requests();
  EXPECT_EQ(outcome(call_publication_api("GET", "/comptes")), "connectez d'abord votre compte Trovalex");
  EXPECT_EQ(call_publication_api("GET", "/comptes").error().code, "refused");
  EXPECT_EQ(outcome(fetch_post("abc")), "connectez d'abord votre compte Trovalex");
  EXPECT_TRUE(fake.requests().empty());

  // The token is saved again so that the next failures come from the closed port and not from a
  // missing session.
  ASSERT_TRUE(session_store()->save_session_token("tok"));
  set_service_config(
      ServiceConfig{"https://127.0.0.1:" + std::to_string(FakeService::closed_port()), fake.ca_file()});
  EXPECT_EQ(outcome(call_publication_api("GET", "/comptes")), kServiceUnreachable);
  EXPECT_EQ(call_publication_api("GET", "/comptes").error().code, "unreachable");
  EXPECT_EQ(outcome(fetch_post("abc")), kServiceUnreachable);
  EXPECT_EQ(fetch_post("abc").error().code, "unreachable");
}

TEST_F(PublicationCalls, FetchPost) {
  // Posts may come as a bare array or under "posts", and the first object whose id matches wins.
  // Entries that are not objects are passed over; the id must be a string and match in case.
  const struct {
    std::string data;
    std::string expected;
  } cases[] = {
      {R"({"posts":[{"id":"other"},{"id":"p1","status":"published","n":1},{"id":"p1","n":2}]})",
       R"(ok {"id":"p1","n":1,"status":"published"})"},
      {R"([7,"p1",["p1"],{"id":"p1","n":3}])", R"(ok {"id":"p1","n":3})"},
      {R"({"posts":[]})", "publication introuvable"},
      {R"({"posts":[{"id":1}]})", "publication introuvable"},
      {R"({"posts":["p1",{"id":"P1"}]})", "publication introuvable"},
      {R"({"posts":{"id":"p1"}})", "publication introuvable"},
      {R"({"id":"p1"})", "publication introuvable"},
      {"null", "publication introuvable"},
  };
  for (const auto& c : cases) {
    fake.queue({{200, R"({"data":)" + c.data + "}"}});
    EXPECT_EQ(outcome(fetch_post("p1")), c.expected) << c.data;
  }
  EXPECT_EQ(fake.requests().at(0).target, "/api/desktop/v1/publication/posts?ids=p1");
  EXPECT_EQ(fake.requests().at(0).method, "GET");
  // The ids below are refused locally, with a different text from a post the server does not
  // return, so the record must stay empty.
  fake.clear_requests();
  for (const char* id : {"", "a b", "a/b", "x.y", "caf\xc3\xa9"})
    EXPECT_EQ(outcome(fetch_post(id)), "publication inconnue") << id;
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace trovalex
