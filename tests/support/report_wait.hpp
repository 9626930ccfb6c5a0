#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/atomic_file.hpp"

namespace trovalex::testing {

// A refused browser files a report from a thread of its own. A test that makes one waits until the report
// has gone out (its line in the send log of the data folder under `data_home`), so that the thread never
// reaches the test's service or folder after the test has ended.
inline void wait_for_sent_report(const std::filesystem::path& data_home) {
  const auto log = data_home / "com.trovalex.desktop" / "logs" / "rapport-envoi.log";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = read_file(log); text && !text->empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the report was not sent";
}

}  // namespace trovalex::testing
