#include "platform/linux/media_registry.hpp"

#include <thread>

#include <gst/gst.h>

namespace trovalex {

// The page's process starts the media framework on its main thread when its first video or sound is made
// (the editor's picture, most of the time). Where the framework's plugin registry is missing or stale (the
// first run for a user, a plugin installed since), that start waits for a helper process that loads every
// plugin to list it: tens of seconds on a busy machine, with the page frozen all that time, past the
// watchdog's limit. Started here, that work is done beside the window's start and kept in the user's cache
// folder, which the page's process then reads in a moment. The thread is left to run: a quit does not wait
// for it, and the framework needs nothing of ours.
void prepare_media_registry() {
  std::thread([] { gst_init_check(nullptr, nullptr, nullptr); }).detach();
}

}  // namespace trovalex
