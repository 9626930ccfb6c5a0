#include "app/window_state.hpp"

#include <climits>

#include <gtest/gtest.h>

#include "core/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using testing::TempDir;

constexpr int kMinWidth = 800;
constexpr int kMinHeight = 600;

struct StoredCase {
  const char* entry;  // the stored entry of the window "main"
  // What it opens as on a 1400 × 1000 work area at (0, 0); width 0: nothing is restored.
  int width, height;
  std::optional<int> x, y;
};

TEST(WindowState, StoredStateIsFittedToTheWorkArea) {
  const StoredCase cases[] = {
      {R"({"width": 1000, "height": 700, "x": 100, "y": 50})", 1000, 700, 100, 50},
      {R"({"width": 1000, "height": 700})", 1000, 700, std::nullopt, std::nullopt},
      {R"({"width": 1000, "height": 700, "x": 100})", 1000, 700, std::nullopt, std::nullopt},
      // Larger than the screen: as large as the work area, at its corner.
      {R"({"width": 100000000000, "height": 900, "x": 10, "y": 10})", 1400, 900, 0, 10},
      {R"({"width": 1000, "height": 100000000000})", 1000, 1000, std::nullopt, std::nullopt},
      {R"({"width": 18446744073709551615, "height": -100000000000})", 1400, kMinHeight, std::nullopt,
       std::nullopt},
      // Off the screen: moved back so that the whole window is on it.
      {R"({"width": 1000, "height": 700, "x": 100000000000, "y": -100000000000})", 1000, 700, 400, 0},
      {R"({"width": 1000, "height": 700, "x": -2147483648, "y": 2147483647})", 1000, 700, 0, 300},
      {R"({"width": 1000, "height": 700, "x": 1300, "y": 900})", 1000, 700, 400, 300},
      {R"({"width": 1000, "height": 700, "x": -300, "y": 0})", 1000, 700, 0, 0},
      // Smaller than the minimum: the minimum.
      {R"({"width": 10, "height": -5, "x": 0, "y": 0})", kMinWidth, kMinHeight, 0, 0},
      // Not a size: nothing is restored.
      {R"({"width": 1e11, "height": 700})", 0, 0, std::nullopt, std::nullopt},
      {R"({"width": "1000", "height": 700})", 0, 0, std::nullopt, std::nullopt},
  };
  TempDir dir;
  const auto file = dir / ".window-state.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_TRUE(write_file_atomic(file, std::string(R"({"main": )") + c.entry + "}"));
    const auto stored = load_window_state(file, "main", kMinWidth, kMinHeight);
    if (c.width == 0) {
      EXPECT_FALSE(stored);
      continue;
    }
    ASSERT_TRUE(stored);
    const WindowState fitted = fit_window_state(*stored, WorkArea{0, 0, 1400, 1000}, kMinWidth, kMinHeight);
    EXPECT_EQ(fitted.width, c.width);
    EXPECT_EQ(fitted.height, c.height);
    EXPECT_EQ(fitted.x, c.x);
    EXPECT_EQ(fitted.y, c.y);
    EXPECT_TRUE(fitted.visible);
  }
}

struct AreaCase {
  WorkArea area;
  WindowState state;
  int width, height, x, y;
};

TEST(WindowState, FitsAnyWorkArea) {
  const auto at = [](int w, int h, int x, int y) {
    WindowState s;
    s.width = w;
    s.height = h;
    s.x = x;
    s.y = y;
    return s;
  };
  const AreaCase cases[] = {
      // A second monitor to the left of the first, with a panel on top.
      {{-1920, 32, 1920, 1048}, at(1000, 700, -1800, 0), 1000, 700, -1800, 32},
      {{-1920, 32, 1920, 1048}, at(INT_MAX, INT_MAX, INT_MIN, INT_MIN), 1920, 1048, -1920, 32},
      {{-1920, 32, 1920, 1048}, at(1000, 700, INT_MAX, INT_MAX), 1000, 700, -1000, 380},
      // A work area smaller than the minimum size: the minimum, at the area's corner.
      {{100, 100, 640, 480}, at(1000, 700, 500, 500), kMinWidth, kMinHeight, 100, 100},
      // Areas at the ends of the coordinates.
      {{INT_MAX - 1000, INT_MAX - 1000, 1000, 1000},
       at(INT_MAX, 900, INT_MIN, INT_MAX),
       1000,
       900,
       INT_MAX - 1000,
       INT_MAX - 900},
      {{INT_MIN, INT_MIN, INT_MAX, INT_MAX},
       at(INT_MAX, INT_MAX, INT_MAX, INT_MAX),
       INT_MAX,
       INT_MAX,
       INT_MIN,
       INT_MIN},
      // No screen known: left as stored.
      {{0, 0, 0, 0}, at(5000, 5000, -9000, 9000), 5000, 5000, -9000, 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.area.x << "," << c.area.y << " " << c.area.width << "x"
                                      << c.area.height << " / " << c.state.width << "x" << c.state.height);
    const WindowState fitted = fit_window_state(c.state, c.area, kMinWidth, kMinHeight);
    EXPECT_EQ(fitted.width, c.width);
    EXPECT_EQ(fitted.height, c.height);
    EXPECT_EQ(fitted.x, c.x);
    EXPECT_EQ(fitted.y, c.y);
  }
}

}  // namespace
}  // namespace trovalex
