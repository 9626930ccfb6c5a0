#include "core/blocking_pool.hpp"

namespace trovalex {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size() || threads_ >= max_threads_) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { worker(); }).detach();
}

std::size_t BlockingPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woke = wake_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  --threads_;
  if (threads_ == 0) all_done_.notify_all();
}

}  // namespace trovalex
