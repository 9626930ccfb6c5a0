// The notification-area icon (a StatusNotifierItem through libayatana-appindicator) with its two-item menu.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace trovalex::gtk {

struct TrayHandlers {
  std::function<void()> open;
  std::function<void()> quit;
};

class Tray {
 public:
  // Builds the icon and its menu. Fails when the session has no tray host (no StatusNotifierWatcher on the
  // session bus): an icon nobody shows would hide the window for good. `icon_dir` receives the icon file.
  static Result<std::unique_ptr<Tray>> build(const std::filesystem::path& icon_dir, TrayHandlers handlers);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray();

  // Sets the texts of the two items; an absent text leaves its item unchanged.
  void set_labels(const std::optional<std::string>& open, const std::optional<std::string>& quit);

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trovalex::gtk
