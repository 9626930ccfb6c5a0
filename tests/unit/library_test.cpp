#include "clips/library.hpp"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/atomic_file.hpp"
#include "core/child_process.hpp"
#include "program/command_table.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::TempDir;

json doc(const TempDir& dir) {
  return json::parse(read_file(dir / "library.json").value());
}
void put(const TempDir& dir, const json& document) {
  dir.write("library.json", library_text(document));
}

TEST(Library, WriteRule) {
  EXPECT_EQ(library_text(json{{"schemaVersion", 1}, {"projects", json::array()}, {"a", json::object()}}),
            "{\n  \"a\": {},\n  \"projects\": [],\n  \"schemaVersion\": 1\n}");
}

TEST(Library, ListSortsNewestFirstAndTellsWhatIsTranscribed) {
  TempDir dir;
  EXPECT_EQ(library_list(dir.path()), json::array());
  put(dir, {{"projects",
             {{{"id", "p2"}, {"updatedAt", "2026-03-02T10:00:00.000Z"}},
              {{"id", "undated"}},
              {{"id", "p3"}, {"updatedAt", "2026-03-03T10:00:00.000Z"}},
              {{"id", "same"}, {"updatedAt", "2026-03-02T10:00:00.000Z"}},
              {{"id", "has space"}, {"updatedAt", "2026-01-01"}},
              42}}});
  dir.write("projects/p2/media/transcript.json", std::string(60, 'x'));
  dir.write("projects/p3/media/transcript.json", std::string(61, 'x'));
  dir.write("projects/has space/media/transcript.json", std::string(100, 'x'));
  const json list = library_list(dir.path());
  std::vector<std::string> order;
  for (const auto& e : list)
    order.push_back(e.is_object() ? e["id"].get<std::string>() : e.dump());
  EXPECT_EQ(order, (std::vector<std::string>{"p3", "p2", "same", "has space", "undated", "42"}));
  EXPECT_EQ(list[0]["transcribed"], true);
  EXPECT_EQ(list[1]["transcribed"], false);
  EXPECT_EQ(list[3]["transcribed"], false);
}

TEST(Library, StatusRepair) {
  TempDir dir;
  put(dir, {{"projects",
             {{{"id", "a"},
               {"status", "rendering"},
               {"clips", {{{"index", 1}, {"status", "done"}}, {{"index", 2}, {"status", "rendering"}}}}},
              {{"id", "b"},
               {"status", "done"},
               {"extra", "kept"},
               {"clips",
                {{{"index", 1}, {"status", "rendering"}, {"output", "/x.mp4"}},
                 {{"index", 2}, {"status", "queued"}}}}},
              {{"id", "c"}, {"status", "queued"}}}}});
  EXPECT_EQ(update_library_status(dir.path(), std::string("a"), "failed").value(),
            std::vector<std::string>{"a"});
  EXPECT_EQ(doc(dir)["projects"][0]["clips"][1]["status"], "failed");
  EXPECT_EQ(doc(dir)["projects"][2]["status"], "queued");  // another id: untouched

  EXPECT_EQ(update_library_status(dir.path(), std::nullopt, "cancelled").value(),
            std::vector<std::string>{"c"});
  const json after = doc(dir);
  EXPECT_EQ(after["projects"][1]["clips"][0]["status"], "done");    // had an output
  EXPECT_EQ(after["projects"][1]["clips"][1]["status"], "queued");  // had none
  EXPECT_EQ(after["projects"][1]["extra"], "kept");
  EXPECT_EQ(after["projects"][2]["status"], "cancelled");
  EXPECT_TRUE(
      update_library_status(dir.path(), std::nullopt, "cancelled")->empty());  // a second start: nothing

  dir.write("library.json", "{broken");
  EXPECT_TRUE(update_library_status(dir.path(), std::nullopt, "cancelled")->empty());
  EXPECT_EQ(read_file(dir / "library.json").value(), "{broken");
}

TEST(Library, KeepClip) {
  TempDir dir;
  for (const char* bad : {"", "a/b", "a\\b", "..", ".", "x..y"}) {
    EXPECT_EQ(library_keep_clip(dir.path(), bad, 1).message(), "projet invalide") << bad;
  }
  EXPECT_EQ(library_keep_clip(dir.path(), "p", 1).message(), "bibliothèque illisible");
  put(dir, {{"projects",
             {{{"id", "p"},
               {"clips", {{{"index", 1}, {"status", "rendering"}}, {{"index", 2}, {"status", "done"}}}}}}}});
  const std::string before = read_file(dir / "library.json").value();
  EXPECT_EQ(library_keep_clip(dir.path(), "p", 1).message(), "clip introuvable");
  EXPECT_EQ(library_keep_clip(dir.path(), "p", 9).message(), "clip introuvable");
  EXPECT_EQ(read_file(dir / "library.json").value(), before);
  EXPECT_TRUE(library_keep_clip(dir.path(), "p", 2));
  EXPECT_EQ(doc(dir)["projects"][0]["clips"][1]["kept"], true);
}

TEST(Library, RemoveClipAndProject) {
  TempDir dir;
  const auto clip1 = dir.write("projects/p/media/clip-01.mp4", "1");
  const auto clip2 = dir.write("projects/p/media/clip-02.mp4", "2");
  const auto outside = dir.write("elsewhere/clip.mp4", "x");
  const auto shared_source = dir.write("imports/shared.mp4", "s");
  const auto own_source = dir.write("imports/own.mp4", "o");
  put(dir, {{"projects",
             {{{"id", "p"},
               {"source", {{"path", own_source.string()}}},
               {"clips",
                {{{"index", 1}, {"status", "done"}, {"output", clip1.string()}},
                 {{"index", 2}, {"status", "done"}, {"output", clip2.string()}},
                 {{"index", 3}, {"status", "done"}, {"output", outside.string()}},
                 {{"index", 4},
                  {"status", "done"},
                  {"output", (dir / "projects/p/../../elsewhere/clip.mp4").string()}}}}},
              {{"id", "q"}, {"source", shared_source.string()}, {"clips", json::array()}},
              {{"id", "r"}, {"source", shared_source.string()}}}}});

  ASSERT_TRUE(library_remove_clip(dir.path(), "p", 1));
  EXPECT_FALSE(std::filesystem::exists(clip1));
  ASSERT_TRUE(library_remove_clip(dir.path(), "p", 3));
  ASSERT_TRUE(library_remove_clip(dir.path(), "p", 4));
  EXPECT_TRUE(std::filesystem::exists(outside));  // outside the project: only the entry goes
  EXPECT_EQ(doc(dir)["projects"][0]["clips"].size(), 1u);
  ASSERT_TRUE(library_remove_clip(dir.path(), "nobody", 1));  // unknown id: written back unchanged

  // The last finished clip takes the project with it, and its imported source.
  ASSERT_TRUE(library_remove_clip(dir.path(), "p", 2));
  EXPECT_FALSE(std::filesystem::exists(dir / "projects/p"));
  EXPECT_FALSE(std::filesystem::exists(own_source));
  EXPECT_EQ(doc(dir)["projects"].size(), 2u);

  // A source another project still uses stays.
  ASSERT_TRUE(library_remove(dir.path(), "q"));
  EXPECT_TRUE(std::filesystem::exists(shared_source));
  ASSERT_TRUE(library_remove(dir.path(), "r"));
  EXPECT_FALSE(std::filesystem::exists(shared_source));
  EXPECT_EQ(doc(dir)["projects"], json::array());

  // A missing file starts an empty library; an unreadable one is never replaced.
  TempDir fresh;
  ASSERT_TRUE(library_remove_clip(fresh.path(), "x", 1));
  EXPECT_EQ(read_file(fresh / "library.json").value(), "{\n  \"projects\": [],\n  \"schemaVersion\": 1\n}");
  fresh.write("library.json", "not json");
  EXPECT_EQ(library_remove(fresh.path(), "x").message(), "bibliothèque illisible");
  EXPECT_EQ(read_file(fresh / "library.json").value(), "not json");
  EXPECT_EQ(library_remove(fresh.path(), "..").message(), "projet invalide");
}

// One rule for what a readable library is, the pipeline's too (tests/pipeline/files.test.mjs reads the same
// shapes): an entry that is JSON but cannot be read (a lone surrogate escape, a member nested past the
// depth limit) hides no other entry and is written back as it was; a member given twice is no library at
// all (which of the two lists is the library cannot be told), and is left as it stands.
TEST(Library, AnEntryThatCannotBeReadHidesNoOther) {
  TempDir dir;
  const std::string surrogate = R"({"id":"s","status":"done","title":"moi \ud83d"})";
  const std::string deep =
      R"({"id":"d","status":"done","x":)" + std::string(403, '[') + std::string(403, ']') + "}";
  const std::string good =
      R"({"clips":[{"index":1,"output":"/x/c.mp4","status":"done"}],"id":"ok","status":"done","updatedAt":"2026"})";
  dir.write("library.json",
            R"({"projects":[)" + surrogate + ",\n" + deep + "," + good + R"(],"schemaVersion":1})");
  const json listed = library_list(dir.path());
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], "ok");
  ASSERT_TRUE(library_keep_clip(dir.path(), "ok", 1));
  const std::string written = testing::read_file(dir / "library.json");
  EXPECT_NE(written.find(surrogate), std::string::npos) << written;
  EXPECT_NE(written.find(deep), std::string::npos);
  const json reread = parse_library_text(written).value();
  EXPECT_EQ(reread["projects"][2]["clips"][0]["kept"], true);
  EXPECT_EQ(library_list(dir.path()).size(), 1u);

  const std::string twice =
      R"({"projects":[{"clips":[{"index":1,"status":"done"}],"id":"a","status":"done"}],)"
      R"("projects":[{"clips":[{"index":1,"status":"done"}],"id":"b","status":"done"}]})";
  const std::string nested_member =
      R"({"projects":[],"x":)" + std::string(300, '[') + std::string(300, ']') + "}";
  for (const std::string& broken : {twice, nested_member}) {
    dir.write("library.json", broken);
    EXPECT_EQ(library_list(dir.path()), json::array()) << broken;
    EXPECT_EQ(library_keep_clip(dir.path(), "b", 1).message(), "bibliothèque illisible");
    EXPECT_EQ(library_remove_clip(dir.path(), "b", 1).message(), "bibliothèque illisible");
    EXPECT_EQ(testing::read_file(dir / "library.json"), broken);
  }
}

// Reads one line from a child's output (its "locked" signal).
std::string first_line(ChildProcess& child) {
  UniqueFd out = child.take_stdout();
  std::string line;
  char c = 0;
  while (::read(out.get(), &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

// The list reads the whole library and the changes wait for its lock: none of them may hold the main thread.
TEST(LibraryCommands, RunOnTheBlockingPool) {
  auto table = CommandTable::build(command_specs());
  ASSERT_TRUE(table) << table.message();
  for (const char* name : {"library_list", "library_keep_clip", "library_remove_clip", "library_remove"}) {
    ASSERT_NE(table->find(name), nullptr) << name;
    EXPECT_EQ(table->find(name)->kind, CommandKind::Async) << name;
  }
}

TEST(LibraryLock, WaitsForALiveHolderAndNeverForADeadOne) {
  TempDir dir;
  {
    auto held = LibraryLock::acquire(dir.path());
    ASSERT_TRUE(held);
    auto second = LibraryLock::acquire(dir.path(), std::chrono::milliseconds(100));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.message(), kLibraryBusy);
  }
  // The wait given up above is still in the kernel: at the release it may take the lock for a moment before
  // it lets go, as any other holder would. The lock is had within a short wait.
  EXPECT_TRUE(LibraryLock::acquire(dir.path(), std::chrono::seconds(5)));

  // Another process takes the same lock (flock on the same file, as the pipeline does), then is killed.
  const auto lock_file = library_lock_path(dir.path()).string();
  auto holder = ChildProcess::spawn(
      {{"flock", "--exclusive", "--no-fork", lock_file, "sh", "-c", "echo locked; exec sleep 600"}});
  ASSERT_TRUE(holder);
  ASSERT_EQ(first_line(*holder), "locked");
  EXPECT_EQ(LibraryLock::acquire(dir.path(), std::chrono::milliseconds(0)).message(), kLibraryBusy);
  holder->signal(SIGKILL);
  EXPECT_EQ(holder->wait(), 128 + SIGKILL);
  // Its death released the lock: the very first try gets it.
  EXPECT_TRUE(LibraryLock::acquire(dir.path(), std::chrono::milliseconds(0)));
}

// A busy lock is judged by its holder, never by how long the wait has lasted: a holder that works under the
// lock is waited for, however long it works; one asleep (or stopped, or one that does not say who it is)
// is given up on once it has shown no sign of work for the stuck time, while it still holds the lock.
TEST(LibraryLock, AWaitIsJudgedByTheHolder) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  TempDir dir;
  const auto stuck = milliseconds(300);
  std::atomic<bool> holding{false};
  std::thread worker([&] {
    auto held = LibraryLock::acquire(dir.path());
    ASSERT_TRUE(held);
    holding = true;
    // Works four times the stuck time under the lock.
    const auto end = std::chrono::steady_clock::now() + 4 * stuck;
    while (std::chrono::steady_clock::now() < end) {
    }
    holding = false;
  });
  while (!holding)
    std::this_thread::sleep_for(milliseconds(1));
  {
    auto waited = LibraryLock::acquire(dir.path(), seconds(60), stuck);
    EXPECT_TRUE(waited) << waited.message();
    EXPECT_FALSE(holding);
  }
  worker.join();

  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::thread sleeper([&] {
    auto held = LibraryLock::acquire(dir.path());
    ASSERT_TRUE(held);
    holding = true;
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return release; });
    holding = false;
  });
  while (!holding)
    std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(LibraryLock::acquire(dir.path(), seconds(60), stuck).message(), kLibraryBusy);
  EXPECT_TRUE(holding) << "the wait outlasted its holder";
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  sleeper.join();

  // A holder that writes no record of itself (flock(1)): nothing shows it works.
  auto holder =
      ChildProcess::spawn({{"flock", "--exclusive", "--no-fork", library_lock_path(dir.path()).string(), "sh",
                            "-c", "echo locked; exec sleep 600"}});
  ASSERT_TRUE(holder);
  ASSERT_EQ(first_line(*holder), "locked");
  EXPECT_EQ(LibraryLock::acquire(dir.path(), seconds(60), stuck).message(), kLibraryBusy);
  EXPECT_EQ(::kill(holder->pid(), 0), 0) << "the wait outlasted its holder";
  holder->signal(SIGKILL);
  holder->wait();
}

// A writer killed mid-write leaves its temporary file beside library.json (the core's, or the pipeline's
// with its pid); every writer holds the lock while its own exists, so the next holder of the lock removes
// them, a link at such a name without following it. Other files stay.
TEST(LibraryLock, TheNextHolderRemovesTheTemporariesOfWritersKilledMidWrite) {
  TempDir dir;
  TempDir outside;
  const auto target = outside.write("target.txt", "precious");
  put(dir, {{"projects", {{{"id", "a"}, {"status", "rendering"}}}}});
  // A writer (the way the pipeline writes) killed while it holds the lock and its temporary file exists.
  const auto lock_file = library_lock_path(dir.path()).string();
  const auto started = dir / "started";
  auto writer = ChildProcess::spawn(
      {{"flock", "--exclusive", "--no-fork", lock_file, "sh", "-c",
        "cd '" + dir.path().string() +
            "' && echo '{\"proj' > library.json.0a1b2c3d4e5f.$$.tmp && : > started" + " && exec sleep 600"}});
  ASSERT_TRUE(writer);
  for (int i = 0; i < 2000 && !std::filesystem::exists(started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(started));
  writer->signal(SIGKILL);
  writer->wait();
  dir.write(".library.json.Ab12Z9.tmp", "{\"pro");
  std::filesystem::create_symlink(target, dir / "library.json.ffffffffffff.12345.tmp");
  dir.write("cloud.json.tmp", "{}");
  dir.write("library.json.bak", "{}");

  EXPECT_EQ(update_library_status(dir.path(), std::nullopt, "cancelled").value(),
            std::vector<std::string>{"a"});
  EXPECT_EQ(testing::names_in(dir.path()),
            (std::vector<std::string>{"cloud.json.tmp", "library.json", "library.json.bak",
                                      "library.json.lock", "started"}));
  EXPECT_EQ(testing::read_file(target), "precious");
}

TEST(LibraryLock, ChildrenStartedWhileItIsHeldDoNotKeepIt) {
  TempDir dir;
  std::optional<ChildProcess> child;
  {
    auto held = LibraryLock::acquire(dir.path());
    ASSERT_TRUE(held);
    auto spawned = ChildProcess::spawn({{"sleep", "600"}});
    ASSERT_TRUE(spawned);
    child.emplace(std::move(spawned).value());
  }
  EXPECT_TRUE(LibraryLock::acquire(dir.path(), std::chrono::milliseconds(0)));
  child->kill_tree(SIGKILL);
  child->wait();
}

TEST(LibraryLock, ReplacesTheFolderOfEarlierVersions) {
  TempDir dir;
  // A lock folder left by an earlier version, however fresh, gives way to the lock file.
  std::filesystem::create_directories(library_lock_path(dir.path()));
  ASSERT_TRUE(LibraryLock::acquire(dir.path(), std::chrono::milliseconds(0)));
  EXPECT_TRUE(std::filesystem::is_regular_file(library_lock_path(dir.path())));
  put(dir, {{"projects", {{{"id", "a"}, {"status", "rendering"}}}}});
  EXPECT_EQ(update_library_status(dir.path(), std::nullopt, "cancelled").value(),
            std::vector<std::string>{"a"});

  // A folder that is not one of ours (it holds something) is refused at once, not waited for.
  TempDir other;
  other.write("library.json.lock/keep");
  auto refused = LibraryLock::acquire(other.path(), std::chrono::seconds(30));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.message().find("library.json.lock"), std::string::npos);
}

}  // namespace
}  // namespace trovalex
