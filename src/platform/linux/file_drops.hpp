// Files dragged from other programs onto the main view: taken by the host and reported as events with full
// paths, so the page's own drop handling never sees them. Other drags (text, links) stay with the page.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace trovalex::gtk {

enum class DropPhase { Enter, Over, Drop, Leave };

const char* drop_event_name(DropPhase phase);

using DropSink = std::function<void(DropPhase phase, const std::vector<std::string>& paths, int x, int y)>;

// Starts taking file drags on `widget`; the handlers live as long as the widget.
void attach_file_drops(GtkWidget* widget, DropSink sink);

// Local paths of a text/uri-list (file: addresses only, others dropped).
std::vector<std::string> paths_from_uris(const char* const* uris);

}  // namespace trovalex::gtk
