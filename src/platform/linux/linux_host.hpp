// The host on GTK 3 and WebKitGTK 4.1: the main window and its web view, the page's scheme, the command
// channel and the events to the page.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/window_state.hpp"
#include "host/host.hpp"

namespace trovalex::gtk {

struct HostOptions {
  std::filesystem::path data_dir;   // window state and web view storage live here
  std::filesystem::path cache_dir;  // web view caches
  bool automation = false;          // let WebKitWebDriver drive the main view (test build only)
};

class LinuxHost final : public Host {
 public:
  explicit LinuxHost(HostOptions options);
  ~LinuxHost() override;
  LinuxHost(const LinuxHost&) = delete;
  LinuxHost& operator=(const LinuxHost&) = delete;

  // Where the page's calls go; set before the window is built.
  void set_call_handler(std::function<void(PageCall)> handler);

  // The main window's events, answered by the close and quit rules.
  struct WindowHandlers {
    std::function<bool()> close_requested;  // true: the window may close
    std::function<bool()> exit_requested;   // true: the program may end
    std::function<void()> focus_gained;
    std::function<void()> resized;
    // The main view's page process ended; called from the main loop after the engine's signal.
    std::function<void(PageProcessEnd)> page_process_ended;
  };
  void set_window_handlers(WindowHandlers handlers);

  // Builds the tray icon; fails with a description (the program then runs without one).
  Result<void> build_tray(std::function<void()> open, std::function<void()> quit);

  // Creates the main window and its view and starts loading the page. Fails with a description.
  Result<void> build_main_window();

  // Runs the main loop until exit_app; returns the exit code.
  int run();

  void run_on_main(std::function<void()> task) override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void exit_app(int code) override;
  void emit_json_text(std::string_view event, std::string payload_json) override;
  void after_page_events(std::function<void()> done) override;
  void grant_local_file(const std::filesystem::path& path) override;
  void show_main_window() override;
  void hide_main_window() override;
  std::optional<bool> main_window_visible() override;
  bool reload_main_view() override;
  void reload_site_view() override;
  bool site_view_exists() override;
  Result<void> create_site_view(const SiteViewSetup& setup) override;
  Result<void> set_site_view_bounds(const SiteBounds& bounds) override;
  Result<void> load_site_view(const std::string& url) override;
  Result<void> show_site_view() override;
  Result<void> hide_site_view() override;
  Result<void> focus_site_view() override;
  void stack_site_view() override;
  std::optional<double> site_view_scale() override;
  void cut_site_view_hole(const std::optional<SiteHole>& hole) override;
  void set_tray_labels(const std::optional<std::string>& open,
                       const std::optional<std::string>& quit) override;
  Result<void> open_uri(const std::string& uri) override;
  std::vector<std::filesystem::path> open_file_dialog(const OpenDialogRequest& request) override;
  std::optional<std::filesystem::path> save_file_dialog(const SaveDialogRequest& request) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace trovalex::gtk
