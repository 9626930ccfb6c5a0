/*
 * Runs the two clip editing commands through a dispatcher over a temporary data folder: one
 * gathers a clip's state from several files, the other saves a draft. The clip description decides
 * whether a call succeeds, while a companion file that cannot be used only turns its own member of
 * the answer to null. Reading the state also grants files to the host, and the fixture's host
 * collects these grants over a whole test. Saving goes through a temporary file and a rename, so a
 * refused draft leaves the earlier one as it was.
 */
#include "clips/edit_state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/dispatcher.hpp"
#include "clips/edit_commands.hpp"
#include "core/app_state.hpp"
#include "core/atomic_file.hpp"
#include "core/child_process.hpp"
#include "support/fake_host.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeHost;
using testing::TempDir;

struct EditAnswer {
  bool ok = false;
  json body;
};

class EditStateTest : public ::testing::Test {
 protected:
  // Calls one of the editing commands through the dispatcher, as the page does.
  EditAnswer call(const std::string& name, const json& args) {
    // A pool and a dispatcher are made for each call, while `host` and `state` belong to the
    // fixture, so grants add up from one call to the next within a test.
    BlockingPool pool;
    Dispatcher dispatcher(std::move(CommandTable::build(edit_command_specs())).value(), host, pool);
    dispatcher.manage_state(state);
    std::optional<EditAnswer> answer;
    // The reply is written to a local by reference, which relies on the pump below waiting for the
    // answer before this method returns.
    dispatcher.handle(PageCall{name, args.dump(), std::make_shared<Replier>([&](bool ok, std::string body) {
                                 answer = EditAnswer{ok, json::parse(body)};
                               })});
    EXPECT_TRUE(host.pump_until([&] { return answer.has_value(); }));
    return answer.value_or(EditAnswer{});
  }
  // The index is raw JSON rather than an integer, so that tests can pass negative, fractional and
  // too large values.
  EditAnswer edit_state(const std::string& project, json index) {
    return call("clip_edit_state", {{"projectId", project}, {"clipIndex", index}});
  }
  EditAnswer save(const std::string& project, json index, const json& draft) {
    return call("clip_draft_save", {{"projectId", project}, {"clipIndex", index}, {"draft", draft}});
  }
  fs::path media(const std::string& project = "p1") const { return data / "projects" / project / "media"; }
  fs::path put(const fs::path& file, const std::string& content) const {
    fs::create_directories(file.parent_path());
    EXPECT_TRUE(write_file_atomic(file, content));
    return file;
  }
  std::string text_of(const fs::path& file) const { return read_file(file).value(); }

  TempDir dir;
  // The order of these fields matters: the data folder is built from `dir`, and the state from
  // `data`.
  fs::path data = dir / "data";
  FakeHost host;
  std::shared_ptr<AppState> state = std::make_shared<AppState>(RuntimePaths{"node", "p.mjs", data});
};

TEST_F(EditStateTest, RefusesBadIndexesAndIdsBeforeTouchingFiles) {
  put(media() / "clip-01.json", "{}");
  put(media() / "clip-99.json", "{}");
  // What "..", "a/../p1" and friends would reach if they were used as they stand.
  put(data / "media" / "clip-01.json", "{}");
  // The empty id would lead to projects/media and ".." to data/media. With a description waiting
  // there, an unchecked id would be answered with ok instead of failing for want of a file.
  put(data / "projects" / "media" / "clip-01.json", "{}");

  EXPECT_TRUE(edit_state("p1", 1).ok);
  EXPECT_TRUE(edit_state("p1", 99).ok);
  // Indexes run from 1 to 99. The last value here is the largest u32: it passes the argument
  // decoding and has to be refused by the command itself.
  for (const json& index : {json(0), json(100), json(4294967295u)}) {
    EXPECT_EQ(edit_state("p1", index).body, "edit_invalid") << index;
    EXPECT_EQ(save("p1", index, json::object()).body, "edit_invalid") << index;
  }
  for (const std::string& id : {std::string(81, 'a'), std::string(".."), std::string("a/../p1"),
                                std::string("p1\\x"), std::string("p.1"), std::string()}) {
    EXPECT_EQ(edit_state(id, 1).body, "edit_invalid") << id;
    EXPECT_EQ(save(id, 1, json::object()).body, "edit_invalid") << id;
  }
  // Eighty characters is the longest id accepted: this one passes the check and fails only because
  // no such project exists.
  EXPECT_EQ(edit_state(std::string(80, 'a'), 1).body, "edit_unavailable");
  EXPECT_TRUE(host.granted.empty());

  // Negative and fractional indexes never reach the command.
  const EditAnswer negative = edit_state("p1", -1);
  EXPECT_FALSE(negative.ok);
  EXPECT_EQ(
      negative.body,
      "invalid args `clipIndex` for command `clip_edit_state`: invalid value: integer `-1`, expected u32");
  EXPECT_NE(edit_state("p1", 1.5).body.get<std::string>().find("invalid args `clipIndex`"),
            std::string::npos);
  EXPECT_NE(call("clip_draft_save", {{"projectId", "p1"}, {"clipIndex", 1}})
                .body.get<std::string>()
                .find("missing required key draft"),
            std::string::npos);
}

TEST_F(EditStateTest, ClipDescriptionAloneAndUnreadableOnes) {
  put(media() / "clip-07.json", "[]");
  const EditAnswer bare = edit_state("p1", 7);
  ASSERT_TRUE(bare.ok);
  EXPECT_EQ(bare.body.dump(),
            R"({"clip":[],"draft":null,"layout":null,"planned":false,"preview":null,"source":null})");

  put(media() / "clip-07.json", "{\"title\":\"half writ");
  EXPECT_EQ(edit_state("p1", 7).body, "edit_unavailable");
  fs::remove(media() / "clip-07.json");
  EXPECT_EQ(edit_state("p1", 7).body, "edit_unavailable");
  fs::create_directories(media() / "clip-07.json");
  EXPECT_EQ(edit_state("p1", 7).body, "edit_unavailable");
  EXPECT_EQ(edit_state("nowhere", 7).body, "edit_unavailable");
  EXPECT_TRUE(host.granted.empty());
}

TEST_F(EditStateTest, FullStateGrantsTheSourceAndThePreviewFilesInsideTheDataFolder) {
  // The job's source lies outside the data folder and is granted all the same; the limit to that
  // folder holds for the preview's file list.
  const fs::path source = put(dir / "videos" / "talk.mp4", "v");
  const fs::path outside = put(dir / "videos" / "other.mp4", "o");
  const fs::path proxy = put(media() / "clip-07.preview.mp4", "p");
  const fs::path sticker = data / "cache" / "sticker.png";  // not made yet: granted without a test
  fs::create_directories(data / "cache");
  // The link lies in the data folder by name but leads out of it, so the test of place has to
  // follow links to keep it from being granted.
  fs::create_symlink(outside, data / "cache" / "link.mp4");
  put(media() / "clip-07.json", R"({"startSec":1,"endSec":9,"title":"Sept"})");
  put(data / "projects" / "p1" / "job.json", json{{"source", source.string()}}.dump());
  put(media() / "clip-07.draft.json", R"({"segments":[{"start":1,"end":9}],"version":4})");
  // Of the nine listed entries only the proxy and the sticker are granted. The number is skipped,
  // and the path with four ".." starts in the media folder but climbs to the folder above `data`,
  // ending at videos/other.mp4. The data folder does not count as inside itself. The proxy is
  // granted twice, once as the preview's source and once from the list, as repeats are not
  // removed.
  const json preview = {{"version", 4},
                        {"source", proxy.string()},
                        {"liveBase", nullptr},
                        {"plan", {{"proxy", {{"width", 360}, {"height", 640}}}}},
                        {"files",
                         {proxy.string(), 5, sticker.string(), outside.string(), "/etc/passwd",
                          (media() / ".." / ".." / ".." / ".." / "videos" / "other.mp4").string(),
                          (data / "cache" / "link.mp4").string(), "relative.mp4", data.string()}}};
  put(media() / "clip-07.preview.json", preview.dump());
  put(media() / "plan-7.json", R"({"inputs":{"plan":{"layout":{"kind":"stack","camShare":0.4}}}})");

  const EditAnswer answer = edit_state("p1", 7);
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(answer.body["clip"]["title"], "Sept");
  EXPECT_EQ(answer.body["source"], source.string());
  EXPECT_EQ(answer.body["draft"]["version"], 4);
  EXPECT_EQ(answer.body["preview"], preview);  // passed on whole, unread members included
  EXPECT_EQ(answer.body["layout"], json({{"kind", "stack"}, {"camShare", 0.4}}));
  EXPECT_EQ(answer.body["planned"], true);
  // The job's source, the preview's video, then only the listed files that lie in the data folder.
  EXPECT_EQ(host.granted, (std::vector<fs::path>{source, proxy, proxy, sticker}));
}

TEST_F(EditStateTest, MissingOrBrokenCompanionFilesGiveNull) {
  put(media() / "clip-07.json", "{}");
  const fs::path gone = put(dir / "gone.mp4", "x");
  fs::remove(gone);
  fs::create_directories(dir / "folder.mp4");
  // The proxy exists and could be granted, so an empty list of grants shows that a preview without
  // a usable source grants none of its files.
  const fs::path proxy = put(media() / "clip-07.preview.mp4", "p");
  // Each row places one companion file and names the member it affects. A draft may be of any JSON
  // type when read, so `[1,2]` comes back whole, although a save accepts only objects. The source
  // of a job or a preview has to exist and must not be a folder.
  struct Case {
    const char* file;  // under the project folder
    std::string content;
    const char* member;
    json expected;
  } cases[] = {
      {"job.json", json{{"source", (dir / "folder.mp4").string()}}.dump(), "source", nullptr},
      {"job.json", json{{"source", gone.string()}}.dump(), "source", nullptr},
      {"job.json", json{{"source", 12}}.dump(), "source", nullptr},
      {"job.json", "not json", "source", nullptr},
      {"media/clip-07.draft.json", "{\"segm", "draft", nullptr},
      {"media/clip-07.draft.json", "[1,2]", "draft", json({1, 2})},
      {"media/clip-07.preview.json", json{{"files", {proxy.string()}}}.dump(), "preview", nullptr},
      {"media/clip-07.preview.json", json{{"source", gone.string()}, {"files", {proxy.string()}}}.dump(),
       "preview", nullptr},
      {"media/clip-07.preview.json", json{{"source", (dir / "folder.mp4").string()}}.dump(), "preview",
       nullptr},
      {"media/clip-07.preview.json", json::array({proxy.string()}).dump(), "preview", nullptr},
      {"media/plan-7.json", "<plan>", "layout", nullptr},
      {"media/plan-7.json", R"({"inputs":{"plan":{}}})", "layout", nullptr},
      {"media/plan-7.json", R"({"inputs":[{"plan":{"layout":1}}]})", "layout", nullptr},
      {"media/plan-7.json", R"({"inputs":{"plan":{"layout":null}}})", "layout", nullptr},
  };
  for (const auto& c : cases) {
    const fs::path file = put(data / "projects" / "p1" / c.file, c.content);
    const EditAnswer answer = edit_state("p1", 7);
    ASSERT_TRUE(answer.ok) << c.content;
    EXPECT_EQ(answer.body[c.member], c.expected) << c.content;
    // `planned` asks only whether the plan file is there, so a plan that cannot be parsed still
    // counts.
    if (std::string(c.file) == "media/plan-7.json") {
      EXPECT_EQ(answer.body["planned"], true) << c.content;
    }
    EXPECT_TRUE(host.granted.empty()) << c.content;
    fs::remove(file);
  }
  // Named pipes in their places read as absent files: the command runs on the main thread.
  for (const char* file :
       {"job.json", "media/clip-07.draft.json", "media/clip-07.preview.json", "media/plan-7.json"}) {
    const fs::path path = data / "projects" / "p1" / file;
    // Opening a named pipe to read it normally waits until someone opens it for writing, so a
    // plain open would hang here. A pipe is no plan either: `planned` stays false.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << file;
    const EditAnswer answer = edit_state("p1", 7);
    ASSERT_TRUE(answer.ok) << file;
    EXPECT_EQ(answer.body.dump(),
              R"({"clip":{},"draft":null,"layout":null,"planned":false,"preview":null,"source":null})")
        << file;
    fs::remove(path);
  }
  // plan-7.json, not plan-07.json, is the plan of clip 7; a folder of that name is no plan.
  put(media() / "plan-07.json", R"({"inputs":{"plan":{"layout":1}}})");
  EXPECT_EQ(edit_state("p1", 7).body["planned"], false);
  fs::create_directories(media() / "plan-7.json");
  EXPECT_EQ(edit_state("p1", 7).body["planned"], false);
}

// Each file is read up to a ceiling far above its real size: a clip description as large as the words of a
// long video make it is read, and a file past any real size (64 GiB of holes behind a good text) reads as an
// unreadable one, at once, whichever it is.
TEST_F(EditStateTest, FilesPastAnyRealSizeReadAsUnreadable) {
  const fs::path source = put(dir / "videos" / "talk.mp4", "v");
  const fs::path proxy = put(media() / "clip-07.preview.mp4", "p");
  const json clip = {{"title", "Sept"}};
  const json preview = {{"source", proxy.string()}, {"files", json::array()}};
  const json full = {{"clip", clip},    {"draft", {{"v", 1}}}, {"layout", "stack"},
                     {"planned", true}, {"preview", preview},  {"source", source.string()}};
  struct File {
    const char* name;  // under the project folder
    std::string text;
    const char* member;  // what reads as null when the file is unreadable; none: the whole call fails
  };
  const File files[] = {
      {"media/clip-07.json", clip.dump(), nullptr},
      {"job.json", json{{"source", source.string()}}.dump(), "source"},
      {"media/clip-07.draft.json", R"({"v":1})", "draft"},
      {"media/clip-07.preview.json", preview.dump(), "preview"},
      {"media/plan-7.json", R"({"inputs":{"plan":{"layout":"stack"}}})", "layout"},
  };
  for (const File& file : files)
    testing::write_file(data / "projects" / "p1" / file.name, file.text);
  ASSERT_EQ(edit_state("p1", 7).body, full);

  for (const File& oversized : files) {
    SCOPED_TRACE(oversized.name);
    const fs::path path = data / "projects" / "p1" / oversized.name;
    // Truncating upwards keeps the text at the front and adds a hole that reads as zeros and takes
    // hardly any disk space. Reading it whole would need 64 GiB of memory.
    ASSERT_EQ(::truncate(path.c_str(), off_t{64} * 1024 * 1024 * 1024), 0);
    const EditAnswer answer = edit_state("p1", 7);
    // The file is put back before anything is checked, because the loop may continue from here and
    // the next round must have one oversized file only.
    testing::write_file(path, oversized.text);
    if (oversized.member == nullptr) {
      EXPECT_EQ(answer.body, "edit_unavailable");
      continue;
    }
    json expected = full;
    // Only the one member changes. For the plan that is `layout`, while `planned` stays true
    // because the file exists.
    expected[oversized.member] = nullptr;
    EXPECT_EQ(answer.body, expected);
  }

  // 8 MiB: the words and captions of a clip of a three-hour video, with room.
  const std::string words(8 * 1024 * 1024, 'w');
  testing::write_file(media() / "clip-07.json", json{{"words", words}}.dump());
  EXPECT_EQ(edit_state("p1", 7).body["clip"]["words"], words);
}

TEST_F(EditStateTest, DraftSaveWritesCompactSortedTextAndReadsBack) {
  put(media() / "clip-03.json", "{}");
  const json draft = json::parse(R"({"version":2,"segments":[{"start":1.5,"end":7}],"b":{"z":1,"a":"é"}})");
  const EditAnswer saved = save("p1", 3, draft);
  ASSERT_TRUE(saved.ok) << saved.body;
  EXPECT_EQ(saved.body, nullptr);
  // The keys of the draft came in another order: the saved text has them sorted at both levels,
  // without spaces and with é unescaped.
  EXPECT_EQ(text_of(media() / "clip-03.draft.json"),
            R"({"b":{"a":"é","z":1},"segments":[{"end":7,"start":1.5}],"version":2})");
  EXPECT_FALSE(fs::exists(media() / "clip-03.draft.json.tmp"));
  EXPECT_EQ(edit_state("p1", 3).body["draft"], draft);

  for (const json& refused : {json::array({1}), json(3), json(nullptr), json("x")})
    EXPECT_EQ(save("p1", 3, refused).body, "edit_invalid") << refused;
  EXPECT_EQ(save("p1", 4, json::object()).body, "edit_unavailable");  // no clip-04.json
  EXPECT_FALSE(fs::exists(media() / "clip-04.draft.json"));
  EXPECT_FALSE(fs::exists(media() / "clip-04.draft.json.tmp"));
}

TEST_F(EditStateTest, DraftSizeLimitAndWriteFailuresKeepThePreviousDraft) {
  put(media() / "clip-03.json", "{}");
  ASSERT_TRUE(save("p1", 3, {{"v", 1}}).ok);
  const std::string previous = text_of(media() / "clip-03.draft.json");

  // {"a":"…"} is 8 bytes around the text.
  const json at_limit = {{"a", std::string(kMaxDraftBytes - 8, 'x')}};
  ASSERT_EQ(at_limit.dump().size(), kMaxDraftBytes);
  // With kMaxDraftBytes - 7 characters the text is one byte over the limit; the check counts the
  // serialized text, not the value alone.
  EXPECT_EQ(save("p1", 3, {{"a", std::string(kMaxDraftBytes - 7, 'x')}}).body, "edit_invalid");
  EXPECT_EQ(text_of(media() / "clip-03.draft.json"), previous);
  EXPECT_TRUE(save("p1", 3, at_limit).ok);
  EXPECT_EQ(text_of(media() / "clip-03.draft.json").size(), kMaxDraftBytes);
  // Puts the small draft back, so that `previous` is again what the next failure must leave.
  ASSERT_TRUE(save("p1", 3, {{"v", 1}}).ok);

  // The temporary file cannot be made: nothing changes.
  fs::create_directories(media() / "clip-03.draft.json.tmp");
  EXPECT_EQ(save("p1", 3, {{"v", 2}}).body, "edit_unavailable");
  EXPECT_EQ(text_of(media() / "clip-03.draft.json"), previous);
  fs::remove(media() / "clip-03.draft.json.tmp");

  // The rename fails (a folder holds the draft's name): the temporary file stays with the text.
  fs::remove(media() / "clip-03.draft.json");
  // Creating "keep" makes a folder of clip-03.draft.json, and a file cannot be renamed onto a
  // folder.
  put(media() / "clip-03.draft.json" / "keep", "");
  EXPECT_EQ(save("p1", 3, {{"v", 3}}).body, "edit_unavailable");
  EXPECT_EQ(text_of(media() / "clip-03.draft.json.tmp"), R"({"v":3})");
}

// Whatever stands at the temporary name is ours to replace, and nothing is written into it or waited on: a
// named pipe, read by someone or not, a link, or another name of some file (a hard link). The draft is
// saved; the file a link points at keeps its bytes.
TEST_F(EditStateTest, DraftSaveNeverWritesIntoWhatStandsAtItsTemporaryName) {
  put(media() / "clip-03.json", "{}");
  ASSERT_TRUE(save("p1", 3, {{"v", 1}}).ok);
  const fs::path tmp = media() / "clip-03.draft.json.tmp";
  const fs::path elsewhere = media() / "elsewhere.json";
  put(elsewhere, "kept");
  int version = 1;
  // Each shape would show in its own way that the save had opened the existing name: a pipe
  // without a reader blocks the writer, one with a reader takes in the text, and either link leads
  // the text into elsewhere.json.
  for (const std::string shape : {"pipe", "pipe with a reader", "link", "hard link"}) {
    SCOPED_TRACE(shape);
    fs::remove(tmp);
    UniqueFd reader;
    if (shape == "link") {
      fs::create_symlink(elsewhere, tmp);
    } else if (shape == "hard link") {
      fs::create_hard_link(elsewhere, tmp);
    } else {
      ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
      // O_NONBLOCK lets the read end open while no one is writing; without it this call would wait
      // for a writer.
      if (shape == "pipe with a reader") reader.reset(::open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    // A new number each round, starting with 2, so that a draft left by the round before cannot
    // pass for this one.
    ++version;
    const EditAnswer saved = save("p1", 3, {{"v", version}});
    EXPECT_TRUE(saved.ok) << saved.body;
    EXPECT_EQ(text_of(media() / "clip-03.draft.json"), R"({"v":)" + std::to_string(version) + "}");
    // symlink_status looks at the name itself; a plain exists would follow a link and report on
    // its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_EQ(text_of(elsewhere), "kept");
    char byte = 0;
    // A read of 0 means the pipe is empty with no writer left; a written byte would make it 1.
    if (reader.valid()) {
      EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "written into the pipe";
    }
  }
}

TEST(EditFiles, NamesAndPlaces) {
  EXPECT_EQ(clip_file_name(7, ".draft.json"), "clip-07.draft.json");
  EXPECT_EQ(clip_file_name(42, ".json"), "clip-42.json");
  EXPECT_EQ(project_media_folder("/d", "p1"), fs::path("/d/projects/p1/media"));
  TempDir dir;
  // "x/.." comes back to the data folder itself, which does not count as inside, with or without a
  // trailing separator.
  EXPECT_FALSE(lies_inside(dir / "data" / "x" / "..", dir / "data"));
  EXPECT_FALSE(lies_inside(dir / "data" / "x" / "..", dir / "data" / ""));
  EXPECT_TRUE(lies_inside(dir / "data" / "x" / "y.mp4", dir / "data"));
  // Places are compared by whole path components: "data-2" begins with "data" but is another
  // folder.
  EXPECT_FALSE(lies_inside(dir / "data-2" / "y.mp4", dir / "data"));
  EXPECT_FALSE(read_file_at_path(dir.path()));
  EXPECT_EQ(*read_file_at_path(dir.write("a.txt", std::string("a\0b", 3))), std::string("a\0b", 3));
}

}  // namespace
}  // namespace trovalex
