#include "platform/linux/start_failure_dialog.hpp"

#include <gtk/gtk.h>

namespace trovalex::gtk {

void show_start_failure(const StartRefusalText& text, std::string_view language) {
  if (language == "ar") gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "%s", text.heading.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Trovalex Desktop");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // The paths and the commands it names can be selected and copied; the button keeps the focus, so that
  // Enter or Escape closes the window.
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* item = labels; item != nullptr; item = item->next) {
    if (GTK_IS_LABEL(item->data)) gtk_label_set_selectable(GTK_LABEL(item->data), TRUE);
  }
  g_list_free(labels);
  if (GtkWidget* close = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE)) {
    gtk_widget_grab_focus(close);
  }
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the window go from the screen before the program ends.
  while (gtk_events_pending())
    gtk_main_iteration();
}

}  // namespace trovalex::gtk
