#include "app/signal_quit.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace trovalex {

namespace {

// The signal handler's end of the pipe that wakes the watcher; written without waiting, from the handler.
int g_signal_write = -1;

void on_signal(int signal_number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  (void)!::write(g_signal_write, &byte, 1);
  errno = saved;
}

// A flag that one thread sets and another waits on, at most for a while.
struct Flag {
  std::mutex mutex;
  std::condition_variable changed;
  bool set = false;

  void raise() {
    {
      std::lock_guard lock(mutex);
      set = true;
    }
    changed.notify_all();
  }

  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return set; });
  }
};

void watch(int signal_read, const SignalQuitActions& actions, SignalQuitLimits limits) {
  unsigned char byte = 0;
  while (::read(signal_read, &byte, 1) != 1) {
    if (errno != EINTR) return;
  }
  auto taken = std::make_shared<Flag>();
  actions.post_to_main([taken, quit = actions.quit] {
    taken->raise();
    quit();
  });
  if (taken->wait(limits.answer)) {
    // The quit is under way; it ends the program unless the main loop sticks again.
    std::this_thread::sleep_for(limits.finish);
    actions.end(0);
    return;
  }
  // The main loop is stuck: the children are asked to end from here. Asking takes their slot's lock,
  // which the stuck loop may hold: the process ends after a while in any case (the children then get
  // the parent's death signal).
  auto stopped = std::make_shared<Flag>();
  std::thread([stopped, stop = actions.stop_children] {
    stop();
    stopped->raise();
  }).detach();
  (void)stopped->wait(limits.answer);
  actions.end(0);
}

}  // namespace

bool install_signal_quit(SignalQuitActions actions, SignalQuitLimits limits) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // The handler never waits on a full pipe: one byte is enough to wake the watcher.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_signal_write = fds[1];
  try {
    std::thread([fd = fds[0], actions = std::move(actions), limits] { watch(fd, actions, limits); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGTERM, SIGINT})
    ::sigaction(signal_number, &action, nullptr);
  return true;
}

}  // namespace trovalex
