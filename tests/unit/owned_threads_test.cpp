// Threads that belong to an owner: once the owner has gone, nothing it started still runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/blocking_pool.hpp"
#include "core/child_process.hpp"
#include "core/worker.hpp"

namespace trovalex {
namespace {

// A pool thread's last steps happen after its task: the thread's own objects are destroyed as it ends.
// This one holds its thread there until the pool's destructor has returned, or half a second has passed.
struct HeldAtThreadEnd {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool pool_gone = false;
  static inline bool ended_after_pool = false;
  static inline bool ended = false;

  ~HeldAtThreadEnd() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(500), [] { return pool_gone; });
    ended_after_pool = pool_gone;
    ended = true;
    changed.notify_all();
  }
};

TEST(OwnedThreads, APoolHasJoinedItsThreadsWhenItGoes) {
  {
    BlockingPool pool;
    pool.submit([] {
      thread_local HeldAtThreadEnd held;
      (void)held;
    });
  }
  std::unique_lock lock(HeldAtThreadEnd::mutex);
  const bool ended_before_return = HeldAtThreadEnd::ended;
  HeldAtThreadEnd::pool_gone = true;
  HeldAtThreadEnd::changed.notify_all();
  HeldAtThreadEnd::changed.wait(lock, [] { return HeldAtThreadEnd::ended; });
  EXPECT_TRUE(ended_before_return);
  EXPECT_FALSE(HeldAtThreadEnd::ended_after_pool);
}

TEST(OwnedThreads, APoolAsksItsTasksToStopWhenItGoes) {
  std::atomic<bool> stopped{false};
  {
    BlockingPool pool;
    pool.submit([&](std::stop_token stop) { stopped = wait_or_stop(stop, std::chrono::hours(1)); });
  }
  EXPECT_TRUE(stopped);
}

TEST(OwnedThreads, AStoppedWorkerLeavesAReadOnAPipeStillOpen) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  std::vector<std::string> lines;
  std::atomic<bool> first_line{false};
  {
    Worker reader([&](std::stop_token stop) {
      read_lines(read_end.get(), stop, [&](std::string line) {
        lines.push_back(std::move(line));
        first_line = true;
        first_line.notify_all();
      });
    });
    ASSERT_EQ(::write(write_end.get(), "one\ntwo", 7), 7);
    first_line.wait(false);
  }
  // The write end is still open: only the stop ended the read, and the unfinished line is not a line.
  EXPECT_EQ(lines, std::vector<std::string>{"one"});
}

TEST(OwnedThreads, TheWakeRunsOnTheStoppingThread) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  Worker worker(
      [&](std::stop_token) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
      },
      [&] {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
      });
  worker.request_stop();
  worker.join();
  EXPECT_TRUE(released);
  EXPECT_FALSE(worker.running());
}

}  // namespace
}  // namespace trovalex
