/*
 * Takes file drags over a GTK widget and reports them to a sink as enter, over, drop and leave,
 * leaving drags without a URI list to the widget's own handling. The paths come separately from
 * the pointer: on_motion or on_drop asks for them and on_data_received gets the reply. One
 * DropState per widget joins the signals, so that Enter comes first, once the paths are known, and
 * a drop made too early waits for them.
 */
#include "platform/linux/file_drops.hpp"

#include <memory>

namespace trovalex::gtk {

namespace {

GdkAtom uri_list_atom() {
  return gdk_atom_intern_static_string("text/uri-list");
}

bool offers_files(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

// `context` tells which drag the other fields belong to and is null between drags. `entered` means
// the sink has had Enter for it; `dropping` means a drop is waiting for its paths.
struct DropState {
  DropSink sink;
  GdkDragContext* context = nullptr;  // the drag being taken, not owned
  bool entered = false;
  bool dropping = false;
  std::vector<std::string> paths;
  int x = 0, y = 0;
};

// The position is stored on each move, so that an Enter sent later from on_data_received carries
// the latest one.
gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (!offers_files(context)) return FALSE;  // the page handles it
  state->x = x;
  state->y = y;
  // A new drag: what was known of the last one is dropped and the paths are asked for once, not on
  // every move. Until they arrive, moves report nothing.
  if (state->context != context) {
    state->context = context;
    state->entered = false;
    state->paths.clear();
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  } else if (state->entered) {
    state->sink(DropPhase::Over, state->paths, x, y);
  }
  // Tells the source that a copy would be accepted here; together with TRUE it claims the drag for
  // this handler.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                      guint, guint time, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (context != state->context) return;  // not ours: the page's own drag
  // Keeps the widget's default handler from also taking data that was asked for here.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  gchar** uris = gtk_selection_data_get_uris(selection);
  state->paths = paths_from_uris(uris);
  g_strfreev(uris);
  // Enter goes out before a waiting drop is looked at, so a quick drop still reaches the sink as
  // Enter, then Drop.
  if (!state->entered) {
    state->entered = true;
    state->sink(DropPhase::Enter, state->paths, state->x, state->y);
  }
  if (state->dropping) {
    state->dropping = false;
    state->sink(DropPhase::Drop, state->paths, state->x, state->y);
    gtk_drag_finish(context, TRUE, FALSE, time);
    state->context = nullptr;
    state->entered = false;
  }
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (!offers_files(context)) return FALSE;
  state->x = x;
  state->y = y;
  if (state->context == context && state->entered) {
    state->sink(DropPhase::Drop, state->paths, x, y);
    // Success, without asking the source to delete its data, since the files were taken as a copy.
    gtk_drag_finish(context, TRUE, FALSE, time);
    state->context = nullptr;
    state->entered = false;
    return TRUE;
  }
  // The data has not arrived yet: report the drop when it does.
  state->context = context;
  // Set before the request, so that the reply finds it whenever it comes; it also keeps on_leave
  // from ending this drag.
  state->dropping = true;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (context != state->context || state->dropping) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave before each drop; a drop that follows at once cancels this one.
  auto* pending = new std::pair<DropState*, GdkDragContext*>(state, context);
  // Idle priority ranks below GTK's event handling, so a drop already on its way is handled first.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        auto [s, ctx] = *static_cast<std::pair<DropState*, GdkDragContext*>*>(p);
        // A finished drop has cleared `context` and a waiting one has set `dropping`, so neither
        // is followed by a Leave. `ctx` is only compared, never dereferenced.
        if (s->context == ctx && s->entered && !s->dropping) {
          s->sink(DropPhase::Leave, {}, s->x, s->y);
          s->context = nullptr;
          s->entered = false;
        }
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer p) { delete static_cast<std::pair<DropState*, GdkDragContext*>*>(p); });
}

}  // namespace

const char* drop_event_name(DropPhase phase) {
  switch (phase) {
    case DropPhase::Enter:
      return "drag:enter";
    case DropPhase::Over:
      return "drag:over";
    case DropPhase::Drop:
      return "drag:drop";
    case DropPhase::Leave:
      return "drag:leave";
  }
  return "drag:leave";
}

std::vector<std::string> paths_from_uris(const char* const* uris) {
  std::vector<std::string> paths;
  for (; uris != nullptr && *uris != nullptr; ++uris) {
    gchar* path = g_filename_from_uri(*uris, nullptr, nullptr);
    if (path == nullptr) continue;
    paths.emplace_back(path);
    g_free(path);
  }
  return paths;
}

void attach_file_drops(GtkWidget* widget, DropSink sink) {
  auto* state = new DropState{std::move(sink)};
  // The widget owns the state and frees it with itself. Attach once per widget: setting this key
  // again would free the state that the first handlers still point to.
  g_object_set_data_full(G_OBJECT(widget), "trovalex-file-drops", state,
                         [](gpointer p) { delete static_cast<DropState*>(p); });
  // GTK emits these signals only on a widget that is already a drag destination; nothing here
  // makes it one.
  g_signal_connect(widget, "drag-motion", G_CALLBACK(on_motion), state);
  g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drop), state);
  g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_data_received), state);
  g_signal_connect(widget, "drag-leave", G_CALLBACK(on_leave), state);
}

}  // namespace trovalex::gtk
