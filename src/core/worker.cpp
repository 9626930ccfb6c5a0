#include "core/worker.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace trovalex {

Worker::Worker(Body body, std::function<void()> wake) : thread_(std::move(body)) {
  // Only the owner asks for a stop, and it is here: the wake is in place before any request.
  if (wake) {
    wake_ = std::make_unique<std::stop_callback<std::function<void()>>>(thread_.get_stop_token(),
                                                                        std::move(wake));
  }
}

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    reset();
    thread_ = std::move(other.thread_);
    wake_ = std::move(other.wake_);
  }
  return *this;
}

Worker::~Worker() {
  reset();
}

void Worker::request_stop() {
  if (thread_.joinable()) thread_.request_stop();
}

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

void Worker::reset() {
  // The wake must run before its callback is unregistered, so the stop is asked for here and not left to
  // the thread's own destructor.
  request_stop();
  join();
  wake_.reset();
}

bool wait_or_stop(const std::stop_token& stop, std::chrono::milliseconds delay) {
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  stopped.wait_for(lock, stop, delay, [] { return false; });
  return stop.stop_requested();
}

StopWake::StopWake(std::stop_token stop) : stop_(std::move(stop)) {
  event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event_fd_ < 0) return;
  on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(stop_, [fd = event_fd_] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
}

StopWake::~StopWake() {
  on_stop_.reset();
  if (event_fd_ >= 0) ::close(event_fd_);
}

int StopWake::wait_readable(int fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {event_fd_, POLLIN, 0}};
  for (;;) {
    if (stop_.stop_requested()) return -1;
    // Without its own descriptor (none left) the wait still ends at a stop, within a tenth of a second.
    const int limit = event_fd_ >= 0 ? timeout_ms : (timeout_ms < 0 ? 100 : std::min(timeout_ms, 100));
    const int r = ::poll(fds, event_fd_ >= 0 ? 2 : 1, limit);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return 1;  // the read that follows meets the descriptor's own error
    if (r == 0) {
      if (event_fd_ < 0 && timeout_ms < 0) continue;
      return 0;
    }
    if (fds[0].revents != 0) return 1;
    if (stop_.stop_requested()) return -1;
  }
}

}  // namespace trovalex
