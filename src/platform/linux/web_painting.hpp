// Where the web views paint when the machine has no graphics device of its own.
#pragma once

#include <filesystem>

namespace trovalex {

// Whether the web processes should paint on their own main thread rather than on their GPU painting
// threads: true when the user set nothing for it (`user_setting` null) and no render node under `dri`
// can be opened for drawing, so that every GL call goes to Mesa's software renderer.
bool paint_on_main_thread(const char* user_setting, const std::filesystem::path& dri = "/dev/dri");

// Puts that choice in the environment the web processes inherit. Called first thing in main, before any
// thread of ours reads the environment.
void choose_web_painting();

}  // namespace trovalex
