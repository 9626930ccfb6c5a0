/*
 * Puts locate_finished_clip through its checks with real files in a temporary directory. The
 * fixture creates files under a data folder, a test describes them as project entries in JSON, and
 * the result is compared either by its message or by its path, size and duration. Entries mirror
 * what a library holds, including malformed ones, so the tests also fix which problem is reported
 * when several apply.
 */
#include "publish/clip_locator.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::TempDir;
namespace fs = std::filesystem;

// The default range lasts 30 s, well under the duration limit, so a test that passes just an index
// and a path can't fail on duration.
json done_clip(int index, const fs::path& output, double start = 0, double end = 30) {
  return {{"index", index},
          {"status", "done"},
          {"output", output.string()},
          {"startSec", start},
          {"endSec", end}};
}

// Folds success and error into one string, so a table can expect "ok" or an exact message and a
// mismatch prints the message received.
std::string failure(const Result<LocatedClip>& located) {
  return located ? "ok" : located.message();
}

class Locator : public ::testing::Test {
 protected:
  fs::path data() const { return dir / "data"; }
  // The write comes first because resize_file needs an existing file. A size of 0 produces the
  // empty clip.
  fs::path clip_file(const std::string& name, std::uint64_t size = 1000) const {
    const fs::path file = dir.write("data/projects/p/media/" + name);
    fs::resize_file(file, size);  // sparse: no blocks written
    return file;
  }
  // The defaults look for clip 3 of project "p", which is why the entries below use these two
  // values unless a miss is wanted.
  Result<LocatedClip> locate(const json& entries, const std::string& id = "p",
                             std::uint32_t index = 3) const {
    return locate_finished_clip(entries, data(), id, index);
  }
  TempDir dir;
};

TEST_F(Locator, FindsTheFirstMatchAndGivesCanonicalPathSizeAndDuration) {
  const fs::path file = clip_file("c3.mp4", 4321);
  const fs::path winding = data() / "projects" / "p" / "media" / ".." / "media" / "c3.mp4";
  // Decoys surround the match: 42 isn't a project, "x" isn't a clip, and an index written 3.0
  // doesn't count as 3. The failed clip 3 comes after the finished one and must not replace it.
  const json entries = {42,
                        {{"id", "p"},
                         {"clips",
                          {"x",
                           {{"index", 3.0}, {"status", "done"}, {"output", file.string()}},
                           done_clip(3, winding, 10.25, 40.75),
                           {{"index", 3}, {"status", "failed"}}}}},
                        {{"id", "p"}, {"clips", {done_clip(4, file)}}}};
  const auto located = locate(entries);
  ASSERT_TRUE(located) << located.message();
  // Equality with `file`, not with `winding`, shows that the ".." step was resolved. The duration
  // is 40.75 - 10.25 = 30.5.
  EXPECT_EQ(located->path, file);
  EXPECT_EQ(located->size_bytes, 4321u);
  EXPECT_DOUBLE_EQ(located->duration_sec, 30.5);
  // The first project with the id decides, even when a later one has the clip.
  EXPECT_EQ(failure(locate(entries, "p", 4)), "clip introuvable");
}

TEST_F(Locator, ChecksInOrder) {
  const fs::path file = clip_file("c.mp4");
  dir.write("outside/c.mp4", "x");
  // "data-other" begins with the same letters as "data", so comparing the paths as plain strings
  // would wrongly accept it.
  dir.write("data-other/c.mp4", "x");
  fs::create_directories(data() / "projects" / "p" / "folder.mp4");
  clip_file("empty.mp4", 0);
  // The link sits inside the data folder and its target outside, so the target has to be resolved
  // before the folder is compared.
  fs::create_symlink(dir / "outside" / "c.mp4", data() / "link.mp4");
  const auto with_clip = [](const json& clip) { return json::array({{{"id", "p"}, {"clips", {clip}}}}); };
  const auto output = [&](const fs::path& path) { return with_clip(done_clip(3, path)); };
  struct Case {
    const char* name;
    json entries;
    std::string expected;
  };
  // An empty output is still a string: it passes the presence check and fails at the disk lookup,
  // whereas a missing or numeric output is "absent". The data folder itself counts as inside but
  // isn't a regular file.
  const std::vector<Case> cases = {
      {"no entries", json::array(), "projet introuvable"},
      {"not an array", json::object(), "projet introuvable"},
      {"id of another type", {{{"id", 7}}}, "projet introuvable"},
      {"no clips", {{{"id", "p"}}}, "clip introuvable"},
      {"empty clips", {{{"id", "p"}, {"clips", json::array()}}}, "clip introuvable"},
      {"index 3.0", with_clip({{"index", 3.0}, {"status", "done"}}), "clip introuvable"},
      {"index as text", with_clip({{"index", "3"}, {"status", "done"}}), "clip introuvable"},
      {"not done", with_clip({{"index", 3}, {"status", "rendering"}, {"output", file.string()}}),
       "ce clip n'est pas terminé"},
      {"no status", with_clip({{"index", 3}, {"output", file.string()}}), "ce clip n'est pas terminé"},
      {"no output", with_clip({{"index", 3}, {"status", "done"}}), "fichier du clip absent"},
      {"output not a text", with_clip({{"index", 3}, {"status", "done"}, {"output", 1}}),
       "fichier du clip absent"},
      {"empty output", output(""), "fichier du clip introuvable sur le disque"},
      {"missing file", output(data() / "nope.mp4"), "fichier du clip introuvable sur le disque"},
      {"outside", output(dir / "outside" / "c.mp4"), "fichier du clip hors des dossiers de Trovalex"},
      {"through ..", output(data() / ".." / "outside" / "c.mp4"),
       "fichier du clip hors des dossiers de Trovalex"},
      {"through a link", output(data() / "link.mp4"), "fichier du clip hors des dossiers de Trovalex"},
      {"sibling sharing the prefix", output(dir / "data-other" / "c.mp4"),
       "fichier du clip hors des dossiers de Trovalex"},
      {"a directory", output(data() / "projects" / "p" / "folder.mp4"),
       "fichier du clip introuvable sur le disque"},
      {"the data folder itself", output(data()), "fichier du clip introuvable sur le disque"},
      {"empty file", output(data() / "projects" / "p" / "media" / "empty.mp4"), "fichier du clip vide"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure(locate(c.entries)), c.expected) << c.name;
}

TEST_F(Locator, AnySubfolderOfTheDataFolderAndARelativePathQualify) {
  const fs::path imported = dir.write("data/imports/clip.mp4", "abc");
  const json entries = {{{"id", "p"}, {"clips", {done_clip(3, imported)}}}};
  EXPECT_EQ(failure(locate(entries)), "ok");

  const fs::path before = fs::current_path();
  // A relative output is resolved against the current directory, which belongs to the whole
  // process. It is restored before the assertion, since a failing ASSERT returns at once and would
  // leave later tests in this folder.
  fs::current_path(data());
  const auto relative = locate({{{"id", "p"}, {"clips", {done_clip(3, "imports/clip.mp4")}}}});
  fs::current_path(before);
  ASSERT_TRUE(relative) << relative.message();
  EXPECT_EQ(relative->path, imported);
}

TEST_F(Locator, SizeAndDurationLimits) {
  // Both limits are inclusive: 500 * 1024 * 1024 = 524,288,000 bytes pass and one more is refused;
  // 600 s pass and 700.5 - 100 = 600.5 s are refused.
  const fs::path at_limit = clip_file("limit.mp4", 524'288'000);
  const fs::path over = clip_file("over.mp4", 524'288'001);
  const fs::path small = clip_file("small.mp4", 10);
  const auto one = [](const fs::path& file, double start, double end) {
    return json::array({{{"id", "p"}, {"clips", {done_clip(3, file, start, end)}}}});
  };
  EXPECT_EQ(failure(locate(one(at_limit, 0, 600))), "ok");
  EXPECT_EQ(failure(locate(one(over, 0, 30))), "clip trop lourd pour la publication (500 Mo maximum)");
  EXPECT_EQ(failure(locate(one(small, 100, 700.5))), "clip trop long pour la publication (10 min maximum)");
  // Both limits are exceeded here, and the size is the one reported.
  EXPECT_EQ(failure(locate(one(over, 0, 700))), "clip trop lourd pour la publication (500 Mo maximum)");

  // 20 - 50 would be -30 s; a reversed range gives 0 instead of an error.
  const auto reversed = locate(one(small, 50, 20));
  ASSERT_TRUE(reversed);
  EXPECT_EQ(reversed->duration_sec, 0);
  // A start given as text, with no end at all, also yields 0 and leaves the clip usable.
  const auto absent = locate(
      {{{"id", "p"},
        {"clips", {{{"index", 3}, {"status", "done"}, {"output", small.string()}, {"startSec", "5"}}}}}});
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->duration_sec, 0);
}

TEST_F(Locator, TheClipFileIsCheckedBeforeTheDataFolder) {
  // Both the clip and the data folder are missing here, so the message tells which is looked up
  // first. The second call uses an existing file to reach the folder check.
  const json missing_clip = {{{"id", "p"}, {"clips", {done_clip(3, dir / "gone" / "c.mp4")}}}};
  EXPECT_EQ(failure(locate_finished_clip(missing_clip, dir / "no-data", "p", 3)),
            "fichier du clip introuvable sur le disque");
  const fs::path file = dir.write("outside/c.mp4", "x");
  EXPECT_EQ(failure(locate_finished_clip({{{"id", "p"}, {"clips", {done_clip(3, file)}}}}, dir / "no-data",
                                         "p", 3)),
            "dossier de Trovalex introuvable");
}

}  // namespace
}  // namespace trovalex
