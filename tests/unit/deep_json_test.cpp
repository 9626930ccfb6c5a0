// JSON nested deeper than the reader's limit, wherever the program reads it: a page's call, the stored
// files and a service answer. Up to the limit it is read as any other; past it, it is refused with the
// reader's usual failure and the program goes on.
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "app/window_state.hpp"
#include "clips/edit_commands.hpp"
#include "clips/library.hpp"
#include "clips/library_commands.hpp"
#include "core/app_state.hpp"
#include "core/atomic_file.hpp"
#include "core/json_read.hpp"
#include "core/service_config.hpp"
#include "program/startup.hpp"
#include "session/session_refresh.hpp"
#include "session/session_store.hpp"
#include "support/fake_host.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeHost;
using testing::FakeService;
using testing::TempDir;

// `levels` arrays one inside the other around a number: "[[[7]]]" for 3, "7" for 0. Written as text,
// since building such a value would already be what is under test.
std::string arrays(std::size_t levels) {
  return std::string(levels, '[') + "7" + std::string(levels, ']');
}

// How deep a JSON text nests, counted on its brackets (strings here hold none).
std::size_t depth_of(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  for (char c : text) {
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

struct DeepAnswer {
  bool ok = false;
  std::string body;  // JSON text of the value or of the error
  json value() const { return json::parse(body); }
};

class DeepJsonTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    set_service_config(ServiceConfig{fake.base_url(), fake.ca_file()});
    set_session_store(SessionStore(dir / "Trovalex"));
  }
  void TearDown() override {
    set_session_store(std::nullopt);
    set_service_config(service_config_from_build());
  }

  std::size_t depth() const { return GetParam(); }
  bool accepted() const { return depth() <= kMaxJsonDepth; }

  // Calls a command of the program through the dispatcher, as the page does, and runs the main loop
  // until it is answered.
  DeepAnswer call(const std::string& name, const std::string& args_text) {
    std::vector<CommandSpec> specs = edit_command_specs();
    for (auto* more : {&library_command_specs, &session_command_specs}) {
      for (auto& spec : more())
        specs.push_back(std::move(spec));
    }
    BlockingPool pool;
    Dispatcher dispatcher(std::move(CommandTable::build(std::move(specs))).value(), host, pool);
    dispatcher.manage_state(state);
    std::optional<DeepAnswer> answer;
    dispatcher.handle(PageCall{name, args_text, std::make_shared<Replier>([&](bool ok, std::string body) {
                                 answer = DeepAnswer{ok, std::move(body)};
                               })});
    EXPECT_TRUE(host.pump_until([&] { return answer.has_value(); }));
    return answer.value_or(DeepAnswer{});
  }
  DeepAnswer edit_state() { return call("clip_edit_state", R"({"projectId":"p1","clipIndex":1})"); }

  fs::path media() const { return data / "projects" / "p1" / "media"; }

  TempDir dir;
  fs::path data = dir / "data";
  FakeService fake{dir / "certs"};
  FakeHost host;
  std::shared_ptr<AppState> state = std::make_shared<AppState>(RuntimePaths{"node", "p.mjs", data});
};

TEST_P(DeepJsonTest, Reader) {
  const std::string text = arrays(depth());
  auto plain = parse_json(text);
  auto noting = parse_json_noting_repeats(text);
  EXPECT_EQ(plain.ok(), accepted());
  EXPECT_EQ(noting.ok(), accepted());
  if (accepted()) {
    EXPECT_EQ(depth_of(plain->dump()), depth());
    EXPECT_EQ(*plain, noting->value);
  } else {
    const std::string error = "recursion limit exceeded: JSON nested too deeply";
    EXPECT_EQ(plain.message(), error);
    EXPECT_EQ(noting.message(), error);
  }
  // A repeated key under every level keeps its pointer.
  const std::size_t arrays_inside = std::min(depth(), kMaxJsonDepth) - 1;
  std::string repeated =
      std::string(arrays_inside, '[') + R"({"k":1,"k":2})" + std::string(arrays_inside, ']');
  auto parsed = parse_json_noting_repeats(repeated);
  ASSERT_TRUE(parsed) << parsed.message();
  std::string pointer;
  for (std::size_t i = 0; i < arrays_inside; ++i)
    pointer += "/0";
  EXPECT_EQ(parsed->repeated_members, std::set<std::string>{pointer + "/k"});
}

TEST_P(DeepJsonTest, CommandArgumentAndTheDraftItBecomes) {
  fs::create_directories(media());
  ASSERT_TRUE(write_file_atomic(media() / "clip-01.json", R"({"index":1})"));
  // The draft argument nests `depth` levels; the call's arguments object is one more.
  const std::string draft = R"({"d":)" + arrays(depth() - 1) + "}";
  const DeepAnswer saved =
      call("clip_draft_save", R"({"projectId":"p1","clipIndex":1,"draft":)" + draft + "}");
  EXPECT_EQ(saved.ok, accepted()) << saved.body.substr(0, 200);
  if (accepted()) {
    EXPECT_EQ(read_file(media() / "clip-01.draft.json").value(), draft);
    const DeepAnswer state_answer = edit_state();
    ASSERT_TRUE(state_answer.ok);
    EXPECT_EQ(state_answer.value()["draft"].dump(), draft);
  } else {
    EXPECT_EQ(saved.value(), "recursion limit exceeded: JSON nested too deeply");
    EXPECT_FALSE(fs::exists(media() / "clip-01.draft.json"));
  }
  // The program goes on: the next call is answered.
  const DeepAnswer next = call("clip_draft_save", R"({"projectId":"p1","clipIndex":1,"draft":{"a":1}})");
  EXPECT_TRUE(next.ok) << next.body;
}

TEST_P(DeepJsonTest, ClipDescriptionAndDraftFiles) {
  fs::create_directories(media());
  const std::string deep = R"({"d":)" + arrays(depth() - 1) + "}";

  // A deep draft beside a plain description: past the limit, the clip opens without its draft.
  ASSERT_TRUE(write_file_atomic(media() / "clip-01.json", R"({"index":1})"));
  ASSERT_TRUE(write_file_atomic(media() / "clip-01.draft.json", deep));
  DeepAnswer answer = edit_state();
  ASSERT_TRUE(answer.ok) << answer.body.substr(0, 200);
  EXPECT_EQ(answer.value()["clip"], json({{"index", 1}}));
  EXPECT_EQ(answer.value()["draft"].dump(), accepted() ? deep : "null");

  // A deep description: past the limit, the clip cannot be edited, as with any unreadable description.
  ASSERT_TRUE(write_file_atomic(media() / "clip-01.json", deep));
  ASSERT_TRUE(write_file_atomic(media() / "clip-01.draft.json", R"({"a":1})"));
  answer = edit_state();
  EXPECT_EQ(answer.ok, accepted());
  if (accepted()) {
    EXPECT_EQ(answer.value()["clip"].dump(), deep);
    EXPECT_EQ(answer.value()["draft"], json({{"a", 1}}));
  } else {
    EXPECT_EQ(answer.value(), "edit_unavailable");
  }
}

TEST_P(DeepJsonTest, LibraryFile) {
  // {"projects":[{"id":"p1",...,"deep":[[...]]}]}: three levels, then arrays.
  const std::string project = R"({"id":"p1","status":"rendering","updatedAt":"2026-01-01","deep":)";
  fs::create_directories(data);
  ASSERT_TRUE(write_file_atomic(
      data / "library.json", R"({"schemaVersion":1,"projects":[)" + project + arrays(depth() - 3) + "}]}"));

  // Start-up reads it to settle interrupted jobs, and goes on whatever it holds.
  ASSERT_NE(setup_app_state(data, std::nullopt), nullptr);

  const DeepAnswer list = call("library_list", "{}");
  ASSERT_TRUE(list.ok);
  if (accepted()) {
    ASSERT_EQ(list.value().size(), 1u);
    EXPECT_EQ(list.value()[0]["status"], "cancelled");
    EXPECT_EQ(depth_of(list.value()[0]["deep"].dump()), depth() - 3);
  } else {
    // An entry nested past what any reader takes is left out and kept as it was; the library stays usable.
    const std::string before = testing::read_file(data / "library.json");
    EXPECT_EQ(list.value(), json::array());
    const DeepAnswer keep = call("library_keep_clip", R"({"id":"p1","index":1})");
    EXPECT_FALSE(keep.ok);
    EXPECT_EQ(keep.value(), "clip introuvable");
    EXPECT_EQ(testing::read_file(data / "library.json"), before);
  }
}

TEST_P(DeepJsonTest, ProfileFile) {
  ASSERT_TRUE(session_store()->save_session_token("tok"));
  const std::string profile = R"({"deep":)" + arrays(depth() - 1) + R"(,"name":"Ana"})";
  ASSERT_TRUE(session_store()->save_profile(profile));
  const DeepAnswer answer = call("session_state", "{}");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value()["connected"], true);
  // Past the limit the profile reads as absent, as any unreadable profile.
  EXPECT_EQ(answer.value()["profile"].dump(), accepted() ? profile : "null");
}

TEST_P(DeepJsonTest, SessionAnswer) {
  ASSERT_TRUE(session_store()->save_session_token("tok"));
  ASSERT_TRUE(session_store()->save_profile(R"({"name":"Ana"})"));
  state->online = true;
  // {"data":{"token":..,"profile":{"deep":[[...]],"name":"Bo"}}}: three levels, then arrays.
  const std::string profile = R"({"deep":)" + arrays(depth() - 3) + R"(,"name":"Bo"})";
  fake.queue({{200, R"({"data":{"token":"fresh","profile":)" + profile + "}}"}});
  const DeepAnswer answer = call("session_refresh", "{}");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value()["connected"], true);
  ASSERT_EQ(fake.requests().size(), 1u);
  if (accepted()) {
    EXPECT_EQ(answer.value()["online"], true);
    EXPECT_EQ(session_store()->read_session_token(), "fresh");
    EXPECT_EQ(session_store()->read_profile(), profile);
  } else {
    // An answer that cannot be read: the stored session stays, offline, as for any unreadable answer.
    EXPECT_EQ(answer.value()["online"], false);
    EXPECT_EQ(session_store()->read_session_token(), "tok");
    EXPECT_EQ(answer.value()["profile"], json({{"name", "Ana"}}));
  }
}

TEST_P(DeepJsonTest, WindowStateFile) {
  const std::string entry = R"({"main":{"width":900,"height":700,"deep":)" + arrays(depth() - 2) + "}}";
  ASSERT_TRUE(write_file_atomic(dir / ".window-state.json", entry));
  const auto loaded = load_window_state(dir / ".window-state.json", "main", 400, 300);
  EXPECT_EQ(loaded.has_value(), accepted());
  if (loaded) {
    EXPECT_EQ(loaded->width, 900);
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, DeepJsonTest, ::testing::Values(10, 300, 301, 20000, 100000),
                         [](const ::testing::TestParamInfo<std::size_t>& row) {
                           return "depth_" + std::to_string(row.param);
                         });

}  // namespace
}  // namespace trovalex
