// A host without a window: main-thread tasks queue until the test runs them; events are recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/host.hpp"

namespace trovalex::testing {

class FakeHost : public Host {
 public:
  FakeHost() : main_thread_(std::this_thread::get_id()) {}

  void run_on_main(std::function<void()> task) override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void exit_app(int code) override { exit_codes.push_back(code); }
  void grant_local_file(const std::filesystem::path& path) override { granted.push_back(path); }

  std::vector<std::filesystem::path> granted;
  std::vector<int> exit_codes;

  // Runs queued main-thread tasks until `done` holds or the time runs out; returns `done()`.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Runs the tasks queued so far.
  void pump();

  std::vector<std::pair<std::string, nlohmann::json>> events();

 private:
  std::thread::id main_thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace trovalex::testing
