// The site view on GTK and WebKitGTK: a second web view laid over the main one in the window's overlay,
// with a web context and a storage of its own, no user script and no message handler (its pages can call
// no command). What it lets its pages do is decided by the handlers the core gives it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "core/result.hpp"
#include "host/host.hpp"

namespace trovalex::gtk {

// Where the view keeps its cookies and storage, and its caches.
struct SiteViewFolders {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
};

class SiteView {
 public:
  // Makes the view as an overlay child of `overlay` (above the main view) and starts loading the setup's
  // address. Main thread.
  static Result<std::unique_ptr<SiteView>> create(GtkOverlay* overlay, const SiteViewFolders& folders,
                                                  const SiteViewSetup& setup);
  ~SiteView();
  SiteView(const SiteView&) = delete;
  SiteView& operator=(const SiteView&) = delete;

  // Main thread, all of them.
  Result<void> set_bounds(const SiteBounds& bounds);
  Result<void> load(const std::string& url);
  Result<void> show();
  Result<void> hide();
  Result<void> focus();
  void stack();
  void cut_hole(const std::optional<SiteHole>& hole);
  void reload();

  struct Impl;

 private:
  explicit SiteView(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trovalex::gtk
