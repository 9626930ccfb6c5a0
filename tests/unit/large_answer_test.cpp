// A service answer just under the answer cap goes through the command channel without holding the main
// thread: it is read, parsed and made into the very text the page receives on the blocking pool, while the
// main thread goes on answering the page's synchronous calls and is handed only that finished text.
#include <atomic>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_commands.hpp"
#include "core/app_state.hpp"
#include "core/reply.hpp"
#include "session/http_client.hpp"
#include "support/service_fixtures.hpp"
#include "workspace/workspace_commands.hpp"

namespace trovalex {
namespace {

using testing::Answer;
using testing::PageCalls;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::SignedIn;

// A workspace view of about `bytes`, as the service sends it and as the page receives it: compact, members
// in byte order, names in several scripts with the characters JSON escapes.
std::string workspace_view_text(std::size_t bytes) {
  const char* const names[] = {
      R"(Projet d'été à Montréal)", "旅行ビデオ 2026", R"(Clips \"best of\" 🎬)",
      R"(Über\\Straße\n«Été»)",     "Нові ролики",     "مقاطع قصيرة",
  };
  std::string projects;
  projects.reserve(bytes + 512);
  for (std::size_t i = 0; projects.size() < bytes; ++i) {
    if (i > 0) projects += ',';
    const std::string id = "p-" + std::to_string(i);
    projects += R"({"color":"#A0B1C2","id":")" + id + R"(","logoUrl":"https://cdn.example.com/logos/)" + id +
                R"(.png","name":")" + std::string(names[i % std::size(names)]) + " " + std::to_string(i) +
                R"(","videos":)" + std::to_string(i % 50) + "}";
  }
  return R"({"brand":"Trovalex","currentId":"p-0","dorvane":false,)"
         R"("gauge":{"button":"Vos crédits","label":"1 234 crédits","ratio":62.5},"projects":[)" +
         projects +
         R"(],"references":true,"wallet":{"topUpUrl":"https://pay.example/billing?from=desktop"}})";
}

class LargeAnswer : public PageCalls<SignedIn> {
 protected:
  void SetUp() override {
    PageCalls::SetUp();
    auto specs = workspace_command_specs();
    for (auto& spec : app_command_specs([](const RuntimePaths&) { return true; }))
      specs.push_back(std::move(spec));
    serve(std::move(specs));
    dispatcher->manage_state(
        std::make_shared<AppState>(RuntimePaths{"node", "p", "/data/com.trovalex.desktop"}));
  }
};

TEST_F(LargeAnswer, IsMadeIntoThePagesTextOffTheMainThreadWhileSyncCallsAreAnswered) {
  const std::string view = workspace_view_text(30u << 20);
  const std::string served = R"({"data":)" + view + "}";
  ASSERT_LT(served.size(), kServiceAnswerBytes);

  // The service holds its answer until the test lets it go.
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> let_go{false};
  const auto let_go_once = [&] {
    if (!let_go.exchange(true)) release.set_value();
  };
  const std::shared_ptr<void> on_exit(nullptr, [&](void*) { let_go_once(); });
  fake.set_handler([&](const RecordedRequest&) {
    released.wait_for(std::chrono::minutes(2));
    return ScriptedReply{200, served};
  });

  // The page's call, answered through a channel that frames answers as the window's channel does.
  const auto main_thread = std::this_thread::get_id();
  std::atomic<bool> framed_on_main{false};
  std::optional<std::string> page_text;
  std::thread::id delivered_on;
  dispatcher->handle(PageCall{"workspace_get", R"({"locale":"fr","projectId":"p-0"})",
                              std::make_shared<Replier>(
                                  [&](bool ok, std::string body, const std::string& code) {
                                    if (std::this_thread::get_id() == main_thread) framed_on_main = true;
                                    return page_reply_text(ok, std::move(body), code);
                                  },
                                  [&](bool, std::string text, std::string) {
                                    delivered_on = std::this_thread::get_id();
                                    page_text = std::move(text);
                                  })});

  // The request is at the service: the page's synchronous calls are answered meanwhile.
  ASSERT_TRUE(host.pump_until([&] { return !fake.requests().empty(); }));
  Answer info = call("app_info");
  ASSERT_TRUE(info.ok) << info.value;
  EXPECT_EQ(info.value["dataDir"], "/data/com.trovalex.desktop");
  EXPECT_FALSE(page_text);

  // The answer comes: it is read and parsed while app_info is asked again and again, each time answered
  // before the large answer reaches the main thread.
  let_go_once();
  int answered_before = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!page_text && std::chrono::steady_clock::now() < limit) {
    info = call("app_info");
    ASSERT_TRUE(info.ok) << info.value;
    if (!page_text) ++answered_before;
    host.pump_until([&] { return page_text.has_value(); }, std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(page_text) << "no answer";
  EXPECT_GT(answered_before, 0);

  // The main thread was handed the finished text, made on the pool: the bytes the page parses, the
  // service's data as it sent it.
  EXPECT_EQ(delivered_on, main_thread);
  EXPECT_FALSE(framed_on_main) << "the answer was made into the page's text on the main thread";
  ASSERT_EQ(page_text->size(), view.size() + 20);
  EXPECT_TRUE(*page_text == R"({"ok":true,"value":)" + view + "}") << page_text->substr(0, 200);
}

TEST(PageReplyText, FramesValuesErrorsAndCodes) {
  EXPECT_EQ(page_reply_text(true, R"({"a":[1,"é"]})", ""), R"({"ok":true,"value":{"a":[1,"é"]}})");
  EXPECT_EQ(page_reply_text(true, "null", "ignored"), R"({"ok":true,"value":null})");
  EXPECT_EQ(page_reply_text(false, R"("pas de réseau")", ""), R"({"ok":false,"error":"pas de réseau"})");
  EXPECT_EQ(page_reply_text(false, R"("trop \"lent\"")", "too_slow"),
            R"({"ok":false,"error":"trop \"lent\"","code":"too_slow"})");
}

}  // namespace
}  // namespace trovalex
