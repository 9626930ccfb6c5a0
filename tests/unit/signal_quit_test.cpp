// SIGTERM ends the program whatever its main loop does: each case runs in a process of its own, whose main
// thread is either held in an open of a named pipe that nobody reads (as a write of ours could once be) or
// runs a line of tasks like the real loop.
#include "app/signal_quit.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using namespace std::chrono_literals;

enum class MainLoop {
  Stuck,      // held in a system call for good
  Quits,      // takes the quit, which ends the process
  QuitStalls  // takes the quit, which then never ends the process
};

void note(int report, const char* text) {
  (void)!::write(report, text, std::char_traits<char>::length(text));
}

// The forked process: sets the watcher up, tells the test it is ready, then lets its main thread do what
// `loop` says. Every action is noted on `report`.
[[noreturn]] void run_child(MainLoop loop, SignalQuitLimits limits, int report, const std::string& fifo) {
  static std::mutex mutex;
  static std::condition_variable posted;
  static std::deque<std::function<void()>> tasks;
  SignalQuitActions actions;
  actions.post_to_main = [](std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
    }
    posted.notify_one();
  };
  actions.quit = [report, loop] {
    note(report, "quit\n");
    if (loop == MainLoop::Quits) std::_Exit(3);
  };
  actions.stop_children = [report] { note(report, "children\n"); };
  actions.end = [report](int code) {
    note(report, "end\n");
    std::_Exit(7 + code);
  };
  if (!install_signal_quit(std::move(actions), limits)) std::_Exit(90);
  note(report, "ready\n");
  if (loop == MainLoop::Stuck) {
    for (;;)
      (void)::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  }
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex);
      posted.wait(lock, [] { return !tasks.empty(); });
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    task();
  }
}

struct Outcome {
  std::string notes;
  int exit_code = -1;
};

Outcome signal_child(MainLoop loop, SignalQuitLimits limits) {
  testing::TempDir dir;
  const std::string fifo = (dir / "pipe").string();
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    run_child(loop, limits, fds[1], fifo);
  }
  ::close(fds[1]);
  Outcome outcome;
  char buf[256];
  while (outcome.notes.find("ready\n") == std::string::npos) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    outcome.notes.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(::kill(pid, SIGTERM), 0);
  // Generous: the outcome is what counts, not how soon it comes.
  int status = 0;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(20ms);
  if (ended != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "SIGTERM did not end the process";
  } else if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  }
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    outcome.notes.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return outcome;
}

TEST(SignalQuit, EndsTheProgramWhateverTheMainLoopDoes) {
  struct Case {
    MainLoop loop;
    SignalQuitLimits limits;
    const char* notes;
    int exit_code;
  };
  // A limit that only a step of the process must beat (the loop taking the quit, the end that follows it)
  // is a minute, which a loaded machine's scheduling cannot pass.
  for (const Case c : {
           // The stuck loop never takes the quit: the children are stopped from the watcher, then the end.
           // The answer's limit, always passed here, also bounds the stop of the children: the program's own.
           Case{MainLoop::Stuck, {SignalQuitLimits{}.answer, 500ms}, "ready\nchildren\nend\n", 7},
           // The loop takes the quit, which ends the program by itself.
           Case{MainLoop::Quits, {60s, 60s}, "ready\nquit\n", 3},
           // The quit was taken, but the loop sticks before the end: the watcher ends the program.
           Case{MainLoop::QuitStalls, {60s, 500ms}, "ready\nquit\nend\n", 7},
       }) {
    SCOPED_TRACE(c.notes);
    const Outcome outcome = signal_child(c.loop, c.limits);
    EXPECT_EQ(outcome.notes, c.notes);
    EXPECT_EQ(outcome.exit_code, c.exit_code);
  }
}

}  // namespace
}  // namespace trovalex
