#include "platform/linux/web_painting.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using testing::TempDir;

// The GPU painting threads are left off only where every GL call would go to the software renderer, and
// never against the user's own setting.
TEST(WebPainting, OffOnlyWithoutARenderNodeAndWithoutTheUsersSetting) {
  TempDir none;
  EXPECT_TRUE(paint_on_main_thread(nullptr, none / "dri"));  // no graphics folder at all
  none.write("dri/card0");                                   // a display node, nothing to draw with
  EXPECT_TRUE(paint_on_main_thread(nullptr, none / "dri"));

  TempDir closed;
  const auto shut = closed.write("dri/renderD128");
  ::chmod(shut.c_str(), 0);  // a render node this user may not open
  if (::geteuid() != 0) {    // root opens it whatever its mode
    EXPECT_TRUE(paint_on_main_thread(nullptr, closed / "dri"));
  }

  TempDir gpu;
  gpu.write("dri/card0");
  gpu.write("dri/renderD128");
  EXPECT_FALSE(paint_on_main_thread(nullptr, gpu / "dri"));

  EXPECT_FALSE(paint_on_main_thread("2", none / "dri"));
  EXPECT_FALSE(paint_on_main_thread("", none / "dri"));
}

}  // namespace
}  // namespace trovalex
