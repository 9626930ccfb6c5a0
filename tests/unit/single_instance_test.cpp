#include "platform/linux/single_instance.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/child_process.hpp"
#include "support/temp_dir.hpp"

namespace trovalex::gtk {
namespace {

using Role = SingleInstance::Role;
using Kind = StartRefusal::Kind;
namespace fs = std::filesystem;

std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::FolderAtLock:
      return "folder at lock";
    case Kind::OtherUser:
      return "other user";
    case Kind::NotWritable:
      return "not writable";
    case Kind::NotAnswering:
      return "not answering";
    case Kind::NotEnding:
      return "not ending";
    case Kind::Other:
      return "other";
  }
  return "?";
}

// What a start in `folder` by the user nobody (in a child process of that user) is told: "started", or the
// refusal's kind, the path it names and that path's owner.
std::string start_as_nobody(const fs::path& folder) {
  constexpr uid_t kNobody = 65534;
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      out = "no setuid";
    } else {
      Role role = Role::Secondary;
      StartRefusal why;
      auto got = SingleInstance::acquire(
          folder, [] { return true; }, role, &why);
      out = got ? "started" : kind_name(why.kind) + " " + why.path + " " + why.owner;
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(SingleInstance, ASecondStartIsAnsweredByTheFirstWhichShowsItsWindow) {
  testing::TempDir dir;
  std::atomic<int> shown{0};
  Role role = Role::Secondary;
  auto first = SingleInstance::acquire(
      dir.path(), [&] { return ++shown, true; }, role);
  ASSERT_TRUE(first) << first.message();
  EXPECT_EQ(role, Role::Primary);

  for (int k = 1; k <= 2; ++k) {
    auto second = SingleInstance::acquire(
        dir.path(), [] { return true; }, role);
    ASSERT_TRUE(second) << second.message();
    EXPECT_EQ(role, Role::Secondary);
    EXPECT_EQ(shown, k);
  }
}

TEST(SingleInstance, AStartWhileTheFirstEndsWaitsForItAndTakesItsPlace) {
  testing::TempDir dir;
  std::promise<void> asked;
  std::atomic<bool> answered{false};
  Role role = Role::Secondary;
  auto first = SingleInstance::acquire(
      dir.path(),
      [&] {
        if (!answered.exchange(true)) asked.set_value();
        return false;  // quitting
      },
      role);
  ASSERT_TRUE(first) << first.message();

  auto second = std::async(std::launch::async, [&] {
    Role second_role = Role::Primary;
    auto instance = SingleInstance::acquire(
        dir.path(), [] { return true; }, second_role);
    return std::make_pair(std::move(instance), second_role);
  });
  // The second start waits while the first still holds the lock...
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // ... and goes on in its place once the first has ended.
  first.value().reset();
  auto [instance, second_role] = second.get();
  ASSERT_TRUE(instance) << instance.message();
  EXPECT_EQ(second_role, Role::Successor);

  // It now answers the next start itself.
  auto third = SingleInstance::acquire(
      dir.path(), [] { return true; }, role);
  ASSERT_TRUE(third) << third.message();
  EXPECT_EQ(role, Role::Secondary);
}

// A data folder deep enough that its socket's path is longer than a socket address holds: the second start
// still reaches the first.
TEST(SingleInstance, ASecondStartReachesTheFirstInADataFolderDeeperThanASocketAddressHolds) {
  testing::TempDir dir;
  const fs::path folder = dir / (std::string(60, 'a') + "/" + std::string(60, 'b') + "/com.trovalex.desktop");
  ASSERT_GT((folder / "instance.sock").native().size(), 108u);
  std::atomic<int> shown{0};
  Role role = Role::Secondary;
  auto first = SingleInstance::acquire(
      folder, [&] { return ++shown, true; }, role);
  ASSERT_TRUE(first) << first.message();
  EXPECT_EQ(role, Role::Primary);
  EXPECT_TRUE(fs::exists(fs::symlink_status(folder / "instance.sock")));

  auto second = SingleInstance::acquire(
      folder, [] { return true; }, role);
  ASSERT_TRUE(second) << second.message();
  EXPECT_EQ(role, Role::Secondary);
  EXPECT_EQ(shown, 1);
  second.value().reset();
  first.value().reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "instance.sock")))
      << "the socket outlived its instance";
}

// A lock held by a process that does not answer: the start is refused naming that process.
TEST(SingleInstance, ARefusedStartNamesTheProcessThatHoldsTheLock) {
  testing::TempDir dir;
  const fs::path lock = dir / "instance.lock";
  SpawnOptions options;
  options.argv = {"flock", "--exclusive", lock.string(), "sh", "-c", "echo held; exec sleep 60"};
  auto holder = ChildProcess::spawn(options);
  ASSERT_TRUE(holder) << holder.message();
  UniqueFd out = holder->take_stdout();
  char buffer[8];
  ASSERT_GT(::read(out.get(), buffer, sizeof buffer), 0);

  Role role = Role::Primary;
  StartRefusal why;
  auto refused = SingleInstance::acquire(
      dir.path(), [] { return true; }, role, &why);
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind_name(why.kind), "not answering");
  EXPECT_EQ(why.pid, holder->pid());
  EXPECT_EQ(why.program, "flock");
  EXPECT_FALSE(why.pid_of_other_user);
  EXPECT_EQ(why.path, lock.string());
}

// What a start under sudo leaves in the user's data folder, and a data folder the user cannot write in:
// each refusal names the file or folder and its owner, and changes nothing there.
TEST(SingleInstance, AStartRefusedByWhatAnotherUserLeftSaysWhose) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto folder_of = [&](const std::string& name, uid_t owner, mode_t mode) {
    const fs::path folder = dir / name;
    fs::create_directories(folder);
    EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
    ::chmod(folder.c_str(), mode);
    return folder;
  };
  const fs::path left = folder_of("lock-left", 65534, 0700);
  dir.write("lock-left/instance.lock", "");
  ::chmod((left / "instance.lock").c_str(), 0600);
  const fs::path made = folder_of("folder-made", 0, 0755);
  const fs::path read_only = folder_of("read-only", 65534, 0500);
  const fs::path usable = folder_of("usable", 65534, 0700);

  EXPECT_EQ(start_as_nobody(left), "other user " + (left / "instance.lock").string() + " root");
  EXPECT_EQ(start_as_nobody(made), "other user " + made.string() + " root");
  EXPECT_EQ(start_as_nobody(read_only), "not writable " + (read_only / "instance.lock").string() + " ");
  EXPECT_EQ(start_as_nobody(usable), "started");

  struct stat info {};
  ASSERT_EQ(::stat((left / "instance.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(testing::names_in(made), std::vector<std::string>{});
  EXPECT_EQ(testing::names_in(read_only), std::vector<std::string>{});
}

}  // namespace
}  // namespace trovalex::gtk
