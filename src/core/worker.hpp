// Threads that belong to something: every thread of the program is asked to stop and joined by the object
// that started it, so none runs on after what it uses has gone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

namespace trovalex {

// One thread owned by the object that holds it. The body is given a token that turns once the owner asks
// the thread to stop; `wake` (optional) then runs on the asking thread, to release a body blocked where the
// token cannot reach it (a full queue, a lock-free wait of its own). The destructor asks and joins.
class Worker {
 public:
  using Body = std::function<void(std::stop_token)>;

  Worker() = default;
  explicit Worker(Body body, std::function<void()> wake = {});
  Worker(Worker&&) noexcept = default;
  // Stops and joins the thread held so far before taking the other one.
  Worker& operator=(Worker&& other) noexcept;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  bool running() const { return thread_.joinable(); }
  void request_stop();
  // Waits for the body to return; nothing when no thread is held.
  void join();

 private:
  void reset();

  std::jthread thread_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> wake_;
};

// Waits for `delay` unless a stop comes first; true when stopped.
bool wait_or_stop(const std::stop_token& stop, std::chrono::milliseconds delay);

// For a thread that reads a descriptor: a blocking read is not ended by a stop, so the thread waits in
// poll() beside a descriptor of this object's that the stop makes readable.
class StopWake {
 public:
  explicit StopWake(std::stop_token stop);
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;
  ~StopWake();

  // Waits until `fd` is readable (data, its end or an error) or the stop comes, at most `timeout_ms`
  // (-1: no limit). Readable: 1; time-out: 0; stopped: -1.
  int wait_readable(int fd, int timeout_ms = -1);
  bool stopped() const { return stop_.stop_requested(); }

 private:
  std::stop_token stop_;
  int event_fd_ = -1;
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace trovalex
