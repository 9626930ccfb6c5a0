// The main window's size, place and state, remembered across runs in ".window-state.json".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace trovalex {

inline constexpr const char* kWindowStateFile = ".window-state.json";

struct WindowState {
  int width = 0;
  int height = 0;
  std::optional<int> x, y;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

// The stored state of one window; none when the file or the window's entry is missing or unreadable.
// A window is never restored hidden, nor smaller than its minimum size.
std::optional<WindowState> load_window_state(const std::filesystem::path& file, const std::string& label,
                                             int min_width, int min_height);

// The part of a screen where windows go (without panels and docks), in the screen's coordinates.
struct WorkArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The state as it can be shown in `area`: no larger than the area (nor smaller than the minimum size), and
// wholly inside it when it has a place. An empty area (the screen is unknown) changes nothing.
WindowState fit_window_state(WindowState state, const WorkArea& area, int min_width, int min_height);

// Stores one window's state, keeping the other windows' entries.
Result<void> save_window_state(const std::filesystem::path& file, const std::string& label,
                               const WindowState& state);

}  // namespace trovalex
