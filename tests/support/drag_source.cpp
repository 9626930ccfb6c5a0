// A window that offers the files named on its command line as a drag (text/uri-list), for end-to-end tests
// of file drops. Usage: drag_source X Y FILE...
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace {

std::vector<std::string> g_uris;

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer) {
  std::vector<gchar*> list;
  for (auto& uri : g_uris)
    list.push_back(uri.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(selection, list.data());
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) return 2;
  for (int i = 3; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri != nullptr) g_uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 150, 100);
  gtk_window_move(GTK_WINDOW(window), std::stoi(argv[1]), std::stoi(argv[2]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
