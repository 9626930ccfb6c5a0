// What the core needs of the window system. The Linux host implements it on GTK and WebKitGTK; tests use
// a fake. No toolkit header appears here.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace trovalex {

// One file-type filter of a file dialog: its display name and its extensions, without dots.
struct FileFilter {
  std::string label;
  std::vector<std::string> extensions;
};

// An open dialog. Without a title the system's default one shows.
struct OpenDialogRequest {
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
  bool multiple = false;
};

// A save dialog proposing `suggested_name`. Without a title or a folder the system's defaults apply.
struct SaveDialogRequest {
  std::optional<std::string> title;
  std::string suggested_name;
  std::optional<std::filesystem::path> folder;
  std::vector<FileFilter> filters;
};

class Host {
 public:
  virtual ~Host() = default;

  // Runs `task` on the main thread: at once when called there, else posted to the main loop.
  virtual void run_on_main(std::function<void()> task) = 0;

  // Sends an event to the page of the main view, from any thread. Events sent before the page has loaded
  // are queued until it has. A null payload sends an event without data.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

  // Lets the page load one more local file, until the process ends.
  virtual void grant_local_file(const std::filesystem::path& path) = 0;

  // Asks the main loop to end and the program to exit with `code`.
  virtual void exit_app(int code) = 0;

  // The main window: un-minimise, show and focus it; hide it. Any thread.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  // Whether the main window is shown; no value when there is none. Any thread.
  virtual std::optional<bool> main_window_visible() = 0;
  // Reloads the main view's current page; false when there is no main view. Any thread.
  virtual bool reload_main_view() = 0;
  // Reloads the site view's page when there is one. Any thread.
  virtual void reload_site_view() = 0;

  // File dialogs, modal over the main window. Any thread: the dialog runs on the main thread while the
  // caller waits for the user to close it (a worker thread blocks; the main thread runs a nested loop).
  // Any failure of the dialog counts as a cancel.
  // The chosen files that are local paths, in the dialog's order; empty when the user cancels.
  virtual std::vector<std::filesystem::path> open_file_dialog(const OpenDialogRequest& request) = 0;
  // The chosen target when it is a local path; none when the user cancels.
  virtual std::optional<std::filesystem::path> save_file_dialog(const SaveDialogRequest& request) = 0;

  // Opens an address with the system's default handler, unchanged. Any thread.
  virtual Result<void> open_uri(const std::string& uri) = 0;

  // Sets the texts of the tray menu's two items; an absent text leaves its item unchanged. Nothing when
  // there is no tray icon. Main thread.
  virtual void set_tray_labels(const std::optional<std::string>& open,
                               const std::optional<std::string>& quit) = 0;
};

}  // namespace trovalex
