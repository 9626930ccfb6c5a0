// The main window's size, place and modes: restored from the stored state at start, followed while it is
// shown normally, stored when it closes; and whether a change of size or scale calls for a new layout.
#pragma once

#include <filesystem>

#include <gtk/gtk.h>

#include "app/window_state.hpp"

namespace trovalex::gtk {

class WindowPlace {
 public:
  explicit WindowPlace(std::filesystem::path state_file) : state_file_(std::move(state_file)) {}

  // Applies the stored state, brought back into the work area of its monitor, to a window not yet shown.
  void restore(GtkWindow* window);
  // Keeps the window's size and place as they are while it is shown normally.
  void capture(GtkWidget* window);
  // Captures, then writes the state file; a failure is said on the log.
  void save(GtkWidget* window);
  // True when the size or scale factor changed since the last call, the first call excepted.
  bool relayout_needed(GtkWidget* window);

 private:
  const std::filesystem::path state_file_;
  WindowState last_state_;
  bool have_state_ = false;
  int last_width_ = 0, last_height_ = 0, last_scale_ = 0;
};

}  // namespace trovalex::gtk
