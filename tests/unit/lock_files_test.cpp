// The lock files the program opens by name in folders others may put things into (the data folder, the
// instance folder): whatever stands at the name is never opened through, nor waited on.
#include <chrono>
#include <functional>
#include <string>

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

}  // namespace
}  // namespace trovalex
