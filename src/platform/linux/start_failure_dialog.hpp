// The window that tells the user why the program cannot start, shown before (and instead of) the main
// window: a start from the desktop has no other place to say it.
#pragma once

#include <string_view>

#include "app/start_refusal.hpp"

namespace trovalex::gtk {

// Shows the texts in an error dialog and returns once the user has closed it. `language` is the texts'
// language (Arabic is laid out right to left).
void show_start_failure(const StartRefusalText& text, std::string_view language);

}  // namespace trovalex::gtk
