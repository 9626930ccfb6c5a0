// Loaded by WebKit into the main view's web process (the host names the folder it is in).
//
// The page's players, decoders and workers run on threads that come and go; what they free stays in glibc's
// arenas, cut into pieces that glibc does not hand back to the system by itself, so each opening of the clip
// editor left tens of megabytes behind in the web process after the editor was closed. A change of the
// page's address is a change of view (the editor opens and closes that way): once the page has stayed on
// one address for a moment, and its players have been torn down, the free pages of every arena are given
// back to the system. Opening the editor is left alone: its players are starting then, and what is freed is
// soon taken again.

#include <cstring>

#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

namespace {

// Long enough for a closed editor's players to end their threads; short enough that the memory is back
// before the user does much in the next view.
constexpr guint kSettleMs = 1500;

guint pending = 0;

gboolean give_back(gpointer) {
  pending = 0;
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

bool in_editor(const char* address) {
  const char* fragment = address != nullptr ? std::strchr(address, '#') : nullptr;
  return fragment != nullptr && std::strncmp(fragment, "#edit/", 6) == 0;
}

void on_address_changed(WebKitWebPage* page, GParamSpec*, gpointer) {
  if (pending != 0) g_source_remove(pending);
  pending = 0;
  if (in_editor(webkit_web_page_get_uri(page))) return;
  pending = g_timeout_add(kSettleMs, give_back, nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "notify::uri", G_CALLBACK(on_address_changed), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
