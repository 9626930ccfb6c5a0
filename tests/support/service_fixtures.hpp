#pragma once

// What the tests of code that talks to the service or answers the page share: the fake service standing for
// the program's service with a signed-in session, a dispatcher called as the page calls it, and a clock that
// moves only when the code under test waits.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/blocking_pool.hpp"
#include "net/transfer.hpp"
#include "program/command_table.hpp"
#include "support/fake_host.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace trovalex::testing {

// The fake service is the program's service and the session store in `dir` holds a token; both are put back
// as the build has them after the test.
class SignedIn : public ::testing::Test {
 protected:
  explicit SignedIn(std::string token = "tok-1") : token_(std::move(token)) {}
  void SetUp() override;
  void TearDown() override;

  // The service's address becomes a port where nothing listens.
  void unreachable();

  TempDir dir;
  FakeService fake{dir / "certs"};

 private:
  std::string token_;
};

// A command's answer as the page gets it.
struct Answer {
  bool ok = false;
  nlohmann::json value;  // the value, or the error text
  std::string code;      // the failure's machine code, when it has one
};

// Calls commands through a dispatcher over one command table, as the page sends them, and waits for each
// answer on the fake host.
template <class Base = ::testing::Test>
class PageCalls : public Base {
 protected:
  using Base::Base;

  // The dispatcher answers the commands of `specs` from now on.
  void serve(std::vector<CommandSpec> specs) {
    auto table = CommandTable::build(std::move(specs));
    ASSERT_TRUE(table) << table.message();
    dispatcher = std::make_unique<Dispatcher>(std::move(table).value(), host, pool);
  }

  // One call as the page sends it: `args_text` is the JSON text of the arguments object.
  Answer call_text(const std::string& command, const std::string& args_text) {
    auto answer = std::make_shared<std::optional<Answer>>();
    dispatcher->handle(PageCall{
        command, args_text, std::make_shared<Replier>([answer](bool ok, std::string body, std::string code) {
          *answer = Answer{ok, nlohmann::json::parse(body), std::move(code)};
        })});
    EXPECT_TRUE(host.pump_until([&] { return answer->has_value(); })) << command;
    return answer->value_or(Answer{false, "no answer", {}});
  }
  Answer call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    return call_text(command, args.dump());
  }

  FakeHost host;
  BlockingPool pool;
  std::unique_ptr<Dispatcher> dispatcher;
};

// A clock that moves only when the code under test sleeps; `as<Waits>()` hands it over in the {now, sleep}
// form the code takes.
struct FakeClock {
  std::chrono::steady_clock::time_point at{};
  std::vector<long> sleeps;

  template <class Waits>
  Waits as() {
    return Waits{[this] { return at; },
                 [this](std::chrono::seconds s) {
                   sleeps.push_back(static_cast<long>(s.count()));
                   at += s;
                 }};
  }
};

// While it lives, every speed floor is judged over `window` instead of its own time. libcurl measures the
// pace over the last 5 s or so, so a floor judged over 1 s ends a transfer that has moved nothing for 6 to 7
// s.
struct SpeedFloorWindow {
  explicit SpeedFloorWindow(std::chrono::seconds window) { set_speed_floor_window_for_tests(window); }
  ~SpeedFloorWindow() { set_speed_floor_window_for_tests(std::nullopt); }
  SpeedFloorWindow(const SpeedFloorWindow&) = delete;
  SpeedFloorWindow& operator=(const SpeedFloorWindow&) = delete;
};

}  // namespace trovalex::testing
