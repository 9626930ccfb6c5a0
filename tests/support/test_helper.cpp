// Stand-ins for the rest of a desktop session, for end-to-end tests:
//   trovalex-test-helper drag-source X Y FILE...  a window offering FILEs as a drag (text/uri-list); says on
//                                                 its output, a line each, where the drag is: "shown",
//                                                 "begun", "accepted", "failed" if no window took the
//                                                 drop, then "ended"
//   trovalex-test-helper clipboard TEXT           holds TEXT on the clipboard, as a program the user copied
//                                                 it from would; says "ready" once it holds it, until killed
//   trovalex-test-helper close-window TITLE       asks the window named TITLE to close, as a title bar would
//   trovalex-test-helper tray-host                a StatusNotifierWatcher on the session bus, until killed
//   trovalex-test-helper ping-window TITLE [PID]  pings the window named TITLE as a window manager does
//                                                 (_NET_WM_PING, answered by its main loop), a ping 5 ms
//                                                 after each answer, and says how long each answer took (ms,
//                                                 a line each), until killed; with PID, the window's process,
//                                                 each line also says how much processor time its main thread
//                                                 used while the ping waited (ms): the work that kept it from
//                                                 answering, whatever the machine's load
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

std::vector<std::string> g_uris;

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

int drag_source(int argc, char** argv) {
  if (argc < 5) return 2;
  for (int i = 4; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri != nullptr) g_uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 150, 100);
  gtk_window_move(GTK_WINDOW(window), std::stoi(argv[2]), std::stoi(argv[3]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(
      box, "drag-data-get",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer) {
        std::vector<gchar*> list;
        for (auto& uri : g_uris)
          list.push_back(uri.data());
        list.push_back(nullptr);
        gtk_selection_data_set_uris(selection, list.data());
      }),
      nullptr);
  // The test that moves the pointer waits for each of these instead of guessing how long a step takes.
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     say("shown");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer) {
                     say("begun");
                     // The window under the pointer answered the drag's position with an action it takes.
                     g_signal_connect(context, "action-changed",
                                      G_CALLBACK(+[](GdkDragContext*, GdkDragAction action, gpointer) {
                                        if (action != 0) say("accepted");
                                      }),
                                      nullptr);
                   }),
                   nullptr);
  g_signal_connect(box, "drag-failed",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) -> gboolean {
                     say("failed");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { say("ended"); }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

int hold_clipboard(const char* text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text, -1);
  // The X server has taken the ownership once this returns: a paste after "ready" asks this process.
  gdk_display_sync(gdk_display_get_default());
  if (gdk_selection_owner_get(GDK_SELECTION_CLIPBOARD) == nullptr) return 1;
  say("ready");
  gtk_main();
  return 0;
}

Window find_named(Display* display, Window at, const char* title) {
  char* name = nullptr;
  if (XFetchName(display, at, &name) != 0 && name != nullptr) {
    const bool match = std::strcmp(name, title) == 0;
    XFree(name);
    if (match) return at;
  }
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(display, at, &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count && found == 0; ++i)
      found = find_named(display, children[i], title);
    if (children != nullptr) XFree(children);
  }
  return found;
}

int close_window(const char* title) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 3;
  const Window window = find_named(display, DefaultRootWindow(display), title);
  if (window == 0) {
    std::fprintf(stderr, "no window named %s\n", title);
    return 1;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return 0;
}

// The processor time a thread has used, in nanoseconds (0 when it cannot be read).
long long thread_cpu_ns(const std::string& schedstat) {
  long long ns = 0;
  if (FILE* file = std::fopen(schedstat.c_str(), "r")) {
    if (std::fscanf(file, "%lld", &ns) != 1) ns = 0;
    std::fclose(file);
  }
  return ns;
}

int ping_window(const char* title, const char* pid) {
  const std::string schedstat = pid != nullptr
                                    ? "/proc/" + std::string(pid) + "/task/" + std::string(pid) + "/schedstat"
                                    : std::string();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 3;
  const Window root = DefaultRootWindow(display);
  const Window window = find_named(display, root, title);
  if (window == 0) {
    std::fprintf(stderr, "no window named %s\n", title);
    return 1;
  }
  // The answer goes to the root window, as to a window manager.
  XSelectInput(display, root, SubstructureNotifyMask);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  for (long serial = 1;; ++serial) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = serial;
    event.xclient.data.l[2] = static_cast<long>(window);
    const auto sent = std::chrono::steady_clock::now();
    const long long busy_before = schedstat.empty() ? 0 : thread_cpu_ns(schedstat);
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    for (;;) {
      XEvent answer{};
      XNextEvent(display, &answer);
      if (answer.type == ClientMessage && answer.xclient.message_type == protocols &&
          static_cast<Atom>(answer.xclient.data.l[0]) == ping && answer.xclient.data.l[1] == serial)
        break;
    }
    const auto waited = std::chrono::steady_clock::now() - sent;
    const auto waited_ms =
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    if (schedstat.empty()) {
      std::printf("%lld\n", waited_ms);
    } else {
      std::printf("%lld %lld\n", waited_ms, (thread_cpu_ns(schedstat) - busy_before) / 1000000);
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

int tray_host() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static GDBusInterfaceVTable vtable{};
  vtable.method_call = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                          GDBusMethodInvocation* invocation,
                          gpointer) { g_dbus_method_invocation_return_value(invocation, nullptr); };
  vtable.get_property = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                           GError**, gpointer) -> GVariant* {
    if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  };
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* connection, const gchar*, gpointer) {
        g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                          nullptr, nullptr, nullptr);
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer) { std::exit(4); }, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string what = argv[1];
  if (what == "tray-host") return tray_host();
  gtk_init(&argc, &argv);
  if (what == "drag-source") return drag_source(argc, argv);
  if (what == "clipboard" && argc == 3) return hold_clipboard(argv[2]);
  if (what == "close-window" && argc == 3) return close_window(argv[2]);
  if (what == "ping-window" && (argc == 3 || argc == 4))
    return ping_window(argv[2], argc == 4 ? argv[3] : nullptr);
  return 2;
}
