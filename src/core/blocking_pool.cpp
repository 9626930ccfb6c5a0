/*
 * Runs queued tasks on threads started on demand. submit queues a task and either wakes an idle
 * worker or starts a new one; a worker that stays idle for keep_alive_ leaves. The counters, the
 * queue and both thread lists are shared under mutex_, which is released while a task runs.
 */
#include "core/blocking_pool.hpp"

namespace trovalex {

// A limit of zero becomes one, since otherwise no thread would ever start and tasks would stay
// queued.
BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  stop_.request_stop();
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    // The wait releases the mutex, which workers need to drain the queue and sign off.
    all_done_.wait(lock, [&] { return running_ == 0; });
  }
  join_ended();
}

void BlockingPool::submit(std::function<void()> task) {
  submit([task = std::move(task)](const std::stop_token&) { task(); });
}

void BlockingPool::submit(std::function<void(std::stop_token)> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    ended.swap(ended_);
    queue_.push_back(std::move(task));
    // With one idle thread and two queued tasks, 1 >= 2 fails and a thread is added, unless the
    // limit is reached.
    if (idle_ >= queue_.size() || running_ >= max_threads_) {
      wake_.notify_one();
    } else {
      start_thread();
    }
  }
  for (auto& thread : ended)
    thread.join();
}

void BlockingPool::request_stop() {
  stop_.request_stop();
}

std::size_t BlockingPool::thread_count() {
  std::lock_guard lock(mutex_);
  return running_;
}

// Called with mutex_ held: the new worker blocks on it until its handle is stored in the list, so
// it can later move that handle out.
void BlockingPool::start_thread() {
  ++running_;
  threads_.emplace_front();
  const auto self = threads_.begin();
  try {
    *self = std::thread([this, self] { worker(self); });
  } catch (...) {
    threads_.erase(self);
    --running_;
    throw;
  }
}

void BlockingPool::worker(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task(stop_.get_token());
      // Destroys what the task captured before the mutex is taken again, so a destructor that
      // calls submit cannot deadlock.
      task = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woke = wake_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    // False means the time ran out with nothing queued and no stop.
    if (!woke) break;
  }
  // The thread cannot join itself: it hands its handle over to be joined by whoever comes next.
  ended_.push_back(std::move(*self));
  threads_.erase(self);
  --running_;
  if (running_ == 0) all_done_.notify_all();
}

void BlockingPool::join_ended() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    ended.swap(ended_);
  }
  for (auto& thread : ended)
    thread.join();
}

BlockingPool& background_pool() {
  static BlockingPool pool;
  return pool;
}

}  // namespace trovalex
