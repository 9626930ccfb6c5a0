// Reports are sent on the background pool. Every test ends only once none is on its way, so that a sending
// thread never outlives the process's exit, whose handlers destroy the settings it reads.
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "report/report_sender.hpp"

namespace {

class ReportsSent : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& test) override {
    if (!trovalex::wait_for_background_reports(std::chrono::seconds(60))) {
      std::fprintf(stderr, "%s: a report was still being sent 60 s after the test\n", test.name());
    }
  }
};

[[maybe_unused]] const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ReportsSent);
  return true;
}();

}  // namespace
