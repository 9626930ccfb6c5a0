#include "core/child_process.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "core/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using testing::TempDir;

std::vector<std::string> lines_of(const std::string& script) {
  auto child = ChildProcess::spawn({{"/bin/sh", "-c", script}});
  EXPECT_TRUE(child) << child.message();
  std::vector<std::string> lines;
  UniqueFd out = child->take_stdout();
  read_lines(out.get(), [&](std::string line) { lines.push_back(std::move(line)); });
  child->wait();
  return lines;
}

TEST(ChildProcess, ExitStatusesAndSignals) {
  const std::pair<const char*, int> cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"kill -INT $$", 130}, {"kill -KILL $$", 137}, {"kill -TERM $$", 143}};
  for (const auto& [script, status] : cases) {
    auto child = ChildProcess::spawn({{"/bin/sh", "-c", script}});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait(), status) << script;
  }
}

TEST(ChildProcess, LinesAreDecodedLossilyAndNeverStopAtABadOne) {
  const auto lines = lines_of(R"(printf 'one\r\ntw\377o\n\n{"a":1}\r\nlast')");
  const std::vector<std::string> expected = {"one", "tw\xEF\xBF\xBDo", "", "{\"a\":1}", "last"};
  EXPECT_EQ(lines, expected);
}

TEST(ChildProcess, EnvironmentEditsAndArgumentsWithoutShell) {
  ::setenv("TROVALEX_TEST_REMOVED", "x", 1);
  SpawnOptions options{{"printenv", "TROVALEX_TEST_SET", "TROVALEX_TEST_REMOVED"}};
  options.env["TROVALEX_TEST_SET"] = "a b;$(echo c)";
  options.env["TROVALEX_TEST_REMOVED"] = std::nullopt;
  auto run = run_captured(options, std::chrono::seconds(10));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "a b;$(echo c)\n");
  EXPECT_EQ(run->status, 1);  // printenv: one variable was missing
  ::unsetenv("TROVALEX_TEST_REMOVED");

  auto args = run_captured({{"/bin/echo", "$HOME", "`x`", "a'b"}}, std::chrono::seconds(10));
  ASSERT_TRUE(args);
  EXPECT_EQ(args->out, "$HOME `x` a'b\n");
}

TEST(ChildProcess, MissingProgramFailsToStart) {
  auto child = ChildProcess::spawn({{"trovalex-no-such-program"}});
  ASSERT_FALSE(child);
  EXPECT_NE(child.message().find("os error 2"), std::string::npos);
}

TEST(ChildProcess, TimeLimitKillsTheWholeTree) {
  TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  // The grandchild keeps the output open, so only killing the group ends the run. A time limit that passed
  // before the shell had started its child shows nothing: the run is made again with twice the time.
  const auto run_for = [&](std::chrono::milliseconds limit) {
    return run_captured(
        {{"/bin/sh", "-c", "sleep 60 & echo $! > '" + pid_file.string() + "'; echo started; wait"}}, limit);
  };
  auto run = run_for(std::chrono::milliseconds(500));
  for (auto limit = std::chrono::seconds(1); run && run->out.empty() && limit <= std::chrono::seconds(32);
       limit *= 2)
    run = run_for(limit);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_FALSE(run->status);
  EXPECT_EQ(run->out, "started\n");
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The grandchild was killed; it may linger as a zombie of init for a while on a busy machine.
  for (int i = 0; i < 3000 && ::kill(grandchild, 0) == 0; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    if (state == "Z" || !stat) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
  std::string pid, comm, state;
  if (stat >> pid >> comm >> state) {
    EXPECT_EQ(state, "Z");
  }
}

TEST(ChildProcess, DroppedHandleStopsTheChild) {
  pid_t pid;
  {
    auto child = ChildProcess::spawn({{"/bin/sleep", "60"}});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid is gone
}

// Run by the tests below in a process of its own: starts a program that starts a long child of its own (its
// pid goes to the file), then waits to be killed.
TEST(ChildProcessParent, StartsAChildAndWaits) {
  const char* pid_file = std::getenv("TROVALEX_TEST_PID_FILE");
  if (pid_file == nullptr) GTEST_SKIP() << "only run as the parent of the tests below";
  SpawnOptions options{
      {"/bin/sh", "-c", "sleep 60 & echo $! > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; wait", pid_file}};
  options.end_group_with_parent = std::getenv("TROVALEX_TEST_GUARD") != nullptr;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// Running, or a zombie nobody reaps: only the state in /proc tells. Read with plain calls: a process that
// is reaped between the open and the read fails the read (ESRCH), which a stream would throw.
bool running(pid_t pid) {
  const UniqueFd stat(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!stat.valid()) return false;
  char buffer[512];
  const ssize_t got = ::read(stat.get(), buffer, sizeof buffer);
  if (got <= 0) return false;
  const std::string text(buffer, static_cast<std::size_t>(got));
  const auto close = text.rfind(") ");
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

struct Family {
  pid_t child = -1;       // the program's child (the shell)
  pid_t grandchild = -1;  // what that child started
};

// Starts the parent test above in a process of its own, kills it outright, and gives the processes it had
// started, once they had time to end.
Family kill_a_program_with_children(bool guard) {
  TempDir dir;
  const auto pid_file = dir / "grandchild";
  SpawnOptions options{{"/proc/self/exe", "--gtest_filter=ChildProcessParent.StartsAChildAndWaits"}};
  options.env["TROVALEX_TEST_PID_FILE"] = pid_file.string();
  options.env["TROVALEX_TEST_GUARD"] = guard ? std::optional<std::string>("1") : std::nullopt;
  auto parent = ChildProcess::spawn(options);
  EXPECT_TRUE(parent);
  if (!parent) return {};
  for (int i = 0; i < 3000 && !std::filesystem::exists(pid_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Family family;
  if (auto text = read_file(pid_file)) family.grandchild = std::stoi(*text);
  family.child = ::getpgid(family.grandchild);  // the shell leads the group it runs in
  parent->signal(SIGKILL);
  EXPECT_EQ(parent->wait(), 128 + SIGKILL);
  // What is to end has a minute to: the child always, the grandchild behind the guard. Without the guard
  // the grandchild is left running, which is what the test looks for then.
  for (int i = 0; i < 3000 && (running(family.child) || (guard && running(family.grandchild))); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return family;
}

// Children end with the program, even one killed outright, yet not with the thread that started them (pool
// threads come and go). A program that is not ours may leave its own children behind: with the group guard,
// the whole group ends with the program.
TEST(ChildProcess, EndsWithTheProgramButNotWithTheStartingThread) {
  std::optional<ChildProcess> child;
  std::thread([&] {
    auto started = ChildProcess::spawn({{"/bin/sleep", "60"}});
    ASSERT_TRUE(started) << started.message();
    child.emplace(std::move(started).value());
  }).join();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(child->try_wait().has_value()) << "the child ended with the thread that started it";
  child->kill_tree(SIGKILL);
  EXPECT_EQ(child->wait(), 128 + SIGKILL);

  const Family plain = kill_a_program_with_children(false);
  ASSERT_GT(plain.grandchild, 0);
  EXPECT_FALSE(running(plain.child)) << "the child outlived its program";
  EXPECT_TRUE(running(plain.grandchild)) << "the fixture no longer shows an orphan";
  ::kill(plain.grandchild, SIGKILL);

  const Family guarded = kill_a_program_with_children(true);
  ASSERT_GT(guarded.grandchild, 0);
  EXPECT_FALSE(running(guarded.grandchild)) << "the guarded group outlived its program";
}

// Behind the guard, a child reads as itself: its output, exit code, the signal that ended it, a failed exec.
TEST(ChildProcess, GuardedChildReadsAsItself) {
  auto guarded = [](std::vector<std::string> argv) {
    SpawnOptions options{std::move(argv)};
    options.end_group_with_parent = true;
    return ChildProcess::spawn(options);
  };
  auto exits = guarded({"/bin/sh", "-c", "echo out; exit 3"});
  ASSERT_TRUE(exits);
  UniqueFd out = exits->take_stdout();
  std::vector<std::string> lines;
  read_lines(out.get(), [&](std::string line) { lines.push_back(std::move(line)); });
  EXPECT_EQ(lines, std::vector<std::string>{"out"});
  EXPECT_EQ(exits->wait(), 3);
  auto killed = guarded({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->wait(), 128 + SIGKILL);
  auto stopped = guarded({"/bin/sleep", "60"});
  ASSERT_TRUE(stopped);
  stopped->kill_tree(SIGTERM);
  EXPECT_EQ(stopped->wait(), 128 + SIGTERM);
  EXPECT_FALSE(guarded({"/proc/self/cwd"}));
  EXPECT_FALSE(ChildProcess::spawn({{"/proc/self/cwd"}}));  // not a program: the exec failure is reported

  // The guard keeps none of the program's descriptors: a pipe the program had open while it started the
  // child ends as soon as the program closes its end.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto holder = guarded({"/bin/sleep", "60"});
  ASSERT_TRUE(holder);
  ::close(fds[1]);
  pollfd ready{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the guard holds the program's pipe";
  char byte;
  EXPECT_EQ(::read(fds[0], &byte, 1), 0);
  ::close(fds[0]);
  holder->kill_tree(SIGKILL);
  EXPECT_EQ(holder->wait(), 128 + SIGKILL);
}

}  // namespace
}  // namespace trovalex
