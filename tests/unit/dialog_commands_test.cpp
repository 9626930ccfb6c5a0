/*
 * Calls the pick_source, pick_sources and export_file commands as the page would, with a fake host
 * in place of the system dialogs. A test queues the path the user is to choose, makes the call,
 * then looks at the answer, the dialog request the host recorded and, for exports, the files on
 * disk. A dialog with nothing queued counts as cancelled, so the queue must be filled before the
 * call. The export tests also list the target folder, which shows that no partial or temporary
 * file stays behind.
 */
#include "clips/dialog_commands.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/app_state.hpp"
#include "support/service_fixtures.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::names_in;
using testing::PageCalls;
using testing::TempDir;
namespace fs = std::filesystem;

class DialogCommands : public PageCalls<> {
 protected:
  void SetUp() override { serve(dialog_command_specs()); }
};

// Compared as a vector, so the order counts as well as the content.
const std::vector<std::string> kVideoFilterExtensions = {"mp4",  "mov", "mkv", "webm", "m4v", "avi", "mts",
                                                         "m2ts", "3gp", "wmv", "flv",  "mpg", "mpeg"};

TEST_F(DialogCommands, PickSourceShowsTheVideoFilterWithTheCleanedLabel) {
  // "Vidéos " is 7 characters and 53 more make 60. The label is cut at 40 characters, which leaves
  // 33 of the x's; é counts as one although it takes two bytes.
  const std::string sixty = "Vidéos " + std::string(53, 'x');
  const std::pair<json, std::string> cases[] = {
      {json::object(), "Video"},
      {{{"label", nullptr}}, "Video"},
      {{{"label", "Vidéo"}}, "Vidéo"},
      {{{"label", sixty}}, "Vidéos " + std::string(33, 'x')},
      {{{"label", "\x01\x02\t\n\x7f"}}, "Video"},
      {{{"label", "   "}}, "Video"},
  };
  for (const auto& [args, label] : cases) {
    host.queue_open_answer({"/home/u/Vidéos/été.mp4"});
    const Answer answer = call("pick_source", args);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, "/home/u/Vidéos/été.mp4");
    // Requests add up over the rounds, so the last one belongs to this call.
    const OpenDialogRequest request = host.open_requests().back();
    EXPECT_FALSE(request.multiple);
    EXPECT_FALSE(request.title);
    ASSERT_EQ(request.filters.size(), 1u);
    EXPECT_EQ(request.filters[0].label, label) << args;
    EXPECT_EQ(request.filters[0].extensions, kVideoFilterExtensions);
  }
  // A null label is accepted like an absent one, but a value of another type is refused by name.
  EXPECT_EQ(call("pick_source", {{"label", 5}}).value,
            "invalid args `label` for command `pick_source`: invalid type: integer `5`, expected a string");
}

TEST_F(DialogCommands, PickSourcesAnswersEveryChosenPathInOrder) {
  // The paths are deliberately out of alphabetical order to show that they are not sorted. The
  // byte \xff is not valid UTF-8 and JSON text cannot carry it, so the answer has U+FFFD in its
  // place (bytes EF BF BD).
  host.queue_open_answer({"/v/b.mkv", "/v/a.mp4", "/v/bad-\xff.mov"});
  const Answer answer = call("pick_sources", {{"label", "Vidéo"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, json({"/v/b.mkv", "/v/a.mp4", "/v/bad-\xEF\xBF\xBD.mov"}));
  const OpenDialogRequest request = host.open_requests().back();
  EXPECT_TRUE(request.multiple);
  EXPECT_EQ(request.filters[0].label, "Vidéo");
  EXPECT_EQ(request.filters[0].extensions, kVideoFilterExtensions);
}

TEST_F(DialogCommands, CancelledDialogsAnswerNothing) {
  TempDir dir;
  const auto clip = dir.write("clip.mp4", "video");
  // Nothing queued: the user closes each dialog without a choice.
  EXPECT_EQ(call("pick_source", json::object()).value, nullptr);
  // A cancelled multiple choice is an empty array, where the single choice gives null; the page
  // gets a list either way.
  EXPECT_EQ(call("pick_sources", json::object()).value, json::array());
  const Answer exported = call("export_file", {{"from", clip.string()}});
  ASSERT_TRUE(exported.ok);
  EXPECT_EQ(exported.value, nullptr);
  // The counts show that each command did open its dialog and did not return early.
  EXPECT_EQ(host.open_requests().size(), 2u);
  EXPECT_EQ(host.save_requests().size(), 1u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"clip.mp4"});
}

TEST_F(DialogCommands, ExportProposesTheTitleAsAnMp4Name) {
  // Forbidden characters become spaces and runs of spaces shrink to one, so "Titre : partie/2"
  // gives "Titre partie 2". A name with nothing left, such as ":/?", falls back to "clip".
  const std::pair<json, std::string> cases[] = {
      {{{"name", nullptr}}, "clip.mp4"},
      {json::object(), "clip.mp4"},
      {{{"name", "Titre : partie/2"}}, "Titre partie 2.mp4"},
      {{{"name", "Fin du direct... "}}, "Fin du direct.mp4"},
      {{{"name", ":/?"}}, "clip.mp4"},
  };
  // Taken by value, because two members are added to the arguments for the call.
  for (auto [args, name] : cases) {
    // The source need not exist: the dialog is cancelled, and the answer is null, not
    // export_failed. The clip is therefore not checked before the dialog opens.
    args["from"] = "/nowhere.mp4";
    args["label"] = "Vidéo";
    EXPECT_EQ(call("export_file", args).value, nullptr);
    const SaveDialogRequest request = host.save_requests().back();
    EXPECT_EQ(request.suggested_name, name) << args;
    EXPECT_FALSE(request.title);
    EXPECT_FALSE(request.folder);
    ASSERT_EQ(request.filters.size(), 1u);
    EXPECT_EQ(request.filters[0].label, "Vidéo");
    EXPECT_EQ(request.filters[0].extensions, std::vector<std::string>{"mp4"});
  }
  EXPECT_EQ(call("export_file", json::object()).value,
            "invalid args `from` for command `export_file`: command export_file missing required key from");
}

TEST_F(DialogCommands, ExportCopiesTheClipAndReplacesAnExistingFile) {
  TempDir dir;
  const std::string video(3 << 20, 'v');  // more than one read of the copy
  const auto clip = dir.write("projects/p1/clip-01.mp4", video);
  const auto target = dir.write("out/Mon clip.mp4", "old export");
  ::chmod(target.c_str(), 0600);

  host.queue_save_answer(target);
  const Answer answer = call("export_file", {{"from", clip.string()}, {"name", "Mon clip"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, target.string());
  EXPECT_EQ(testing::read_file(target), video);
  // The replaced file keeps its own 0600 mode and does not get the 0644 of a new export.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"Mon clip.mp4"});

  // A new file is readable by all.
  const auto fresh = dir / "out/nouveau.mp4";
  host.queue_save_answer(fresh);
  ASSERT_TRUE(call("export_file", {{"from", clip.string()}}).ok);
  EXPECT_EQ(testing::read_file(fresh), video);
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms(0644));

  // A name close to the length limit still leaves room for the temporary sibling.
  const auto long_name = dir / "out" / (std::string(251, 'n') + ".mp4");
  // 251 characters plus ".mp4" make 255, the usual Linux limit for one name. A temporary name made
  // by lengthening this one would be refused by the file system.
  host.queue_save_answer(long_name);
  ASSERT_TRUE(call("export_file", {{"from", clip.string()}}).ok);
  EXPECT_EQ(testing::read_file(long_name), video);

  // Exporting a clip onto itself leaves it whole.
  host.queue_save_answer(clip);
  // Source and target are the same file here, so opening the target for writing in place would
  // empty the clip before it was read.
  ASSERT_TRUE(call("export_file", {{"from", clip.string()}}).ok);
  EXPECT_EQ(testing::read_file(clip), video);
  EXPECT_EQ(names_in(dir / "projects/p1"), std::vector<std::string>{"clip-01.mp4"});
}

TEST_F(DialogCommands, FailedExportKeepsTheExistingFile) {
  TempDir dir;
  const auto clip = dir.write("clip.mp4", "video");
  dir.write("out/export.mp4", "precious");
  fs::create_directories(dir / "out/folder.mp4");
  // Each pair fails at a different stage, from opening the source to putting the finished file in
  // place. /proc/self/mem can be opened, but reading from its start fails, which reaches the
  // cleanup of a copy under way.
  const std::pair<fs::path, fs::path> cases[] = {
      {dir / "gone.mp4", dir / "out/export.mp4"},  // the clip no longer exists
      {dir / "out", dir / "out/export.mp4"},       // a folder is no clip
      {"/proc/self/mem", dir / "out/export.mp4"},  // reading fails after the copy has begun
      {clip, dir / "missing/export.mp4"},          // the target's folder does not exist
      {clip, dir / "out/folder.mp4"},              // a folder stands where the file should go
  };
  for (const auto& [from, to] : cases) {
    host.queue_save_answer(to);
    const Answer answer = call("export_file", {{"from", from.string()}});
    EXPECT_FALSE(answer.ok) << from << " -> " << to;
    EXPECT_EQ(answer.value, "export_failed");
    // Checked after every case, so a failure that damaged the earlier export or left a temporary
    // file is tied to its pair.
    EXPECT_EQ(testing::read_file(dir / "out/export.mp4"), "precious");
    EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"export.mp4", "folder.mp4"}));
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace trovalex
