// The registry of the media framework the web view plays with (GStreamer), made ready off the page's way.
#pragma once

namespace trovalex {

// Starts reading, and on a first run making, the media framework's plugin registry on a thread of its own,
// and returns at once.
void prepare_media_registry();

}  // namespace trovalex
