/*
 * Carries the main window's geometry and modes from one run to the next. restore reads the state
 * file, fits the result to a monitor and applies it; save goes through capture, then writes the
 * copy held in last_state_. Size and place in that copy are refreshed only outside maximized and
 * fullscreen mode, so a window closed maximized keeps its last normal size. relayout_needed works
 * apart, on three last_ fields of its own.
 */
#include "platform/linux/window_place.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

#include "app_config.hpp"

namespace trovalex::gtk {

namespace {

// The work area of the monitor that holds the window's stored place, else of the primary monitor (else of
// the first); empty when the display has none.
WorkArea work_area_for(const WindowState& state) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return {};
  GdkMonitor* monitor = nullptr;
  const int count = gdk_display_get_n_monitors(display);
  if (state.x && state.y) {
    for (int i = 0; i < count && monitor == nullptr; ++i) {
      GdkMonitor* candidate = gdk_display_get_monitor(display, i);
      GdkRectangle box;
      gdk_monitor_get_geometry(candidate, &box);
      // The end is exclusive: a monitor at 0 with width 1920 holds 0 to 1919, and 1920 belongs to
      // its right-hand neighbour. The sum is made in 64 bits so that a large start cannot overflow
      // int.
      const auto inside = [](int at, int start, int length) {
        return at >= start && static_cast<std::int64_t>(at) < static_cast<std::int64_t>(start) + length;
      };
      if (inside(*state.x, box.x, box.width) && inside(*state.y, box.y, box.height)) monitor = candidate;
    }
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && count > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return {};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return WorkArea{area.x, area.y, area.width, area.height};
}

}  // namespace

void WindowPlace::restore(GtkWindow* window) {
  auto stored = load_window_state(state_file_, std::string(config::kWindowLabel), config::kWindowMinWidth,
                                  config::kWindowMinHeight);
  if (!stored) return;
  // A stored size or place that no longer fits the screen (another monitor, another resolution, a damaged
  // file) is brought back into its work area.
  stored =
      fit_window_state(*stored, work_area_for(*stored), config::kWindowMinWidth, config::kWindowMinHeight);
  // Seeds the copy before any signal or capture: if the window starts maximized, capture skips its
  // size, and save then writes back this one.
  last_state_ = *stored;
  have_state_ = true;
  gtk_window_set_default_size(window, stored->width, stored->height);
  if (stored->x && stored->y) gtk_window_move(window, *stored->x, *stored->y);
  gtk_window_set_decorated(window, stored->decorated);
  if (stored->maximized) gtk_window_maximize(window);
  if (stored->fullscreen) gtk_window_fullscreen(window);
}

void WindowPlace::capture(GtkWidget* window) {
  if (window == nullptr) return;
  GdkWindow* gdk = gtk_widget_get_window(window);
  // A widget not yet realized has no GdkWindow; it then counts as neither maximized nor
  // fullscreen.
  const GdkWindowState flags = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
  last_state_.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  last_state_.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  last_state_.decorated = gtk_window_get_decorated(GTK_WINDOW(window));
  last_state_.visible = gtk_widget_get_visible(window);
  if (!last_state_.maximized && !last_state_.fullscreen) {
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    last_state_.width = w;
    last_state_.height = h;
    last_state_.x = x;
    last_state_.y = y;
  }
  have_state_ = true;
}

void WindowPlace::save(GtkWidget* window) {
  capture(window);
  // Still false when nothing was restored and no window was ever captured, so default values never
  // replace the file.
  if (!have_state_) return;
  if (auto saved = save_window_state(state_file_, std::string(config::kWindowLabel), last_state_); !saved) {
    std::fprintf(stderr, "[app] état de la fenêtre non enregistré : %s\n", saved.message().c_str());
  }
}

bool WindowPlace::relayout_needed(GtkWidget* window) {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  const int scale = gtk_widget_get_scale_factor(window);
  if (w == last_width_ && h == last_height_ && scale == last_scale_) return false;
  // Width 0 marks the first call, which only records: 1200x800 at scale 1 returns false, and the
  // same size at scale 2 then returns true.
  const bool first = last_width_ == 0;
  last_width_ = w;
  last_height_ = h;
  last_scale_ = scale;
  return !first;
}

}  // namespace trovalex::gtk
