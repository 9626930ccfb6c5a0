#include "platform/linux/single_instance.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace trovalex::gtk {
namespace {

using Role = SingleInstance::Role;

TEST(SingleInstance, ASecondStartIsAnsweredByTheFirstWhichShowsItsWindow) {
  testing::TempDir dir;
  std::atomic<int> shown{0};
  Role role = Role::Secondary;
  auto first = SingleInstance::acquire(
      dir.path(), [&] { return ++shown, true; }, role);
  ASSERT_TRUE(first) << first.message();
  EXPECT_EQ(role, Role::Primary);

  for (int k = 1; k <= 2; ++k) {
    auto second = SingleInstance::acquire(
        dir.path(), [] { return true; }, role);
    ASSERT_TRUE(second) << second.message();
    EXPECT_EQ(role, Role::Secondary);
    EXPECT_EQ(shown, k);
  }
}

TEST(SingleInstance, AStartWhileTheFirstEndsWaitsForItAndTakesItsPlace) {
  testing::TempDir dir;
  std::promise<void> asked;
  std::atomic<bool> answered{false};
  Role role = Role::Secondary;
  auto first = SingleInstance::acquire(
      dir.path(),
      [&] {
        if (!answered.exchange(true)) asked.set_value();
        return false;  // quitting
      },
      role);
  ASSERT_TRUE(first) << first.message();

  auto second = std::async(std::launch::async, [&] {
    Role second_role = Role::Primary;
    auto instance = SingleInstance::acquire(
        dir.path(), [] { return true; }, second_role);
    return std::make_pair(std::move(instance), second_role);
  });
  // The second start waits while the first still holds the lock...
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // ... and goes on in its place once the first has ended.
  first.value().reset();
  auto [instance, second_role] = second.get();
  ASSERT_TRUE(instance) << instance.message();
  EXPECT_EQ(second_role, Role::Successor);

  // It now answers the next start itself.
  auto third = SingleInstance::acquire(
      dir.path(), [] { return true; }, role);
  ASSERT_TRUE(third) << third.message();
  EXPECT_EQ(role, Role::Secondary);
}

}  // namespace
}  // namespace trovalex::gtk
