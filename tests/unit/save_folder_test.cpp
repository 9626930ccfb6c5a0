/*
 * Checks which folder a save dialog starts in, against real folders in a temporary directory.
 * save_dialog_folder takes the first usable candidate of last, videos and home, and SaveFolders
 * remembers the folder of the last saved file and feeds it in as the first one. Folders are looked
 * up again at each question, so one that disappears is passed over.
 */
#include "core/save_folder.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(SaveFolder, FirstExistingFolderOfLastUsedVideosHome) {
  TempDir dir;
  const fs::path last = dir / "Exports";
  const fs::path videos = dir / "Vidéos";
  const fs::path home = dir.path();
  fs::create_directories(last);
  fs::create_directories(videos);
  // This path exists but is not a directory, so a bare existence test would wrongly accept it as
  // the videos folder.
  const fs::path file = dir.write("Exports/clip.mp4", "x");
  const fs::path gone = dir / "parti";
  const std::optional<fs::path> none;
  struct Case {
    std::optional<fs::path> last, videos, home, expected;
    const char* what;
  };
  const Case cases[] = {
      {last, videos, home, last, "the last folder used comes first"},
      {none, videos, home, videos, "then the videos folder"},
      {gone, videos, home, videos, "a last folder since removed is passed over"},
      {none, gone, home, home, "a videos folder that does not exist falls back to home"},
      {none, file, home, home, "a file is no folder"},
      {fs::path("Exports"), fs::path("relatif"), home, home, "relative paths say nothing of where"},
      {none, none, none, none, "nothing known: the toolkit chooses"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(save_dialog_folder(c.last, c.videos, c.home), c.expected) << c.what;
}

TEST(SaveFolder, NextDialogOpensWhereTheLastFileWasSaved) {
  TempDir dir;
  const fs::path videos = dir / "Vidéos";
  const fs::path chosen = dir / "Clips";
  fs::create_directories(videos);
  fs::create_directories(chosen);
  SaveFolders folders;
  EXPECT_EQ(folders.start_folder(videos, dir.path()), videos);
  // A file path goes in and its parent comes out; the clip itself is never written.
  folders.saved(chosen / "mon clip.mp4");
  EXPECT_EQ(folders.start_folder(videos, dir.path()), chosen);
  folders.saved(fs::path("relatif.mp4"));
  EXPECT_EQ(folders.start_folder(videos, dir.path()), chosen) << "a relative answer changes nothing";
  // fs::remove deletes a directory only when it is empty, which holds here as no clip was created.
  fs::remove(chosen);
  EXPECT_EQ(folders.start_folder(videos, dir.path()), videos);
}

}  // namespace
}  // namespace trovalex
