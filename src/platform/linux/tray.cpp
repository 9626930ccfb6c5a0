/*
 * Puts an icon with a two-entry menu in the desktop's notification area through an AppIndicator.
 * Building first asks the session bus whether a tray host is there, then writes the icon to disk,
 * makes the menu and hands both to the indicator. A failure on the way comes back as an error and
 * no tray. Menu clicks reach the caller through the handlers kept in the shared Impl.
 */
#include "platform/linux/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "app/assets.hpp"
#include "core/atomic_file.hpp"

namespace trovalex::gtk {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// The check blocks the caller, the call to the bus for at most 2000 ms. A name without an owner is
// a normal reply holding false, not a GError, so it gets its own message.
Result<void> tray_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string why = error != nullptr ? error->message : "bus de session indisponible";
    g_clear_error(&error);
    return make_error(why);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string why = error != nullptr ? error->message : "bus de session muet";
    g_clear_error(&error);
    return make_error(why);
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return make_error(std::string("aucun hôte de zone de notification (") + kWatcher + ")");
  return {};
}

}  // namespace

// The item pointers are borrowed: the menu owns its items, and the indicator holds the menu.
struct Tray::Impl {
  TrayHandlers handlers;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* open_item = nullptr;
  GtkWidget* quit_item = nullptr;
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
}

Result<std::unique_ptr<Tray>> Tray::build(const std::filesystem::path& icon_dir, TrayHandlers handlers) {
  if (auto present = tray_host_present(); !present) return present.error();

  // The indicator reads its image from a file: the application icon, written beside the data.
  const EmbeddedAsset* icon = find_asset(embedded_icons(), "/128x128.png");
  if (icon == nullptr) return make_error("icône absente");
  auto png = decompress_asset(*icon);
  if (!png) return png.error();
  std::error_code ec;
  std::filesystem::create_directories(icon_dir, ec);
  // The error code of the folder creation is not read; the result of this write decides whether
  // the build goes on.
  if (auto written = write_file_atomic(icon_dir / "trovalex.png", *png); !written) return written.error();

  auto impl = std::make_unique<Impl>();
  impl->handlers = std::move(handlers);
  impl->open_item = gtk_menu_item_new_with_label("Ouvrir Trovalex");
  impl->quit_item = gtk_menu_item_new_with_label("Quitter Trovalex");
  impl->menu = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), impl->open_item);
  gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), impl->quit_item);
  // The callbacks get the bare Impl address. It stays good when the unique_ptr moves into the Tray
  // at the end, since the move leaves the Impl where it is on the heap.
  g_signal_connect(impl->open_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     if (self->handlers.open) self->handlers.open();
                   }),
                   impl.get());
  g_signal_connect(impl->quit_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     if (self->handlers.quit) self->handlers.quit();
                   }),
                   impl.get());
  gtk_widget_show_all(impl->menu);

  // The second "trovalex" is an icon name, looked up in icon_dir without its extension: it must
  // match the trovalex.png written above.
  impl->indicator = app_indicator_new_with_path("trovalex", "trovalex",
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  if (impl->indicator == nullptr) return make_error("indicateur impossible à créer");
  app_indicator_set_title(impl->indicator, "Trovalex");
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  // A middle click opens the window, where the tray host lets it.
  app_indicator_set_secondary_activate_target(impl->indicator, impl->open_item);
  // A new indicator starts passive, which hides it, so it is made active once its menu is set.
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

// An absent label leaves the entry's present text as it is.
void Tray::set_labels(const std::optional<std::string>& open, const std::optional<std::string>& quit) {
  if (open) gtk_menu_item_set_label(GTK_MENU_ITEM(impl_->open_item), open->c_str());
  if (quit) gtk_menu_item_set_label(GTK_MENU_ITEM(impl_->quit_item), quit->c_str());
}

}  // namespace trovalex::gtk
