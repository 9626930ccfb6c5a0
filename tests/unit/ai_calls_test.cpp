// The AI commands against the fake service, through the dispatcher as the page calls them: what reaches the
// service (method, address, headers, body bytes) and what the page gets back.
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "core/service_config.hpp"
#include "session/session_store.hpp"
#include "support/service_fixtures.hpp"
#include "workspace/ai_commands.hpp"
#include "workspace/brief.hpp"
#include "workspace/scene_uploads.hpp"
#include "workspace/scenes.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::FakeService;
using testing::PageCalls;
using testing::ScriptedReply;
using testing::SignedIn;

// Starts each test signed in with the AI commands registered. Tests script the fake service, send
// a command through `call` or `call_text`, then read both the answer and the requests the fake
// recorded.
class AiCalls : public PageCalls<SignedIn> {
 protected:
  void SetUp() override {
    PageCalls::SetUp();
    // Uploads declares its own `serve`, which hides this one inside that class. The lookup here
    // happens in AiCalls, so the commands are still registered for the upload tests.
    serve(ai_command_specs());
  }

  // Session state outlives this call, so a test that needs the service again must save a token
  // before its next request.
  void signed_out() { session_store()->sign_out(); }

  // Expected targets are built with this prefix, so a change of API root is made here once.
  static std::string api(const std::string& path) { return "/api/desktop/v1" + path; }
};

// --- The guided brief --------------------------------------------------------------------------------

TEST_F(AiCalls, BriefStartForwardsTheRequestAsSentAndAnswersTheView) {
  // The page's own text, keys in its order and a character the core never rewrites.
  const std::string body = R"({"text":"trois clips drôles","options":{"clipLength":"short","clipCount":3},)"
                           R"("source":{"name":"talk.mp4","durationSec":600}})";
  // The sibling key `extra` checks that the page receives the content of `data` alone and not the
  // whole reply.
  fake.queue({{200, R"({"data":{"id":"b-1","ready":false,"questions":[{"id":"q1"}]},"extra":1})"}});
  // Raw text is used because a json argument would sort the keys before the dispatcher saw them,
  // and this body starts with `text`, ahead of `options` and `source`.
  Answer a = call_text("brief_start", R"({"body":)" + body + "}");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, json::parse(R"({"id":"b-1","ready":false,"questions":[{"id":"q1"}]})"));
  auto requests = fake.requests();
  // Fatal on purpose: the indexing below would read past the end if no request had arrived.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, api("/brief"));
  // The expected bytes are the compact dump of the parsed body. nlohmann::json sorts keys, so
  // `options` comes before `source` and `text`, and `clipCount` before `clipLength`, while the ô
  // stays as plain UTF-8.
  EXPECT_EQ(requests[0].body, json::parse(body).dump());
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // Request identifiers belong to the scene and character creations tested further down; a brief
  // carries none.
  EXPECT_FALSE(requests[0].has_header("x-request-id"));

  // An answer without data resolves null.
  fake.clear_requests();
  fake.queue({{200, R"({"ok":true})"}});
  // The identifier mixes a lower-case letter, a dash, a digit, an underscore and an upper-case
  // letter, so it also shows that these pass into the path unchanged.
  a = call("brief_answer", {{"id", "b-1_X"}, {"body", {{"answers", json::array()}}}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, nullptr);
  requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, api("/brief/b-1_X/answer"));
  EXPECT_EQ(requests[0].body, R"({"answers":[]})");
}

TEST_F(AiCalls, BriefAnswerRefusesAnIdentifierOutsideItsAlphabetBeforeSending) {
  const json body = {{"answers", json::array()}};
  // The identifier becomes a path segment. A slash, a question mark or `..` could change the
  // address, so each is refused along with the empty string, a space, a non-ASCII letter and 65
  // characters, one over the limit.
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("a/b"), std::string("a?b"),
                                 std::string("a b"), std::string("caf\xc3\xa9"), std::string("..")}) {
    const Answer a = call("brief_answer", {{"id", bad}, {"body", body}});
    EXPECT_FALSE(a.ok) << bad;
    EXPECT_EQ(a.value, "brief inconnu") << bad;
  }
  EXPECT_TRUE(fake.requests().empty());
  // The upper bound itself: 64 characters go through. Nothing is queued, so this call relies on
  // the fake's default reply.
  ASSERT_TRUE(call("brief_answer", {{"id", std::string(64, 'a')}, {"body", body}}).ok);
  EXPECT_EQ(fake.requests().at(0).target, api("/brief/" + std::string(64, 'a') + "/answer"));
}

// A brief command rejects the call on failure, with a sentence as its value. Scene commands
// instead resolve and put the failure inside the value.
TEST_F(AiCalls, BriefFailuresAreTheServiceTextOrOffline) {
  struct Case {
    ScriptedReply reply;
    std::string text;
  };
  // The status decides first for 401, 403 and 404, whatever the body holds. Otherwise an
  // `error.message` is passed on, as for 422, and a body without one gives the sentence with the
  // status number. A success whose body is not JSON, even an empty 204, counts as unreadable.
  const std::vector<Case> cases = {
      {{403, ""}, "connexion Trovalex refusée : reconnectez l'application"},
      {{401, R"({"error":{"code":"x"}})"}, "connexion Trovalex refusée : reconnectez l'application"},
      {{404, "<html>"}, "publication indisponible pour l'instant"},
      {{422, R"({"error":{"message":"Demande trop vague"}})"}, "Demande trop vague"},
      {{500, R"({"error":"boom"})"}, "le serveur Trovalex a répondu 500"},
      {{204, ""}, "réponse illisible du serveur"},
      {{200, "<html>ok</html>", "text/html"}, "réponse illisible du serveur"},
  };
  for (const auto& c : cases) {
    fake.queue({c.reply});
    const Answer a = call("brief_start", {{"body", {{"text", "x"}}}});
    EXPECT_FALSE(a.ok) << c.reply.status;
    EXPECT_EQ(a.value, c.text) << c.reply.status;
  }
  fake.clear_requests();
  // Without a session the refusal comes from the core itself, so the request list has to stay
  // empty.
  signed_out();
  Answer a = call("brief_start", {{"body", {{"text", "x"}}}});
  EXPECT_EQ(a.value, "connectez d'abord votre compte Trovalex");
  EXPECT_TRUE(fake.requests().empty());

  // The session is restored first; otherwise the next call would stop at the missing account and
  // never reach the network failure under test.
  ASSERT_TRUE(session_store()->save_session_token("tok-1"));
  unreachable();
  a = call("brief_answer", {{"id", "b1"}, {"body", json::object()}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "offline");
}

TEST_F(AiCalls, BriefArgumentsAreCheckedByTheDispatcher) {
  // A missing key and a wrong type are reported by the dispatcher with the argument and command
  // names, before the command could send anything.
  Answer a = call("brief_start", json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value,
            "invalid args `body` for command `brief_start`: command brief_start missing required key body");
  a = call("brief_answer", {{"id", 7}, {"body", json::object()}});
  EXPECT_FALSE(a.ok);
  // Just the prefix is compared here, which leaves the wording of the type error after it free.
  EXPECT_TRUE(a.value.get<std::string>().rfind("invalid args `id` for command `brief_answer`: ", 0) == 0)
      << a.value;
  // Any JSON value is a body, null included.
  fake.queue({{200, R"({"data":[1]})"}});
  // A key present with null is different from an absent key: it passes the check and is sent as
  // the four bytes `null`.
  a = call_text("brief_start", R"({"body":null})");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, json::array({1}));
  EXPECT_EQ(fake.requests().at(0).body, "null");
}

// --- Scene results --------------------------------------------------------------------------------------

TEST_F(AiCalls, SceneResultsWrapEveryAnswerOfTheService) {
  struct Case {
    ScriptedReply reply;
    json expected;
  };
  // A success becomes `ok: true` with `data`, or null when the reply is no object or has no
  // `data`. A failure keeps its status, and its `error` passes through whole when it is an object;
  // a string, null, an array reply or HTML becomes `server_error`. An unreadable success is
  // reported as status 502, so the 204 does not reach the page as 204.
  const std::vector<Case> cases = {
      {{200, R"({"data":{"id":"sc_1","status":"queued"}})"},
       json::parse(R"({"ok":true,"data":{"id":"sc_1","status":"queued"}})")},
      {{200, R"({"result":1})"}, json::parse(R"({"ok":true,"data":null})")},
      {{200, R"([{"data":1}])"}, json::parse(R"({"ok":true,"data":null})")},
      {{402, R"({"error":{"code":"wallet_required","topUpUrl":"https://x/wallet","n":[1]}})"},
       json::parse(
           R"({"ok":false,"status":402,"error":{"code":"wallet_required","topUpUrl":"https://x/wallet","n":[1]}})")},
      {{500, "<html>oops</html>", "text/html"},
       json::parse(R"({"ok":false,"status":500,"error":{"code":"server_error"}})")},
      {{409, R"({"error":"busy"})"},
       json::parse(R"({"ok":false,"status":409,"error":{"code":"server_error"}})")},
      {{400, R"({"error":null})"},
       json::parse(R"({"ok":false,"status":400,"error":{"code":"server_error"}})")},
      {{422, R"([{"error":{}}])"},
       json::parse(R"({"ok":false,"status":422,"error":{"code":"server_error"}})")},
      {{204, ""},
       json::parse(R"({"ok":false,"status":502,"error":{"message":"réponse illisible du serveur"}})")},
  };
  // The plan goes out as the page wrote it, whatever it holds.
  const std::string plan =
      R"({"projectId":"p1","scenes":[{"durationSec":5,"prompt":"Un chat \"roux\""}],"z":null,"a":[]})";
  for (const auto& c : cases) {
    fake.clear_requests();
    fake.queue({c.reply});
    const Answer a = call_text("scene_quote", R"({"plan":)" + plan + "}");
    // The call resolves even for the 402 and 500 cases. The page has to look at `ok` inside the
    // value to learn of a refusal.
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, c.expected) << c.reply.status << " " << c.reply.body;
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, api("/scene-clips/quote"));
    // The plan is compared in its dumped form: `a`, `projectId`, `scenes`, `z`. The null and the
    // empty array must survive, as must the escaped quotes in the prompt.
    EXPECT_EQ(requests[0].body, json::parse(plan).dump());
  }
  // The reply's keys reach the page in byte order.
  fake.queue({{402, R"({"error":{"code":"x"}})"}});
  // Empty until the replier runs, which lets the wait below tell "no answer yet" from an answer
  // with empty text.
  std::optional<std::string> text;
  // The page call is handed to the dispatcher directly because `call` gives back parsed json,
  // where the order of keys in the text can no longer be seen.
  dispatcher->handle(PageCall{"scene_draft", R"({"input":{"prompt":"abc"}})",
                              std::make_shared<Replier>([&](bool, std::string body) { text = body; })});
  // The answer arrives through the host's loop, so the loop is pumped until the replier has filled
  // `text`. The lambda holds references to locals, which makes this wait necessary before the test
  // goes on.
  ASSERT_TRUE(host.pump_until([&] { return text.has_value(); }));
  EXPECT_EQ(*text, R"({"error":{"code":"x"},"ok":false,"status":402})");
}

TEST_F(AiCalls, EveryCallIsOfflineWithoutTheServiceAndRefusedWithoutASession) {
  // Arguments are valid for each command, so the calls get past the argument checks and the result
  // depends on the session or the network alone.
  const std::vector<std::pair<std::string, json>> calls = {
      {"scene_catalog", {{"lang", "fr"}}},
      {"scene_draft", {{"input", json::object()}}},
      {"scene_quote", {{"plan", json::object()}}},
      {"scene_create", {{"plan", json::object()}}},
      {"scene_get", {{"id", "s1"}}},
      {"scene_cancel", {{"id", "s1"}}},
      {"character_list", {{"projectId", "p1"}}},
      {"character_get", {{"id", "c1"}}},
      {"character_delete", {{"id", "c1"}}},
      {"character_create", {{"input", json::object()}}},
      {"character_import", {{"input", json::object()}}},
      {"scene_uploads", {{"ids", {"a1"}}}},
      {"scene_upload",
       {{"projectId", "p1"}, {"filename", "a.png"}, {"contentType", "image/png"}, {"data", "AAAA"}}},
  };
  signed_out();
  for (const auto& [name, args] : calls) {
    const Answer a = call(name, args);
    ASSERT_TRUE(a.ok) << name << a.value;
    // A missing session looks like a 401 from the service, so the page can treat both in one way.
    // The call itself resolves, unlike a brief command in the same state.
    const json refused = {
        {"ok", false}, {"status", 401}, {"error", {{"message", "connectez d'abord votre compte Trovalex"}}}};
    // The catalogue answers with three results side by side, so the refusal is repeated under each
    // key instead of replacing the whole object.
    if (name == "scene_catalog") {
      EXPECT_EQ(a.value, (json{{"models", refused}, {"voices", refused}, {"styles", refused}}));
    } else {
      EXPECT_EQ(a.value, refused) << name;
    }
  }
  EXPECT_TRUE(fake.requests().empty());

  ASSERT_TRUE(session_store()->save_session_token("tok-1"));
  // With a session but no reachable service the calls reject with the bare word `offline`, and the
  // catalogue does so too instead of giving three partial results.
  unreachable();
  for (const auto& [name, args] : calls) {
    const Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value, "offline") << name;
  }
}

TEST_F(AiCalls, RequestIdentifiersOfPaidCreations) {
  struct Case {
    json request_id;  // null: the key is left out
    // Separates a key sent as null from a key left out; both must lead to a request without the
    // header.
    bool present;
    std::optional<std::string> sent;
  };
  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  // An identifier is sent when it has 36 characters, all hex digits or dashes. Dash positions are
  // not checked, so 36 dashes pass, and upper case is kept. A `g`, 35 or 37 characters, or the 32
  // digits without dashes drop the header.
  const std::vector<Case> cases = {
      {uuid, true, uuid},
      {"123E4567-E89B-12D3-A456-42661417400F", true, "123E4567-E89B-12D3-A456-42661417400F"},
      {std::string(36, '-'), true, std::string(36, '-')},
      {"123e4567-e89b-12d3-a456-42661417400g", true, std::nullopt},
      {uuid.substr(1), true, std::nullopt},
      {uuid + "0", true, std::nullopt},
      {"123e4567e89b12d3a456426614174000", true, std::nullopt},
      {nullptr, true, std::nullopt},
      {nullptr, false, std::nullopt},
  };
  for (const std::string command : {"scene_create", "character_create", "character_import"}) {
    const std::string input_key = command == "scene_create" ? "plan" : "input";
    for (const auto& c : cases) {
      fake.clear_requests();
      json args = {{input_key, {{"projectId", "p1"}, {"name", "Zoé"}}}};
      if (c.present) args["requestId"] = c.request_id;
      const Answer a = call(command, args);
      // A malformed identifier does not fail the creation: the call goes out without the header,
      // so the service gets no identifier to recognise a repeat by.
      ASSERT_TRUE(a.ok) << command << a.value;
      EXPECT_EQ(a.value, json::parse(R"({"ok":true,"data":null})"));
      const auto requests = fake.requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].has_header("x-request-id"), c.sent.has_value()) << command << c.request_id;
      if (c.sent) {
        EXPECT_EQ(requests[0].header("x-request-id"), *c.sent);
      }
      // The identifier travels in the header alone. The body holds just the plan or input, with
      // `name` sorted before `projectId`.
      EXPECT_EQ(requests[0].body, R"({"name":"Zoé","projectId":"p1"})");
    }
  }
  // A wrong type is treated more strictly than a malformed string: the number 5 is rejected by the
  // dispatcher, whereas a bad string is dropped quietly.
  const Answer a = call("scene_create", {{"plan", json::object()}, {"requestId", 5}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(
      a.value,
      "invalid args `requestId` for command `scene_create`: invalid type: integer `5`, expected a string");
}

TEST_F(AiCalls, IdentifiersAreCheckedBeforeAnyRequest) {
  // Scene, character and project identifiers may have up to 100 characters, against 64 for a
  // brief. This value is used below as an accepted one, while 101 is refused.
  const std::string longest(100, 'a');
  const std::vector<std::string> refused = {std::string(), std::string(101, 'a'), "a b",
                                            "a/b",         "caf\xc3\xa9",         "a?b"};
  struct Command {
    std::string name;
    std::string key;
    // The refusal code depends on what is being named: a bad project gives `project_missing`, a
    // bad scene or character `not_found`.
    std::string code;
  };
  for (const auto& command : std::vector<Command>{{"scene_get", "id", "not_found"},
                                                  {"scene_cancel", "id", "not_found"},
                                                  {"character_get", "id", "not_found"},
                                                  {"character_delete", "id", "not_found"},
                                                  {"character_list", "projectId", "project_missing"}}) {
    for (const auto& id : refused) {
      const Answer a = call(command.name, {{command.key, id}});
      EXPECT_FALSE(a.ok) << command.name << " " << id;
      // A locally refused identifier rejects with the bare code. A 404 from the service, tested
      // below, resolves with a status and an error object, so the page can tell the two apart.
      EXPECT_EQ(a.value, command.code) << command.name << " " << id;
    }
  }
  EXPECT_TRUE(fake.requests().empty());

  struct Sent {
    std::string name;
    json args;
    std::string method;
    std::string target;
    std::string body;
  };
  // One row per route. Cancel has nothing to say but still posts `{}`, GET and DELETE carry no
  // body, and an empty array is forwarded as a plan without its shape being checked.
  const std::vector<Sent> sent = {
      {"scene_get", {{"id", longest}}, "GET", api("/scene-clips/" + longest), ""},
      {"scene_cancel", {{"id", "sc_1"}}, "POST", api("/scene-clips/sc_1/cancel"), "{}"},
      {"character_get", {{"id", "c-1"}}, "GET", api("/characters/c-1"), ""},
      {"character_delete", {{"id", "c-1"}}, "DELETE", api("/characters/c-1"), ""},
      {"character_list", {{"projectId", "p_1"}}, "GET", api("/characters?projectId=p_1"), ""},
      {"scene_draft",
       {{"input", {{"prompt", "abc"}}}},
       "POST",
       api("/scene-clips/draft"),
       R"({"prompt":"abc"})"},
      {"scene_create", {{"plan", json::array()}}, "POST", api("/scene-clips"), "[]"},
      {"character_import",
       {{"input", {{"views", {{{"view", "face"}, {"assetId", "a1"}}}}, {"kind", "character"}}}},
       "POST",
       api("/characters/import"),
       R"({"kind":"character","views":[{"assetId":"a1","view":"face"}]})"},
  };
  for (const auto& s : sent) {
    fake.clear_requests();
    // The same refusal is queued for each route, so the answer check is shared and the rows differ
    // in the request alone.
    fake.queue({{404, R"({"error":{"code":"not_found"}})"}});
    const Answer a = call(s.name, s.args);
    ASSERT_TRUE(a.ok) << s.name << a.value;
    EXPECT_EQ(a.value, json::parse(R"({"ok":false,"status":404,"error":{"code":"not_found"}})")) << s.name;
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u) << s.name;
    EXPECT_EQ(requests[0].method, s.method) << s.name;
    EXPECT_EQ(requests[0].target, s.target) << s.name;
    EXPECT_EQ(requests[0].body, s.body) << s.name;
    // The content type goes with a body and is absent without one, so the empty GET and DELETE
    // requests must not have it.
    EXPECT_EQ(requests[0].has_header("content-type"), !s.body.empty()) << s.name;
    EXPECT_FALSE(requests[0].has_header("x-request-id")) << s.name;
  }
}

TEST_F(AiCalls, CatalogAsksThreeTimesInOrderAndStopsAtTheFirstLostRequest) {
  // Replies are consumed in order, so the 503 falls on the models. It is still an answer: it fills
  // its own part and the voices and styles are asked all the same.
  fake.queue({{503, ""}, {200, R"({"data":{"voices":[1]}})"}, {200, R"({"data":{"styles":[]}})"}});
  Answer a = call("scene_catalog", {{"lang", "pt-BR"}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, json::parse(R"({"models":{"ok":false,"status":503,"error":{"code":"server_error"}},
                                     "voices":{"ok":true,"data":{"voices":[1]}},
                                     "styles":{"ok":true,"data":{"styles":[]}}})"));
  auto targets = [&] {
    std::vector<std::string> out;
    for (const auto& r : fake.requests())
      out.push_back(r.method + " " + r.target);
    return out;
  };
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"GET " + api("/ai-models"), "GET " + api("/scene-clips/voices"),
                                      "GET " + api("/art-styles?lang=ptBR")}));
  // The language is reduced to its ASCII letters and cut to five. In `zh_Hant_TW` the underscores
  // go first, leaving `zhHantTW`, then `zhHan`; `12-!` leaves nothing and the query is sent empty.
  for (const auto& [lang, query] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"fr", "fr"}, {"12-!", ""}, {"zh_Hant_TW", "zhHan"}, {"\xc3\xa9s-ES", "sES"}}) {
    fake.clear_requests();
    ASSERT_TRUE(call("scene_catalog", {{"lang", lang}}).ok);
    // Index 2 is the styles request, the third of the catalogue and the one that carries the
    // language.
    EXPECT_EQ(fake.requests().at(2).target, api("/art-styles?lang=" + query)) << lang;
  }

  // A request without an answer ends the catalogue: nothing is asked after it.
  ScriptedReply dropped;
  dropped.close_without_reply = true;
  // The lost request moves through the three positions. With `lost` at 1, one good reply precedes
  // the dropped one and two requests are recorded, since the fake also counts the one it dropped.
  for (std::size_t lost = 0; lost < 3; ++lost) {
    fake.clear_requests();
    std::vector<ScriptedReply> replies(lost, ScriptedReply{200, R"({"data":1})"});
    replies.push_back(dropped);
    fake.queue(replies);
    a = call("scene_catalog", {{"lang", "fr"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "offline");
    EXPECT_EQ(fake.requests().size(), lost + 1);
  }
  a = call("scene_catalog", json::object());
  EXPECT_EQ(
      a.value,
      "invalid args `lang` for command `scene_catalog`: command scene_catalog missing required key lang");
}

// --- Material uploads ------------------------------------------------------------------------------------

class Uploads : public AiCalls {
 protected:
  // The service and its storage: a slot for `asset_id` at `upload_url` (the fake's own storage by default),
  // the storage's answer, then the completion's answer.
  void serve(std::string asset_id = "asset_1", std::optional<std::string> upload_url = std::nullopt,
             int storage_status = 200, ScriptedReply completion = {200, R"({"data":{"state":"reading"}})"}) {
    // By default the slot points back at the fake, so the PUT is recorded in the same list as the
    // API calls and their order can be compared.
    const json slot = {{"data",
                        {{"assetId", asset_id},
                         {"uploadUrl", upload_url.value_or(fake.base_url() + "/storage/up?sig=1")},
                         {"expiresAt", 1}}}};
    // Captured by copy because the handler runs after `serve` has returned, when its parameters
    // and `slot` no longer exist.
    fake.set_handler([=](const testing::RecordedRequest& r) -> ScriptedReply {
      if (r.method == "POST" && r.target == api("/uploads")) return {200, slot.dump()};
      // The storage answers XML, not JSON, so the upload has to judge the PUT by its status.
      if (r.method == "PUT") return {storage_status, "<ok/>", "text/xml"};
      if (r.target == api("/uploads/complete")) return completion;
      return {500, ""};
    });
  }
  // The defaults form a valid upload, so a test names just the argument it is about.
  Answer upload(const std::string& data, const std::string& filename = "photo.png",
                const std::string& type = "image/png", const std::string& project = "proj_1") {
    return call("scene_upload",
                {{"projectId", project}, {"filename", filename}, {"contentType", type}, {"data", data}});
  }
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests())
      out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST_F(Uploads, SlotBytesAndCompletion) {
  serve();
  // "Trovalex\0\xff" in standard base64.
  const std::string bytes("Trovalex\0\xff", 10);
  const Answer a = upload("VHJvdmFsZXgA/w==", "Ma\tphoto\n\xc3\xa9t\xc3\xa9.png");
  ASSERT_TRUE(a.ok) << a.value;
  // The page gets the identifier from the slot; the `state` in the completion's answer is not
  // passed on.
  EXPECT_EQ(a.value, json::parse(R"({"ok":true,"data":{"assetId":"asset_1"}})"));
  const auto requests = fake.requests();
  ASSERT_EQ(steps(), (std::vector<std::string>{"POST " + api("/uploads"), "PUT /storage/up?sig=1",
                                               "POST " + api("/uploads/complete")}));
  // The tab and newline are gone from the name while its accents remain. `size` is the decoded
  // length, 10, not the 16 characters of base64.
  EXPECT_EQ(
      requests[0].body,
      R"({"contentType":"image/png","filename":"Maphotoété.png","projectId":"proj_1","role":"material","size":10})");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-1");
  const auto& put = requests[1];
  EXPECT_EQ(put.body, bytes);
  EXPECT_EQ(put.header("content-type"), "image/png");
  // The upload address belongs to the storage, so the session token and the device headers must
  // not travel with the bytes.
  for (const char* name : {"authorization", "x-device-id", "x-app-version", "x-request-id"})
    EXPECT_FALSE(put.has_header(name)) << name;
  EXPECT_EQ(requests[2].body, R"({"assetId":"asset_1"})");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer tok-1");

  // Nothing at all is still a file: size 0, an empty PUT.
  fake.clear_requests();
  ASSERT_TRUE(upload("", "vide.webm", "video/webm").ok);
  EXPECT_EQ(
      fake.requests().at(0).body,
      R"({"contentType":"video/webm","filename":"vide.webm","projectId":"proj_1","role":"material","size":0})");
  EXPECT_EQ(fake.requests().at(1).body, "");
  EXPECT_EQ(fake.requests().size(), 3u);
}

TEST_F(Uploads, FileNamesAreCleanedNeverRefused) {
  // The limit is 200 characters, not bytes: 199 letters and one é make 201 bytes and are kept.
  // Control characters, including U+0080 to U+009F, are removed before the cut, so a leading tab
  // does not cost a letter. A name left empty is accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(250, 'n'), std::string(200, 'n')},
      {std::string(199, 'a') + "\xc3\xa9\xc3\xa9", std::string(199, 'a') + "\xc3\xa9"},
      {std::string("\x01\x1f\x7f\xc2\x80\xc2\x9f", 7), ""},
      {"\t" + std::string(200, 'x') + "\n", std::string(200, 'x')},
      {"clip final (2).mov", "clip final (2).mov"},
  };
  EXPECT_EQ(clean_material_name(std::string("a\0b", 3)), "ab");
  for (const auto& [given, expected] : cases)
    EXPECT_EQ(clean_material_name(given), expected) << given;
  serve();
  // Repeats the long name through the whole command, to show that the cleaned name is what the
  // slot request carries.
  ASSERT_TRUE(upload("", std::string(250, 'n')).ok);
  EXPECT_EQ(json::parse(fake.requests().at(0).body)["filename"], std::string(200, 'n'));
}

TEST_F(Uploads, ChecksInTheirOrderBeforeAnyRequest) {
  serve();
  struct Case {
    std::string project;
    std::string type;
    std::string data;
    std::string code;
  };
  // The first row is wrong in all three ways and gives `project_missing`, so the project is
  // checked first. Types must match exactly, in case and spacing. Base64 is strict: no data
  // prefix, line break, short padding or URL alphabet. `QR==` fails because the unused low bits of
  // `R` are not zero, while `QQ==` is the proper form of one byte.
  const std::vector<Case> cases = {
      {"", "image/gif", "!", "project_missing"},
      {std::string(101, 'p'), "image/png", "AAAA", "project_missing"},
      {"a/b", "image/png", "AAAA", "project_missing"},
      {"p1", "image/jpg", "!", "invalid_request"},
      {"p1", "image/gif", "AAAA", "invalid_request"},
      {"p1", "IMAGE/PNG", "AAAA", "invalid_request"},
      {"p1", "video/mp4 ", "AAAA", "invalid_request"},
      {"p1", "video/mp4", "data:video/mp4;base64,AAAA", "invalid_request"},
      {"p1", "video/mp4", "AAAA\nAAAA", "invalid_request"},
      {"p1", "video/mp4", "QQ=", "invalid_request"},
      {"p1", "video/mp4", "QQ", "invalid_request"},
      {"p1", "video/mp4", "QR==", "invalid_request"},
      {"p1", "video/mp4", "AA-_", "invalid_request"},
  };
  for (const auto& c : cases) {
    const Answer a = upload(c.data, "x.png", c.type, c.project);
    EXPECT_FALSE(a.ok) << c.project << " " << c.type << " " << c.data;
    EXPECT_EQ(a.value, c.code) << c.project << " " << c.type << " " << c.data;
  }
  EXPECT_TRUE(fake.requests().empty());
  // The accepted list in full, each with a project identifier at its limit of 100 characters.
  for (const std::string type :
       {"image/png", "image/jpeg", "image/webp", "video/mp4", "video/quicktime", "video/webm"})
    EXPECT_TRUE(upload("QQ==", "x", type, std::string(100, 'p')).ok) << type;
}

TEST_F(Uploads, AnUnusableSlotOrARefusedPutStopsBeforeTheCompletion) {
  struct Case {
    std::string asset_id;
    std::optional<std::string> url;
    int storage_status;
    std::string code;
    std::size_t requests;
  };
  // An unusable address or asset identifier stops after the slot request, with `server_error`. A
  // storage status outside success gives `upload_failed` after two requests, and a 302 counts as
  // such. The closed port also gives `upload_failed`, but its PUT never reaches the fake, so one
  // request is recorded.
  const std::vector<Case> cases = {
      {"asset_1", "http://127.0.0.1:1/storage", 200, "server_error", 1},
      {"asset_1", "https:/", 200, "server_error", 1},
      {"a/b", std::nullopt, 200, "server_error", 1},
      {std::string(101, 'a'), std::nullopt, 200, "server_error", 1},
      {"", std::nullopt, 200, "server_error", 1},
      {"asset_1", std::nullopt, 403, "upload_failed", 2},
      {"asset_1", std::nullopt, 500, "upload_failed", 2},
      {"asset_1", std::nullopt, 302, "upload_failed", 2},
      {"asset_1", "https://127.0.0.1:" + std::to_string(FakeService::closed_port()) + "/s", 200,
       "upload_failed", 1},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    serve(c.asset_id, c.url, c.storage_status);
    const Answer a = upload("QQ==");
    EXPECT_FALSE(a.ok) << c.asset_id << " " << c.storage_status;
    EXPECT_EQ(a.value, c.code) << c.asset_id << " " << c.storage_status;
    EXPECT_EQ(fake.requests().size(), c.requests) << c.asset_id << " " << c.storage_status;
    for (const auto& step : steps())
      EXPECT_NE(step, "POST " + api("/uploads/complete"));
  }
  // A slot reply that is no object, or lacks its members.
  for (const std::string body :
       {R"({"data":null})", R"({"data":["asset_1"]})", R"({"data":{"assetId":"a1"}})",
        R"({"data":{"uploadUrl":"https://x/y"}})", R"({"data":{"assetId":7,"uploadUrl":"https://x/y"}})"}) {
    fake.clear_requests();
    // The handler gives the same reply to whatever is asked, so the count of one below shows that
    // the upload ended at the slot.
    fake.set_handler([&](const testing::RecordedRequest&) { return ScriptedReply{200, body}; });
    EXPECT_EQ(upload("QQ==").value, "server_error") << body;
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

TEST_F(Uploads, TheServiceRefusalsComeBackAsTheyAre) {
  // The slot refused: nothing is uploaded.
  fake.set_handler([](const testing::RecordedRequest&) {
    return ScriptedReply{402, R"({"error":{"code":"wallet_required","topUpUrl":"https://t/w"}})"};
  });
  Answer a = upload("QQ==");
  // A refusal by the service resolves with its status and error, so the page can read the top-up
  // address. A failed PUT has no such object and rejects with a code.
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value,
            json::parse(
                R"({"ok":false,"status":402,"error":{"code":"wallet_required","topUpUrl":"https://t/w"}})"));
  EXPECT_EQ(fake.requests().size(), 1u);
  // The completion refused, or lost.
  fake.clear_requests();
  // The bytes are already stored at this point, yet the upload is reported as refused: without the
  // completion the page gets no asset identifier.
  serve("asset_1", std::nullopt, 200, {410, "gone"});
  a = upload("QQ==");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, json::parse(R"({"ok":false,"status":410,"error":{"code":"server_error"}})"));
  ScriptedReply lost;
  lost.close_without_reply = true;
  // No answer to the completion rejects as `offline`, although the slot and the PUT both
  // succeeded.
  serve("asset_1", std::nullopt, 200, lost);
  EXPECT_EQ(upload("QQ==").value, "offline");
}

TEST_F(Uploads, StatusesOfOneToFiftyAssets) {
  fake.queue({{200, R"({"data":{"items":[{"id":"a1","status":"ready"},{"id":"b2","status":"reading"}]}})"}});
  Answer a = call("scene_uploads", {{"ids", {"a1", "b2"}}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["data"]["items"][1]["status"], "reading");
  // The identifiers are joined with bare commas, which cannot be confused with their content since
  // the identifier check comes first.
  EXPECT_EQ(fake.requests().at(0).target, api("/uploads?ids=a1,b2"));
  EXPECT_EQ(fake.requests().at(0).method, "GET");

  // Fifty is the highest count accepted. The entries are all the same, so duplicates are no reason
  // for refusal.
  std::vector<std::string> fifty(50, "x");
  fake.clear_requests();
  ASSERT_TRUE(call("scene_uploads", {{"ids", fifty}}).ok);
  fifty.push_back("y");
  // No identifier, 51 of them, one with a space and one empty: a single bad entry refuses the
  // whole list, even after a good one.
  for (const json& ids : {json::array(), json(fifty), json{"a1", "b 2"}, json{"a1", ""}}) {
    a = call("scene_uploads", {{"ids", ids}});
    EXPECT_FALSE(a.ok) << ids;
    EXPECT_EQ(a.value, "invalid_request");
  }
  // The one request is that of the fifty identifiers; the refused lists sent nothing.
  EXPECT_EQ(fake.requests().size(), 1u);
  // Entries of the wrong type are caught by the dispatcher with its own sentence, before the
  // command's `invalid_request` checks of count and alphabet.
  a = call("scene_uploads", {{"ids", {"a1", 2}}});
  EXPECT_EQ(a.value,
            "invalid args `ids` for command `scene_uploads`: invalid type: integer `2`, expected a string");
  // A lone string is not taken as a list of one; the page has to send an array even for a single
  // asset.
  a = call("scene_uploads", {{"ids", "a1"}});
  EXPECT_EQ(
      a.value,
      "invalid args `ids` for command `scene_uploads`: invalid type: string \"a1\", expected a sequence");
}

}  // namespace
}  // namespace trovalex
