#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "clips/library.hpp"
#include "core/atomic_file.hpp"
#include "program/startup.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::TempDir;

std::string status_of(const TempDir& dir, const std::string& id) {
  const json document = json::parse(read_file(dir / "library.json").value());
  for (const json& entry : document["projects"]) {
    if (entry["id"] == id) return entry["status"].get<std::string>();
  }
  return "";
}

std::vector<std::string> report_texts(const TempDir& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir / "logs", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    if (it->path().extension() == ".txt") out.push_back(read_file(it->path()).value());
  }
  return out;
}

bool poll(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void expect_one_interrupted_report(const TempDir& dir) {
  const auto reports = report_texts(dir);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("\u00c9tape : startup\nCode : job_interrupted\n"
                            "Message : le clip a \u00e9t\u00e9 arr\u00eat\u00e9 par la fermeture de l'app"),
            std::string::npos);
}

TEST(StartupRepair, CancelsTheJobTheLastExitCutShort) {
  TempDir dir;
  dir.write(
      "library.json",
      library_text(
          {{"projects",
            {{{"id", "cut"}, {"status", "rendering"}, {"clips", {{{"index", 1}, {"status", "rendering"}}}}},
             {{"id", "fine"}, {"status", "done"}}}}}));
  // The writer the last exit killed held the lock file: it is free again.
  dir.write("library.json.lock");
  auto state = setup_app_state(dir.path(), std::nullopt);
  EXPECT_EQ(status_of(dir, "cut"), "cancelled");
  EXPECT_EQ(status_of(dir, "fine"), "done");
  expect_one_interrupted_report(dir);
  // A second start finds nothing more to report.
  ASSERT_TRUE(setup_app_state(dir.path(), std::nullopt));
  expect_one_interrupted_report(dir);
}

// The job the last exit cut short is swept as any job is when it ends: what its pipeline left at its
// temporary names goes (the pid in them is no longer alive), its finished files stay.
TEST(StartupRepair, SweepsWhatTheCutJobLeftAtItsTemporaryNames) {
  TempDir dir;
  dir.write("library.json", library_text({{"projects", {{{"id", "cut"}, {"status", "rendering"}}}}}));
  // 99999999 is above any pid the kernel gives.
  for (const char* name :
       {"media/clip-01.mp4", "media/clip-01.jpg", "media/clip-02.mp4.a1b2c3d4e5f6.99999999.part",
        "media/clip-02.jpg.a1b2c3d4e5f6.99999999.part.jpg", "media/captions.a1b2c3d4e5f6.99999999.part.ass",
        "job.json", "job.json.a1b2c3d4e5f6.99999999.tmp"})
    dir.write(std::string("projects/cut/") + name, "x");
  auto state = setup_app_state(dir.path(), std::nullopt);
  EXPECT_EQ(status_of(dir, "cut"), "cancelled");
  EXPECT_EQ(testing::names_in(dir / "projects/cut/media"),
            (std::vector<std::string>{"clip-01.jpg", "clip-01.mp4"}));
  EXPECT_EQ(testing::names_in(dir / "projects/cut"), (std::vector<std::string>{"job.json", "media"}));
}

// The repair rewrites library.json as every program makes a file: with the modes the user's umask leaves.
TEST(StartupRepair, TheRewrittenLibraryHasTheModesTheUmaskGives) {
  for (const auto& [mask, mode] : {std::pair{0077, 0600}, {0027, 0640}, {0002, 0664}}) {
    TempDir dir;
    dir.write("library.json", library_text({{"projects", {{{"id", "cut"}, {"status", "rendering"}}}}}));
    const mode_t before = ::umask(static_cast<mode_t>(mask));
    repair_interrupted_jobs(dir.path());
    ::umask(before);
    EXPECT_EQ(status_of(dir, "cut"), "cancelled");
    EXPECT_EQ(std::filesystem::status(dir / "library.json").permissions() & std::filesystem::perms::all,
              std::filesystem::perms(mode))
        << std::oct << mask;
  }
}

TEST(StartupRepair, NeverWaitsForAWriterAndLeavesANewJobAlone) {
  TempDir dir;
  dir.write("library.json", library_text({{"projects", {{{"id", "cut"}, {"status", "rendering"}}}}}));
  auto writer = LibraryLock::acquire(dir.path());
  ASSERT_TRUE(writer);
  // Returns while another writer holds the lock.
  repair_interrupted_jobs(dir.path());
  EXPECT_EQ(status_of(dir, "cut"), "rendering");
  // That writer is a job started since: its entry is not the last exit's.
  dir.write(
      "library.json",
      library_text(
          {{"projects", {{{"id", "cut"}, {"status", "rendering"}}, {{"id", "new"}, {"status", "queued"}}}}}));
  { auto released = std::move(writer).value(); }
  ASSERT_TRUE(poll([&] { return status_of(dir, "cut") == "cancelled"; }));
  EXPECT_EQ(status_of(dir, "new"), "queued");
  ASSERT_TRUE(poll([&] { return !report_texts(dir).empty(); }));
  expect_one_interrupted_report(dir);
}

}  // namespace
}  // namespace trovalex
