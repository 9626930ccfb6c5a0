#include "platform/linux/site_view.hpp"

#include <algorithm>
#include <vector>

#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include "core/service_config.hpp"
#include "platform/linux/glib_ptr.hpp"
#include "platform/linux/web_languages.hpp"
#include "session/site_view.hpp"

namespace trovalex::gtk {

namespace {

// Set on a download once it failed, so that its end reports the failure.
constexpr const char* kFailedKey = "trovalex-download-failed";

int at_least_one(int value) {
  return std::max(value, 1);
}

std::string text_or_empty(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

#ifdef TROVALEX_TEST_HOOKS
// The test build talks to a fake service whose certificate is given in a file: the view trusts it for
// the service's host, as the core's own requests do.
void trust_test_certificate(WebKitWebContext* context) {
  const auto& config = service_config();
  const auto site = parse_address(config.base_url);
  if (!config.ca_file || !site) return;
  GList* certificates = g_tls_certificate_list_new_from_file(config.ca_file->c_str(), nullptr);
  for (GList* item = certificates; item != nullptr; item = item->next) {
    webkit_web_context_allow_tls_certificate_for_host(context, G_TLS_CERTIFICATE(item->data),
                                                      site->host.c_str());
  }
  g_list_free_full(certificates, g_object_unref);
}
#endif

// The site's cookies, storage and cache hold the user's session on the site: their folders are the user's
// alone, also when an earlier run left them open to others.
void make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
}

}  // namespace

struct SiteView::Impl {
  GtkOverlay* overlay = nullptr;  // one reference held, released in the destructor
  ObjectPtr<WebKitWebContext> context;
  ObjectPtr<WebKitUserContentManager> content;
  WebKitWebView* view = nullptr;  // one reference held, released in the destructor
  SiteViewHandlers handlers;
  GdkRectangle place{0, 0, 1, 1};
  std::optional<SiteHole> hole;

  GtkWidget* widget() const { return GTK_WIDGET(view); }

  // The overlay asks where its children go: the site view goes where the page said.
  static gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (child != self->widget()) return FALSE;
    *allocation = self->place;
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string uri =
            text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        // WebKit asks the same for the page and for its frames. A click or a form the user sent is the
        // user's own move; any other load may be a frame's, and is decided again when its answer shows
        // whether it is the page's.
        const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
        const bool frame_known = webkit_navigation_action_is_user_gesture(action) ||
                                 kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                                 kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED;
        if (self->handlers.navigation && self->handlers.navigation(uri, frame_known)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string uri =
            text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        webkit_policy_decision_ignore(decision);
        if (self->handlers.new_window) self->handlers.new_window(uri);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const std::string uri =
            text_or_empty(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
        if (self->handlers.navigation && !self->handlers.navigation(uri, true)) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        // WebKit's own choice: show the page, or download an attachment.
        return FALSE;
      }
      default:
        return FALSE;
    }
  }

  // No second window is ever made.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->handlers.download_destination) return FALSE;
    WebKitURIRequest* request = webkit_download_get_request(download);
    const std::string uri =
        request != nullptr ? text_or_empty(webkit_uri_request_get_uri(request)) : std::string();
    const std::filesystem::path target =
        self->handlers.download_destination(uri, text_or_empty(suggested_name));
    std::unique_ptr<char, GFreeDeleter> target_uri(g_filename_to_uri(target.c_str(), nullptr, nullptr));
    if (!target_uri) {
      webkit_download_cancel(download);
      return TRUE;
    }
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, target_uri.get());
    return TRUE;
  }

  static void on_download_failed(WebKitDownload* download, GError*, gpointer) {
    g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
  }

  static void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const bool ok = g_object_get_data(G_OBJECT(download), kFailedKey) == nullptr;
    std::optional<std::filesystem::path> path;
    if (const char* destination = webkit_download_get_destination(download)) {
      std::unique_ptr<char, GFreeDeleter> file(g_filename_from_uri(destination, nullptr, nullptr));
      if (file) path = std::filesystem::path(file.get());
    }
    if (self->handlers.download_finished) self->handlers.download_finished(ok, path);
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), data);
  }

  // What stays of the view around the hole, in its own coordinates.
  cairo_region_t* kept_region() const {
    GtkAllocation size;
    gtk_widget_get_allocation(widget(), &size);
    const cairo_rectangle_int_t whole = {0, 0, at_least_one(size.width), at_least_one(size.height)};
    cairo_region_t* kept = cairo_region_create_rectangle(&whole);
    for (const PixelRect& pixels : hole_pixels(*hole, whole.width, whole.height)) {
      const cairo_rectangle_int_t cut = {pixels.x, pixels.y, pixels.width, pixels.height};
      cairo_region_subtract_rectangle(kept, &cut);
    }
    return kept;
  }

  // The window the overlay made for the view (the view's own window is inside it), else the view's own.
  GdkWindow* holder_window() const {
    GdkWindow* holder = gtk_widget_get_parent_window(widget());
    if (holder != nullptr && holder != gtk_widget_get_window(GTK_WIDGET(overlay))) return holder;
    return gtk_widget_get_window(widget());
  }

  void apply_hole() {
    GdkWindow* window = holder_window();
    if (window == nullptr) return;
    if (!hole) {
      gdk_window_shape_combine_region(window, nullptr, 0, 0);
      gdk_window_input_shape_combine_region(window, nullptr, 0, 0);
      return;
    }
    // GTK draws a window of its own whole, whatever its shape; the display server clips a native window
    // to it (X11). Where no native window can be had, the shape still lets the pointer through.
    (void)gdk_window_ensure_native(window);
    cairo_region_t* kept = kept_region();
    gdk_window_shape_combine_region(window, kept, 0, 0);
    gdk_window_input_shape_combine_region(window, kept, 0, 0);
    cairo_region_destroy(kept);
  }
};

SiteView::SiteView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SiteView::~SiteView() {
  Impl& d = *impl_;
  if (d.overlay != nullptr) {
    g_signal_handlers_disconnect_by_data(d.overlay, &d);
    g_object_unref(d.overlay);
  }
  if (d.context) g_signal_handlers_disconnect_by_data(d.context.get(), &d);
  if (d.view != nullptr) {
    g_signal_handlers_disconnect_by_data(d.view, &d);
    g_object_unref(d.view);
  }
}

Result<std::unique_ptr<SiteView>> SiteView::create(GtkOverlay* overlay, const SiteViewFolders& folders,
                                                   const SiteViewSetup& setup) {
  if (overlay == nullptr) return make_error("fenêtre principale introuvable");
  auto impl = std::make_unique<Impl>();
  Impl& d = *impl;
  d.overlay = GTK_OVERLAY(g_object_ref(overlay));
  d.handlers = setup.handlers;

  // Its own storage: the site's cookies and data never mix with the interface's.
  const std::string data = (folders.data_dir / "siteview").string();
  const std::string cache = (folders.cache_dir / "siteview").string();
  make_private_folder(data);
  make_private_folder(cache);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  if (manager == nullptr) return make_error("stockage de la vue du site indisponible");
  const std::string cookies = (folders.data_dir / "siteview" / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  d.context = ObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager));
  g_object_unref(manager);
  if (!d.context) return make_error("contexte web du site indisponible");
  apply_user_languages(d.context.get());
#ifdef TROVALEX_TEST_HOOKS
  trust_test_certificate(d.context.get());
#endif
  g_signal_connect(d.context.get(), "download-started", G_CALLBACK(Impl::on_download_started), &d);

  // A content manager of its own, left empty: no script of the application and no message handler.
  d.content = ObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  GtkWidget* made = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", d.context.get(),
                                            "user-content-manager", d.content.get(), nullptr));
  if (made == nullptr) return make_error("vue du site indisponible");
  d.view = WEBKIT_WEB_VIEW(g_object_ref_sink(made));
  WebKitSettings* settings = webkit_web_view_get_settings(d.view);
  webkit_settings_set_user_agent(settings, setup.user_agent.c_str());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GdkRGBA background;
  if (gdk_rgba_parse(&background, setup.background.c_str())) {
    background.alpha = 1.0;
    webkit_web_view_set_background_color(d.view, &background);
  }
  g_signal_connect(d.view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), &d);
  g_signal_connect(d.view, "create", G_CALLBACK(Impl::on_create), &d);
  g_signal_connect_swapped(d.view, "size-allocate", G_CALLBACK(+[](gpointer site_impl) {
                             auto* self = static_cast<Impl*>(site_impl);
                             if (self->hole) self->apply_hole();
                           }),
                           &d);

  auto site = std::unique_ptr<SiteView>(new SiteView(std::move(impl)));
  (void)site->set_bounds(setup.bounds);
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(Impl::on_child_position), &d);
  gtk_overlay_add_overlay(overlay, d.widget());
  gtk_widget_show(d.widget());
  webkit_web_view_load_uri(d.view, setup.url.c_str());
  return site;
}

Result<void> SiteView::set_bounds(const SiteBounds& bounds) {
  Impl& d = *impl_;
  d.place = GdkRectangle{region_coordinate(bounds.x), region_coordinate(bounds.y),
                         at_least_one(region_coordinate(bounds.width)),
                         at_least_one(region_coordinate(bounds.height))};
  gtk_widget_queue_resize(d.widget());
  return {};
}

Result<void> SiteView::load(const std::string& url) {
  webkit_web_view_load_uri(impl_->view, url.c_str());
  return {};
}

Result<void> SiteView::show() {
  gtk_widget_show(impl_->widget());
  return {};
}

Result<void> SiteView::hide() {
  gtk_widget_hide(impl_->widget());
  return {};
}

Result<void> SiteView::focus() {
  gtk_widget_grab_focus(impl_->widget());
  return {};
}

void SiteView::stack() {
  // The overlay draws its main child (the interface) first and its overlays after, in their order.
  gtk_overlay_reorder_overlay(impl_->overlay, impl_->widget(), -1);
}

void SiteView::cut_hole(const std::optional<SiteHole>& hole) {
  impl_->hole = hole;
  impl_->apply_hole();
}

void SiteView::reload() {
  webkit_web_view_reload(impl_->view);
}

}  // namespace trovalex::gtk
