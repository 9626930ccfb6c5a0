// The lock files the program opens by name in folders others may put things into (the data folder, the
// instance folder): whatever stands at the name is never opened through, nor waited on.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "clips/library.hpp"
#include "core/atomic_file.hpp"
#include "core/child_process.hpp"
#include "platform/linux/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Place {
  const char* what;
  const char* name;  // the lock file's name in its folder
  // Takes the lock in `folder` and keeps it until the returned holder goes; false when it could not.
  std::function<bool(const fs::path& folder)> take;
};

bool take_library_lock(const fs::path& folder) {
  auto lock = LibraryLock::acquire(folder, std::chrono::milliseconds(0));
  if (!lock) ADD_FAILURE() << lock.message();
  return lock.ok();
}

bool take_instance_lock(const fs::path& folder) {
  gtk::SingleInstance::Role role = gtk::SingleInstance::Role::Secondary;
  auto instance = gtk::SingleInstance::acquire(
      folder, [] { return true; }, role);
  if (!instance) ADD_FAILURE() << instance.message();
  return instance.ok() && role == gtk::SingleInstance::Role::Primary;
}

// A socket bound at `path`, as a stray program could leave one.
UniqueFd bound_socket(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  EXPECT_LT(text.size(), sizeof addr.sun_path);
  text.copy(addr.sun_path, sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << text;
  return fd;
}

// A link at the lock's name, dangling or to a file outside the folder, a named pipe and a socket: the lock is
// taken on a regular file of its own at that name, the file a link points at keeps its bytes and one that
// did not exist is not created.
TEST(LockFiles, AreNeverOpenedThroughWhatStandsAtTheirName) {
  const Place places[] = {
      {"library lock", "library.json.lock", take_library_lock},
      {"instance lock", "instance.lock", take_instance_lock},
  };
  const char* shapes[] = {"dangling link", "link to a file", "named pipe", "socket"};
  for (const auto& place : places) {
    for (const std::string shape : shapes) {
      SCOPED_TRACE(std::string(place.what) + ", " + shape);
      TempDir dir;
      const fs::path folder = dir / "data";
      fs::create_directories(folder);
      const fs::path lock = folder / place.name;
      const fs::path outside = dir / "outside";
      const fs::path kept = dir.write("kept.txt", "precious bytes");
      UniqueFd socket;
      if (shape == "dangling link") {
        fs::create_symlink(outside, lock);
      } else if (shape == "link to a file") {
        fs::create_symlink(kept, lock);
      } else if (shape == "named pipe") {
        EXPECT_EQ(::mkfifo(lock.c_str(), 0600), 0);
      } else {
        socket = bound_socket(lock);
      }

      EXPECT_TRUE(place.take(folder));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << "created where the link pointed";
      EXPECT_EQ(testing::read_file(kept), "precious bytes");
      // The lock taken is the file at the name: another holder of it is told it is busy.
      if (std::string(place.name) == "library.json.lock") {
        auto held = LibraryLock::acquire(folder, std::chrono::milliseconds(0));
        EXPECT_TRUE(held) << held.message();
        auto holder = ChildProcess::spawn({{"flock", "--exclusive", "--nonblock", lock.string(), "true"}});
        if (held && holder) {
          EXPECT_EQ(holder->wait(), 1) << "the lock is not on the file at its name";
        }
      }
    }
  }
}

// Writers keep clips of one library while a link, or a named pipe, is put again and again at the lock's
// name (each time in place of the file a writer may hold locked): every keep reported done is in the file
// at the end, so no two writers ever held the lock on different files at once.
TEST(LockFiles, EveryWriteReportedDoneIsKeptWhileTheLockNameIsReplaced) {
  for (const std::string shape : {"link", "named pipe"}) {
    SCOPED_TRACE(shape);
    TempDir dir;
    constexpr int kWriters = 6;
    constexpr int kClipsEach = 20;
    nlohmann::json clips = nlohmann::json::array();
    for (int i = 0; i < kWriters * kClipsEach; ++i)
      clips.push_back({{"index", i}, {"status", "done"}});
    dir.write("library.json",
              library_text({{"projects", {{{"id", "p"}, {"status", "done"}, {"clips", clips}}}}}));

    std::atomic<bool> writing{true};
    std::atomic<int> reported{0};
    // A swap after each write reported done, wherever the other writers are then: the writers always get on.
    std::thread swapper([&] {
      const fs::path lock = library_lock_path(dir.path());
      const fs::path stand_in = dir / "stand-in";
      for (int seen = 0; writing;) {
        if (reported.load() == seen) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        seen = reported.load();
        ::unlink(stand_in.c_str());
        const int made = shape == "link" ? ::symlink((dir / "elsewhere").c_str(), stand_in.c_str())
                                         : ::mkfifo(stand_in.c_str(), 0600);
        if (made == 0) ::rename(stand_in.c_str(), lock.c_str());
      }
    });
    std::vector<std::vector<int>> done(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int c = 0; c < kClipsEach; ++c) {
          const int index = w * kClipsEach + c;
          if (library_keep_clip(dir.path(), "p", static_cast<std::size_t>(index))) {
            done[w].push_back(index);
            ++reported;
          }
        }
      });
    }
    for (auto& writer : writers)
      writer.join();
    writing = false;
    swapper.join();

    const auto after = nlohmann::json::parse(testing::read_file(dir / "library.json"));
    std::vector<int> lost;
    bool any = false;
    for (const auto& indexes : done) {
      for (const int index : indexes) {
        any = true;
        if (after["projects"][0]["clips"][static_cast<std::size_t>(index)].value("kept", false) != true)
          lost.push_back(index);
      }
    }
    EXPECT_TRUE(any) << "no write was reported done";
    EXPECT_EQ(lost, std::vector<int>{}) << "writes reported done and lost";
  }
}

// A running instance whose lock file was replaced (by a link, a folder, empty or not, another file) or
// removed: a second start is still answered by it and does not run as the first.
TEST(LockFiles, ASecondStartIsAnsweredByTheRunningInstanceWhateverReplacedItsLockFile) {
  for (const std::string shape : {"link", "empty folder", "folder with a file", "other file", "removed"}) {
    SCOPED_TRACE(shape);
    TempDir dir;
    const fs::path lock = dir / "instance.lock";
    std::atomic<int> shown{0};
    gtk::SingleInstance::Role role = gtk::SingleInstance::Role::Secondary;
    auto first = gtk::SingleInstance::acquire(
        dir.path(), [&] { return ++shown, true; }, role);
    ASSERT_TRUE(first) << first.message();
    ASSERT_EQ(role, gtk::SingleInstance::Role::Primary);

    fs::remove(lock);
    if (shape == "link") {
      fs::create_symlink(dir / "elsewhere", lock);
    } else if (shape == "empty folder") {
      fs::create_directory(lock);
    } else if (shape == "folder with a file") {
      dir.write("instance.lock/something", "x");
    } else if (shape == "other file") {
      dir.write("instance.lock", "");
    }

    auto second = gtk::SingleInstance::acquire(
        dir.path(), [] { return true; }, role);
    ASSERT_TRUE(second) << second.message();
    EXPECT_EQ(role, gtk::SingleInstance::Role::Secondary);
    EXPECT_EQ(shown, 1) << "the running instance was not asked to show its window";
  }
}

// With no instance running, a folder that holds something at the lock's name fails the start, naming it;
// an empty one (of an earlier version) gives way to the lock file.
TEST(LockFiles, AFolderAtTheInstanceLockWithNoInstanceRunning) {
  TempDir dir;
  dir.write("instance.lock/something", "x");
  gtk::SingleInstance::Role role = gtk::SingleInstance::Role::Primary;
  StartRefusal why;
  auto refused = gtk::SingleInstance::acquire(
      dir.path(), [] { return true; }, role, &why);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.message().find((dir / "instance.lock").string()), std::string::npos) << refused.message();
  EXPECT_EQ(why.kind, StartRefusal::Kind::FolderAtLock);
  EXPECT_EQ(why.path, (dir / "instance.lock").string());
  EXPECT_EQ(testing::read_file(dir / "instance.lock/something"), "x");

  fs::remove_all(dir / "instance.lock");
  fs::create_directory(dir / "instance.lock");
  auto taken = gtk::SingleInstance::acquire(
      dir.path(), [] { return true; }, role);
  ASSERT_TRUE(taken) << taken.message();
  EXPECT_EQ(role, gtk::SingleInstance::Role::Primary);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "instance.lock")));
}

}  // namespace
}  // namespace trovalex
