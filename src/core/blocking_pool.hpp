// A pool of threads for blocking work that grows whenever no thread is idle, so that a short task never
// waits behind long ones; idle threads leave after a while. The pool owns its threads: it joins them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace trovalex {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  // Asks the running and queued tasks to stop (those that take a token see it), waits for them to end and
  // joins every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> task);
  // A task that ends early once the pool is asked to stop.
  void submit(std::function<void(std::stop_token)> task);

  // Turns the token of every task, running or queued; new tasks still run, already stopped.
  void request_stop();

  std::size_t thread_count();

 private:
  void start_thread();
  void worker(std::list<std::thread>::iterator self);
  void join_ended();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void(std::stop_token)>> queue_;
  std::list<std::thread> threads_;
  // Threads whose loop has ended, to be joined by the next submit or the destructor.
  std::vector<std::thread> ended_;
  std::size_t running_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The program's pool for short work started where no owner is at hand (sending a report, refreshing a
// copy of a tool, the last word to a killed child). It lives until the process ends.
BlockingPool& background_pool();

}  // namespace trovalex
