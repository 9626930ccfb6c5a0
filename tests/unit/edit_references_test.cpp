/*
 * Drives the upload of a reference picture against a fake server, first by direct call and then
 * through the page commands. An upload is three requests in order: a declaration that yields an id
 * and an address, a PUT of the decoded bytes to that address, and a completion that yields the
 * status. The fixture answers from fields that a test changes between calls, and the recorded
 * requests show how far each upload got. Bad input must be refused with no request at all.
 */
#include "workspace/edit_references.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/service_config.hpp"
#include "session/session_store.hpp"
#include "support/service_fixtures.hpp"
#include "workspace/workspace_commands.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::FakeHost;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::SignedIn;

// A byte string has a single accepted spelling. "Zg==" gives "f", while "Zh==" would give the same
// byte with leftover bits that are not zero, so it is refused; "Zm9=" fails likewise beside
// "Zm8=". Line breaks, spaces, wrong padding, a data: prefix and the "-_" alphabet are refused
// too.
TEST(StrictBase64, DecodesOnlyCanonicalPaddedText) {
  const std::vector<std::pair<std::string, std::string>> good = {{"", ""},
                                                                 {"Zg==", "f"},
                                                                 {"Zm8=", "fo"},
                                                                 {"Zm9v", "foo"},
                                                                 {"/+/+", "\xff\xef\xfe"},
                                                                 {"AAE=", std::string("\0\1", 2)}};
  for (const auto& [text, bytes] : good) {
    const auto decoded = decode_base64_strict(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes) << text;
  }
  for (const std::string bad : {"Zg", "Zg=", "Zm9v\n", "Zm 9v", "data:image/jpeg;base64,Zm9v", "Zg=a",
                                "Z===", "====", "Zh==", "Zm9=", "Zm-_", "Zm9v===="})
    EXPECT_FALSE(decode_base64_strict(bad)) << bad;
}

class EditReferences : public SignedIn {
 protected:
  void SetUp() override {
    SignedIn::SetUp();
    // The handler captures the fixture, so it reads the reply fields when a request arrives and a
    // test can change them between uploads. Requests outside the three upload steps get the ready
    // reading, which serves the get and delete commands.
    fake.set_handler([this](const RecordedRequest& r) -> ScriptedReply {
      if (r.target.rfind("/storage/", 0) == 0) return put_reply;
      if (r.target == "/api/desktop/v1/espace/projets/p1/references")
        return {200, json{{"data", {{"id", "ref-1"}, {"uploadUrl", upload_url}}}}.dump()};
      if (r.target == "/api/desktop/v1/espace/projets/p1/references/ref-1/complete") return complete_reply;
      return {200, R"({"data":{"status":"ready","reading":{"layout":{"type":"split"}}}})"};
    });
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests())
      out.push_back(r.method + " " + r.target);
    return out;
  }

  std::string upload_url = fake.base_url() + "/storage/ref-1";
  ScriptedReply put_reply{200, ""};
  ScriptedReply complete_reply{200, R"({"data":{"status":"analyzing"}})"};
};

TEST_F(EditReferences, DeclaresSendsThePictureAndCompletes) {
  const auto done = upload_edit_reference("p1", "image/jpeg", "/9j/4AAQ");
  ASSERT_TRUE(done) << done.message();
  EXPECT_EQ(*done, json({{"id", "ref-1"}, {"status", "analyzing"}}));
  const auto requests = fake.requests();
  ASSERT_EQ(targets(), (std::vector<std::string>{
                           "POST /api/desktop/v1/espace/projets/p1/references", "PUT /storage/ref-1",
                           "POST /api/desktop/v1/espace/projets/p1/references/ref-1/complete"}));
  // Eight base64 characters without padding hold 8 / 4 * 3 = 6 bytes, and the declared size counts
  // those decoded bytes, not the text.
  EXPECT_EQ(requests[0].body, R"({"contentType":"image/jpeg","size":6})");
  // The length is given because the fifth byte is zero and would end a plain C string after four.
  EXPECT_EQ(requests[1].body, std::string("\xff\xd8\xff\xe0\x00\x10", 6));
  EXPECT_EQ(requests[1].header("content-type"), "image/jpeg");
  // The PUT goes to whatever address the declaration named, so it must not carry the session's
  // headers there.
  for (const char* header : {"authorization", "x-device-id", "x-app-version"})
    EXPECT_FALSE(requests[1].has_header(header)) << header;
  EXPECT_EQ(requests[2].body, "{}");

  // An empty picture declares 0 and sends nothing; a completion without status gives null.
  fake.clear_requests();
  complete_reply = {200, R"({"ok":true})"};
  const auto empty = upload_edit_reference("p1", "image/png", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, json({{"id", "ref-1"}, {"status", nullptr}}));
  EXPECT_EQ(fake.requests().at(0).body, R"({"contentType":"image/png","size":0})");
  // The PUT is still made, with an empty body.
  EXPECT_EQ(fake.requests().at(1).body, "");
}

TEST_F(EditReferences, RefusalsBeforeSending) {
  // The first row has a bad project and a bad type and expects project_missing, so the project is
  // checked first. Types are matched exactly: "image/jpg" and capitals are refused.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"p 1", "image/gif", "Zm9v", "project_missing"},
      {"p1", "image/jpg", "Zm9v", "invalid_request"},
      {"p1", "IMAGE/PNG", "Zm9v", "invalid_request"},
      {"p1", "image/gif", "Zm9v", "invalid_request"},
      {"p1", "image/png", "data:image/png;base64,Zm9v", "invalid_request"},
      {"p1", "image/png", "Zm9v\nZm9v", "invalid_request"},
      {"p1", "image/png", "Zm8", "invalid_request"},
  };
  for (const auto& [project, type, data, code] : cases)
    EXPECT_EQ(upload_edit_reference(project, type, data).message(), code)
        << project << " " << type << " " << data;
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(EditReferences, BadDeclarationsAndStorageRefusals) {
  // `requests` tells where the upload stops: 1 after the declaration, 2 after the PUT, 3 after the
  // completion. A refused PUT must not be followed by a completion.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code;
    std::size_t requests;
  };
  // The refused address gives server_error, as a malformed declaration does, and not the
  // upload_failed of a PUT that was answered badly.
  const std::vector<Case> cases = {
      {"plain http address", [&] { upload_url = "http://127.0.0.1:1/storage/x"; }, "server_error", 1},
      {"storage redirect",
       [&] {
         put_reply = {302, ""};
       },
       "upload_failed", 2},
      {"storage 403",
       [&] {
         put_reply = {403, ""};
       },
       "upload_failed", 2},
      {"storage 500",
       [&] {
         put_reply = {500, ""};
       },
       "upload_failed", 2},
      {"completion refused",
       [&] {
         complete_reply = {409, R"({"error":{"code":"too_big"}})"};
       },
       "too_big", 3},
  };
  for (const auto& c : cases) {
    // The changes of one case stay in the fixture, so the three fields are set back before the
    // next one is arranged.
    upload_url = fake.base_url() + "/storage/ref-1";
    put_reply = {200, ""};
    complete_reply = {200, R"({"data":{"status":"analyzing"}})"};
    c.arrange();
    fake.clear_requests();
    EXPECT_EQ(upload_edit_reference("p1", "image/png", "Zm9v").message(), c.code) << c.name;
    EXPECT_EQ(fake.requests().size(), c.requests) << c.name;
  }
  for (const std::string declared :
       {R"({"data":{"id":"a/b","uploadUrl":"https://x"}})", R"({"data":{"id":"r1"}})", R"({"data":null})"}) {
    fake.clear_requests();
    // The queued reply answers the declaration in place of the handler. An id with a slash would
    // change the path of the completion request, so it is refused although an address came with
    // it.
    fake.queue({{200, declared}});
    EXPECT_EQ(upload_edit_reference("p1", "image/png", "Zm9v").message(), "server_error") << declared;
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

TEST_F(EditReferences, GetAndDeleteThroughTheCommands) {
  FakeHost host;
  BlockingPool pool;
  auto table = CommandTable::build(workspace_command_specs());
  ASSERT_TRUE(table);
  Dispatcher dispatcher(std::move(table).value(), host, pool);
  auto call = [&](const std::string& name, const json& args) {
    // The answer is shared with the replier, so a reply that comes after this lambda has returned
    // still has somewhere to write.
    auto answer = std::make_shared<std::optional<std::pair<bool, json>>>();
    dispatcher.handle(
        PageCall{name, args.dump(), std::make_shared<Replier>([answer](bool ok, std::string body) {
                   *answer = std::make_pair(ok, json::parse(body));
                 })});
    EXPECT_TRUE(host.pump_until([&] { return answer->has_value(); }));
    return answer->value_or(std::make_pair(false, json("no answer")));
  };
  const auto got = call("edit_reference_get", {{"projectId", "p1"}, {"refId", "r9"}});
  ASSERT_TRUE(got.first);
  EXPECT_EQ(got.second["reading"]["layout"]["type"], "split");
  ASSERT_TRUE(call("edit_reference_delete", {{"projectId", "p1"}, {"refId", "r9"}}).first);
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/desktop/v1/espace/projets/p1/references/r9",
                                                 "DELETE /api/desktop/v1/espace/projets/p1/references/r9"}));
  fake.clear_requests();
  EXPECT_EQ(call("edit_reference_get", {{"projectId", "p1"}, {"refId", std::string(101, 'r')}}).second,
            "invalid_request");
  EXPECT_EQ(call("edit_reference_delete", {{"projectId", "p/1"}, {"refId", "r"}}).second, "invalid_request");
  EXPECT_TRUE(fake.requests().empty());
  const auto uploaded =
      call("edit_reference_upload", {{"projectId", "p1"}, {"contentType", "image/webp"}, {"data", "Zm9v"}});
  EXPECT_EQ(uploaded, std::make_pair(true, json({{"id", "ref-1"}, {"status", "analyzing"}})));

  // Without a session both commands fail with server_error; this comes last because the calls
  // above need the session.
  session_store()->sign_out();
  EXPECT_EQ(call("edit_reference_get", {{"projectId", "p1"}, {"refId", "r9"}}).second, "server_error");
  EXPECT_EQ(
      call("edit_reference_upload", {{"projectId", "p1"}, {"contentType", "image/png"}, {"data", "Zm9v"}})
          .second,
      "server_error");
}

}  // namespace
}  // namespace trovalex
