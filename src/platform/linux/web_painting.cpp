#include "platform/linux/web_painting.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

#include <unistd.h>

namespace trovalex {

namespace {

constexpr const char* kPaintingThreads = "WEBKIT_SKIA_GPU_PAINTING_THREADS";

}  // namespace

// Without a graphics device, WebKit's GPU painting threads draw through Mesa's software renderer, whose
// shader compiler and context teardown are not safe beside the web process's own GL work: the page's
// process then crashes now and then, most of all when the editor first paints its picture on a busy
// machine. Painting on the process's main thread keeps every GL call on one thread.
bool paint_on_main_thread(const char* user_setting, const std::filesystem::path& dri) {
  if (user_setting != nullptr) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("renderD")) continue;
    if (::access(it->path().c_str(), R_OK | W_OK) == 0) return false;
  }
  return true;
}

void choose_web_painting() {
  if (paint_on_main_thread(std::getenv(kPaintingThreads))) ::setenv(kPaintingThreads, "0", 0);
}

}  // namespace trovalex
