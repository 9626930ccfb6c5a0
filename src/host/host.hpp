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

// A rectangle in logical pixels: the site view's place in the main window's client area, or a hole's
// place in the site view.
struct SiteBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A rounded rectangle cut out of the site view, in the units of its region (see `site_view_scale`): the
// left and top edges inside the hole, the right and bottom edges outside it, and the width and height of
// the corners' ellipse.
struct SiteHole {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int corner = 0;
};

// What the site view does with what happens in it. The host calls these on the main thread; they never
// block.
struct SiteViewHandlers {
  // The view is about to go to `address`: true lets it. `frame_known` is false when the host cannot tell
  // the page's own navigation from one of its frames' (a load the user did not start); the host then asks
  // again, with true, when the answer for a navigation of the page itself arrives.
  std::function<bool(const std::string& address, bool frame_known)> navigation;
  // The page asks for a new window showing `address`. The host never opens one.
  std::function<void(const std::string& address)> new_window;
  // Where a download of `address` is saved; `proposed_name` is the file name the host would use (empty
  // when it has none).
  std::function<std::filesystem::path(const std::string& address, const std::string& proposed_name)>
      download_destination;
  // A download ended, well or not, into `path` when one is known.
  std::function<void(bool ok, const std::optional<std::filesystem::path>& path)> download_finished;
};

// How the site view is made.
struct SiteViewSetup {
  std::string url;         // the first address
  SiteBounds bounds;       // width and height at least 1
  std::string user_agent;  // the whole user-agent text
  std::string background;  // "#rrggbb", opaque
  SiteViewHandlers handlers;
};

// Why the main view's page process ended.
enum class PageProcessEnd {
  Crashed,
  OutOfMemory,  // past the memory limit the web engine sets it
  Requested,    // the program asked for it
};

class Host {
 public:
  virtual ~Host() = default;

  // Runs `task` on the main thread: at once when called there, else posted to the main loop.
  virtual void run_on_main(std::function<void()> task) = 0;

  // Sends an event to the page of the main view, from any thread. Events sent before the page has loaded
  // are queued until it has. A null payload sends an event without data.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // The same with the payload given as JSON text, sent as it stands, so its members keep the writer's order.
  virtual void emit_json_text(std::string_view event, std::string payload_json) = 0;
  // Calls `done` on the main thread once the page has run every event sent before this call (or could not:
  // no page, a page that went away). A source of many events sends its next ones only then, so the page
  // never has more of them waiting than one batch.
  virtual void after_page_events(std::function<void()> done) { run_on_main(std::move(done)); }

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

  // The site view: a second web view laid over the main one, in the main window, with a storage of its
  // own and no way to call commands. It is made by `create_site_view` and lives as long as the window.
  // Main thread only; failures come back as the host's own texts.
  virtual bool site_view_exists() = 0;
  virtual Result<void> create_site_view(const SiteViewSetup& setup) = 0;
  virtual Result<void> set_site_view_bounds(const SiteBounds& bounds) = 0;
  virtual Result<void> load_site_view(const std::string& url) = 0;
  virtual Result<void> show_site_view() = 0;
  virtual Result<void> hide_site_view() = 0;
  virtual Result<void> focus_site_view() = 0;
  // Puts the site view above the main view. Failures are ignored.
  virtual void stack_site_view() = 0;
  // Units of the site view's region per logical pixel; none when it cannot be read.
  virtual std::optional<double> site_view_scale() = 0;
  // Cuts `hole` out of the site view, so the main view shows through it; none makes it whole again.
  // Failures are ignored.
  virtual void cut_site_view_hole(const std::optional<SiteHole>& hole) = 0;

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
