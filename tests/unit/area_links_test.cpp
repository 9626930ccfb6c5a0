#include "program/area_links.hpp"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "app/quit_rules.hpp"
#include "core/app_state.hpp"

namespace trovalex {
namespace {

ChildProcess sleeper() {
  auto child = ChildProcess::spawn({{"/bin/sleep", "600"}});
  EXPECT_TRUE(child);
  return std::move(child).value();
}

// Whether the child held in `slot` has ended; a stop that never came shows as the generous bound passing.
bool child_ended(const SlotHandle<ChildProcess>& slot) {
  return slot->with([](std::optional<ChildProcess>& child) {
    return child && child->wait_for(std::chrono::seconds(20)).has_value();
  });
}

// The window's rules stop what the areas above them run only through what the program hands down: signing
// out ends both video-downloader runs, quitting ends the live clipper as well.
TEST(AreaLinks, SigningOutAndQuittingReachTheDownloadsAndTheLiveClipper) {
  link_areas();
  AppState state{RuntimePaths{}};
  state.link_import_slot->with([](std::optional<ChildProcess>& slot) { slot = sleeper(); });
  state.video_download_slot->with([](std::optional<ChildProcess>& slot) { slot = sleeper(); });
  stop_downloads(state);
  EXPECT_TRUE(child_ended(state.link_import_slot));
  EXPECT_TRUE(child_ended(state.video_download_slot));

  state.link_import_slot->with([](std::optional<ChildProcess>& slot) { slot = sleeper(); });
  state.live_slot->with([](std::optional<LiveProcess>& live) {
    live = LiveProcess{sleeper(), nullptr, "a"};
  });
  stop_children(state);
  EXPECT_FALSE(state.live_slot->occupied());  // taken out and reaped by the stop
  EXPECT_TRUE(child_ended(state.link_import_slot));
}

}  // namespace
}  // namespace trovalex
