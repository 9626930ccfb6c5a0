// A service answer just under the answer cap goes through the command channel while the window keeps
// answering the page's synchronous calls, and reaches the page whole.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <time.h>

#include "app/app_commands.hpp"
#include "app/waiting_answers.hpp"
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

// The processor time the calling thread has used: what its own work took, however busy the machine.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The most processor time the window's thread may spend between two answers to the page while the large
// answer is on its way: reading, parsing or encoding 30 MiB there takes seconds of it.
constexpr std::chrono::milliseconds kLongestBusy{100};

TEST_F(LargeAnswer, TheWindowKeepsAnsweringWhileItIsOnItsWayAndThePageGetsItWhole) {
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

  // The page's call, answered through a channel that frames answers as the window's channel does. This
  // thread is the window's: it runs the host's tasks.
  std::optional<std::string> page_text;
  dispatcher->handle(
      PageCall{"workspace_get", R"({"locale":"fr","projectId":"p-0"})",
               std::make_shared<Replier>(
                   [](bool ok, std::string body, const std::string& code) {
                     return page_reply_text(ok, std::move(body), code);
                   },
                   [&](bool, std::string text, std::string) { page_text = std::move(text); })});

  // The request is at the service: the page's synchronous calls are answered meanwhile.
  ASSERT_TRUE(host.pump_until([&] { return !fake.requests().empty(); }));
  Answer info = call("app_info");
  ASSERT_TRUE(info.ok) << info.value;
  EXPECT_EQ(info.value["dataDir"], "/data/com.trovalex.desktop");
  EXPECT_FALSE(page_text);

  // The answer comes. While it is read, parsed, made into the page's text and handed over, the page asks
  // app_info again and again, and the window's thread answers each without working long in between.
  let_go_once();
  int answered_before = 0;
  std::chrono::nanoseconds longest_busy{0};
  auto busy_since = thread_cpu_time();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!page_text && std::chrono::steady_clock::now() < limit) {
    info = call("app_info");
    ASSERT_TRUE(info.ok) << info.value;
    if (!page_text) ++answered_before;
    host.pump_until([&] { return page_text.has_value(); }, std::chrono::milliseconds(50));
    const auto busy_now = thread_cpu_time();
    longest_busy = std::max(longest_busy, busy_now - busy_since);
    busy_since = busy_now;
  }
  ASSERT_TRUE(page_text) << "no answer";
  EXPECT_GT(answered_before, 0);
  EXPECT_LT(longest_busy, kLongestBusy)
      << "the window's thread worked "
      << std::chrono::duration_cast<std::chrono::milliseconds>(longest_busy).count()
      << " ms on the answer without answering the page";

  // The bytes the page parses: the service's data as it sent it.
  ASSERT_EQ(page_text->size(), view.size() + 20);
  EXPECT_TRUE(*page_text == R"({"ok":true,"value":)" + view + "}") << page_text->substr(0, 200);
}

// The service answers, and its answer breaks off before the length it announced (the connection closed
// cleanly, or dropped): the service was reached and failed, which the page tells as the service failing,
// not as a service out of reach.
TEST_F(LargeAnswer, CutOffBeforeItsLengthIsTheServiceFailing) {
  const std::string served = R"({"data":)" + workspace_view_text(4u << 20) + "}";
  ScriptedReply closed{200, served};
  closed.cut_after = served.size() / 3;
  ScriptedReply dropped{200, served};
  dropped.cut_body = true;
  for (const auto& [name, reply] : {std::pair{"closed", closed}, std::pair{"dropped", dropped}}) {
    fake.queue({reply});
    const Answer answer = call("workspace_get", {{"locale", "fr"}, {"projectId", "p-0"}});
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.code, "failing") << name << ": " << answer.value;
    EXPECT_EQ(answer.value, "réponse illisible du serveur") << name;
  }
}

// A large answer waits for the page that made the call, which fetches it once by its name. Fetched again,
// asked under a name never given, or come for a call of a page that has loaded since, there is no answer,
// and what an earlier load left is given back.
TEST(LargeAnswerWaiting, IsGivenOnceToThePageThatAskedForIt) {
  WaitingAnswers waiting;
  waiting.page_loaded();
  const std::string answer = R"({"ok":true,"value":")" + std::string(2 << 20, 'x') + R"("})";
  const auto name = waiting.keep(waiting.load(), answer);
  ASSERT_TRUE(name);
  EXPECT_FALSE(waiting.take("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(waiting.take(*name), answer);
  EXPECT_FALSE(waiting.take(*name));

  // Six answers of the page's calls: the page loads again before it fetches them, and the answers of its
  // calls still on their way come after that.
  const std::uint64_t earlier = waiting.load();
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i)
    names.push_back(waiting.keep(earlier, answer).value());
  waiting.page_loaded();
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(waiting.keep(earlier, answer));
  for (const auto& n : names)
    EXPECT_FALSE(waiting.take(n));
  EXPECT_EQ(waiting.bytes(), 0u) << "answers no page can fetch are held";

  // The page of the new load gets its own.
  const auto fresh = waiting.keep(waiting.load(), answer);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(waiting.take(*fresh), answer);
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
