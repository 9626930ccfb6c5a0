/*
 * Sends page calls through a Dispatcher built on a small table of test commands and checks what
 * comes back to the page. A call passes the name lookup, the argument checks and, where needed,
 * the state check before its body runs. Synchronous commands answer inside handle(); asynchronous
 * ones run on the pool and their answer arrives when the host's main loop is pumped, so tests must
 * pump before they look. Bodies leave traces in labels_set and async_runs, which show whether a
 * refused call ran anything. The last two tests cover the table and the reply object alone.
 */
#include "app/dispatcher.hpp"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "support/fake_host.hpp"

namespace trovalex {
namespace {

using testing::FakeHost;

struct CallAnswer {
  // Tells a delivered answer from the empty one that call() returns after a timeout.
  bool done = false;
  bool ok = false;
  std::string body;
};

// A call whose answers are counted.
struct RecordedCall {
  // Shared with the reply function, so an answer that comes after this object is gone still has a
  // list to go to.
  std::shared_ptr<std::vector<CallAnswer>> answers = std::make_shared<std::vector<CallAnswer>>();
  PageCall make(std::string command, std::string args) {
    // Copies the pointer so that the lambda does not capture this.
    auto sink = answers;
    return PageCall{std::move(command), std::move(args),
                    std::make_shared<Replier>([sink](bool ok, std::string body) {
                      sink->push_back(CallAnswer{true, ok, std::move(body)});
                    })};
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<CommandSpec> specs;
    specs.push_back({"tray_labels",
                     CommandKind::Sync,
                     {{"open", convert::text}, {"quit", convert::text}},
                     StateAccess::none,
                     [this](CommandContext& ctx) -> Result<json> {
                       // Joins both labels, so one check covers the two arguments and whether the
                       // body ran.
                       labels_set = ctx.args.text("open") + "/" + ctx.args.text("quit");
                       return json(nullptr);
                     }});
    specs.push_back({"library_keep_clip",
                     CommandKind::Sync,
                     {{"id", convert::text}, {"index", convert::usize}},
                     StateAccess::none,
                     [](CommandContext& ctx) -> Result<json> {
                       return json{{"index", ctx.args.index("index")}};
                     }});
    // This command returns an error and the next one throws; the page must see the same kind of
    // rejection from both.
    specs.push_back(
        {"failing_sync", CommandKind::Sync, {}, StateAccess::none, [](CommandContext&) -> Result<json> {
           return make_error("busy");
         }});
    specs.push_back(
        {"throwing_sync", CommandKind::Sync, {}, StateAccess::none, [](CommandContext&) -> Result<json> {
           throw std::runtime_error("disque plein");
         }});
    specs.push_back(
        {"bad_text", CommandKind::Sync, {}, StateAccess::none, [](CommandContext&) -> Result<json> {
           // The byte \xff is no valid UTF-8. The json value holds it without complaint and fails
           // later, when it is turned into text, so the error comes after the body has succeeded.
           return json(std::string("\xff"));
         }});
    specs.push_back(
        {"with_state", CommandKind::Sync, {}, StateAccess::needed, [](CommandContext& ctx) -> Result<json> {
           // Reads the state without a check of its own: a command marked needed relies on the
           // dispatcher to refuse the call while no state is managed.
           return json(ctx.state->paths.node.string());
         }});
    specs.push_back({"optional_arg",
                     CommandKind::Sync,
                     {{"cursor", convert::u64, ArgPresence::optional}},
                     StateAccess::none,
                     [](CommandContext& ctx) -> Result<json> { return ctx.args.get("cursor"); }});
    specs.push_back({"slow_async",
                     CommandKind::Async,
                     {{"ms", convert::u64}},
                     StateAccess::none,
                     [this](CommandContext& ctx) -> Result<json> {
                       // The increment is atomic and its result is kept, so two bodies running at
                       // once answer with different numbers.
                       const int n = ++async_runs;
                       std::this_thread::sleep_for(std::chrono::milliseconds(ctx.args.u64("ms")));
                       return json(n);
                     }});
    // Long work that ends only when the test opens the gate.
    specs.push_back(
        {"gated_async", CommandKind::Async, {}, StateAccess::none, [this](CommandContext&) -> Result<json> {
           // Blocks a pool thread until gate is set; once it is set, this returns at once.
           gate_open.wait();
           return json(nullptr);
         }});
    specs.push_back(
        {"renderer_alive", CommandKind::Async, {}, StateAccess::none, [](CommandContext&) -> Result<json> {
           return json(nullptr);
         }});
    auto table = CommandTable::build(std::move(specs));
    // Stops the set-up here, since value() below needs a table that was built.
    ASSERT_TRUE(table) << table.message();
    dispatcher = std::make_unique<Dispatcher>(std::move(table).value(), host, pool);
  }

  // Calls a command and runs the main loop until it is answered.
  CallAnswer call(const std::string& command, const std::string& args = "{}") {
    RecordedCall recorded;
    dispatcher->handle(recorded.make(command, args));
    // Works for both kinds of command: a synchronous one has already answered, so the condition
    // holds from the start.
    EXPECT_TRUE(host.pump_until([&] { return !recorded.answers->empty(); }));
    EXPECT_EQ(recorded.answers->size(), 1u);
    // After a timeout the list is empty and front() would be undefined, so an empty answer is
    // returned and the test fails on its checks.
    return recorded.answers->empty() ? CallAnswer{} : recorded.answers->front();
  }

  FakeHost host;
  BlockingPool pool;
  std::unique_ptr<Dispatcher> dispatcher;
  std::string labels_set;
  std::atomic<int> async_runs{0};
  std::promise<void> gate;
  // get_future() may be called once per promise; share() makes a future on which several bodies
  // can wait.
  std::shared_future<void> gate_open = gate.get_future().share();
};

TEST_F(DispatcherTest, NameMustMatchExactly) {
  for (const char* name : {"Tray_labels", "TRAY_LABELS", "tray-labels", "tray_labels ", "tray", ""}) {
    // The arguments are valid for tray_labels, so the name is the one reason to refuse. The names
    // vary case, hyphen, a trailing space, a prefix and the empty text.
    const CallAnswer a = call(name, R"({"open":"o","quit":"q"})");
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(json::parse(a.body), "Command " + std::string(name) + " not found");
  }
  EXPECT_TRUE(labels_set.empty());
  // The same arguments with the exact name do run the body, which shows that the refusals above
  // were not caused by the arguments.
  EXPECT_TRUE(call("tray_labels", R"({"open":"o","quit":"q"})").ok);
  EXPECT_EQ(labels_set, "o/q");
}

TEST_F(DispatcherTest, ArgumentErrors) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  } cases[] = {
      {"tray_labels", R"({"open":"o"})",
       "invalid args `quit` for command `tray_labels`: command tray_labels missing required key quit"},
      {"tray_labels", R"({"open":"o","quit":null})",
       "invalid args `quit` for command `tray_labels`: invalid type: null, expected a string"},
      {"tray_labels", R"({"open":1,"quit":"q"})",
       "invalid args `open` for command `tray_labels`: invalid type: integer `1`, expected a string"},
      {"tray_labels", R"([])",
       "invalid args `open` for command `tray_labels`: command tray_labels missing required key open"},
      {"library_keep_clip", R"({"id":"p","index":-1})",
       "invalid args `index` for command `library_keep_clip`: invalid value: integer `-1`, expected usize"},
      {"library_keep_clip", R"({"id":"p","index":"2"})",
       "invalid args `index` for command `library_keep_clip`: invalid type: string \"2\", expected usize"},
      {"slow_async", R"({"ms":true})",
       "invalid args `ms` for command `slow_async`: invalid type: boolean `true`, expected u64"},
      // Half of a UTF-16 pair alone, as the page's JSON.stringify writes it: no text can hold it. The
      // argument it is in is named, wherever it stands in the value, and so is a member the command does
      // not take, or one whose key holds it.
      {"tray_labels", R"({"open":"o","quit":"a\ud83d"})",
       "invalid args `quit` for command `tray_labels`: invalid unicode code point: lone surrogate `\\ud83d`"},
      {"tray_labels", R"({"open":"\udc00b","quit":"q"})",
       "invalid args `open` for command `tray_labels`: invalid unicode code point: lone surrogate `\\udc00`"},
      {"tray_labels", R"({"open":"\\ud83d","quit":"\ud83d\u0041"})",
       "invalid args `quit` for command `tray_labels`: invalid unicode code point: lone surrogate `\\ud83d`"},
      {"tray_labels", R"({"open":"o","quit":"q","extra":{"a":["\ud83d\ude00","\udbff"]}})",
       "invalid args `extra` for command `tray_labels`: invalid unicode code point: lone surrogate "
       "`\\udbff`"},
      {"tray_labels", R"({"open":"o","\ud800":"q"})",
       "invalid args `\\ud800` for command `tray_labels`: invalid unicode code point: lone surrogate "
       "`\\ud800`"},
      {"slow_async", R"({"ms":["\ud83d"]})",
       "invalid args `ms` for command `slow_async`: invalid unicode code point: lone surrogate `\\ud83d`"},
  };
  for (const auto& c : cases) {
    const CallAnswer a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(json::parse(a.body), c.error);
  }
  EXPECT_TRUE(labels_set.empty());  // no body ran
  EXPECT_EQ(async_runs.load(), 0);
}

TEST_F(DispatcherTest, OptionalArgumentsReadAbsentAndNullAsNull) {
  EXPECT_EQ(call("optional_arg", "{}").body, "null");
  EXPECT_EQ(call("optional_arg", R"({"cursor":null})").body, "null");
  EXPECT_EQ(call("optional_arg", R"({"cursor":12})").body, "12");
}

TEST_F(DispatcherTest, FailingBodiesRejectAndTheNextCallIsServed) {
  CallAnswer a = call("failing_sync");
  EXPECT_FALSE(a.ok);
  // Errors reach the page as JSON text, hence the quotes inside the expected string.
  EXPECT_EQ(a.body, "\"busy\"");
  a = call("throwing_sync");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "\"disque plein\"");
  a = call("bad_text");  // a value that cannot be encoded
  EXPECT_FALSE(a.ok);
  // Looks for a part of the message, as the rest of its wording comes from the JSON library.
  EXPECT_NE(json::parse(a.body).get<std::string>().find("invalid UTF-8"), std::string::npos);
  EXPECT_TRUE(call("library_keep_clip", R"({"id":"p","index":3})").ok);
}

TEST_F(DispatcherTest, StateMustBeManaged) {
  CallAnswer a = call("with_state");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(
      json::parse(a.body),
      "state not managed for field `state` on command `with_state`. The state must be registered before "
      "this command is used");
  dispatcher->manage_state(std::make_shared<AppState>(RuntimePaths{"/rt/bin/node", "/rt/p.mjs", "/d"}));
  // A second registration is ignored, so the node path answered below is still "/rt/bin/node".
  dispatcher->manage_state(std::make_shared<AppState>(RuntimePaths{"other", "x", "y"}));  // kept: the first
  a = call("with_state");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "\"/rt/bin/node\"");
}

TEST_F(DispatcherTest, AsyncCommandCalledTwiceRunsTwiceWithOwnReplies) {
  RecordedCall first, second;
  dispatcher->handle(first.make("slow_async", R"({"ms":50})"));
  dispatcher->handle(second.make("slow_async", R"({"ms":50})"));
  EXPECT_TRUE(first.answers->empty());  // answered later, on the main loop
  ASSERT_TRUE(host.pump_until([&] { return first.answers->size() == 1 && second.answers->size() == 1; }));
  // Either call may finish first, so the answers are compared as a set. Had one body served both
  // calls, the set would hold a single number.
  std::set<std::string> bodies{first.answers->front().body, second.answers->front().body};
  EXPECT_EQ(bodies, (std::set<std::string>{"1", "2"}));
  EXPECT_EQ(async_runs.load(), 2);
}

TEST_F(DispatcherTest, AsyncArgumentsAreReadOffTheCallingThread) {
  // Unreadable arguments show where they are read: a synchronous command refuses them inside the call, an
  // asynchronous one from the pool, answered through the main loop like its body would be.
  RecordedCall sync_call, async_call;
  dispatcher->handle(sync_call.make("tray_labels", R"({"x":)"));
  // No pumping before this check: the answer must be there when handle() returns.
  ASSERT_EQ(sync_call.answers->size(), 1u);
  EXPECT_FALSE(sync_call.answers->front().ok);
  dispatcher->handle(async_call.make("slow_async", R"({"x":)"));
  EXPECT_TRUE(async_call.answers->empty());
  ASSERT_TRUE(host.pump_until([&] { return !async_call.answers->empty(); }));
  EXPECT_FALSE(async_call.answers->front().ok);
  // Where the arguments are read changes the moment of the answer but not its text.
  EXPECT_EQ(async_call.answers->front().body, sync_call.answers->front().body);
  EXPECT_EQ(async_runs.load(), 0);
}

TEST_F(DispatcherTest, HeartbeatDoesNotQueueBehindLongWork) {
  // The long commands hold their threads until the gate opens: a beat queued behind them would never be
  // answered while it is closed.
  RecordedCall longs[4];
  for (auto& c : longs)
    dispatcher->handle(c.make("gated_async", "{}"));
  RecordedCall beat;
  dispatcher->handle(beat.make("renderer_alive", "{}"));
  // Kept in a variable and checked after the gate is opened. A fatal check here would leave the
  // test with four bodies still waiting for the gate.
  const bool beat_answered = host.pump_until([&] { return !beat.answers->empty(); });
  // All four are still held, so the beat was answered while they occupied their threads.
  for (auto& c : longs)
    EXPECT_TRUE(c.answers->empty());
  gate.set_value();
  EXPECT_TRUE(beat_answered);
  // The bodies reach gate_open through the fixture, so they must have ended before its members are
  // destroyed.
  EXPECT_TRUE(host.pump_until([&] {
    for (auto& c : longs)
      if (c.answers->empty()) return false;
    return true;
  }));
}

TEST(CommandTable, RefusesRepeatedNames) {
  auto body = [](CommandContext&) -> Result<json> { return json(nullptr); };
  // The two differ in kind, which does not help: a name may appear once in the whole table.
  std::vector<CommandSpec> specs{{"app_info", CommandKind::Sync, {}, StateAccess::none, body},
                                 {"app_info", CommandKind::Async, {}, StateAccess::none, body}};
  auto table = CommandTable::build(std::move(specs));
  ASSERT_FALSE(table);
  EXPECT_EQ(table.message(), "command app_info is defined twice");
}

TEST(Replier, AnswersOnce) {
  int deliveries = 0;
  Replier replier([&](bool, std::string) { ++deliveries; });
  replier.resolve_text("1");
  // The first answer wins, so a rejection after a result is dropped without a second delivery.
  replier.reject("late");
  EXPECT_EQ(deliveries, 1);
}

}  // namespace
}  // namespace trovalex
