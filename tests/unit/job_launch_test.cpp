/*
 * Checks how a JSON job request becomes the command line and environment of the pipeline process.
 * The request tests turn text into a JobRequest with read, build the options from it and look up
 * one flag or compare the whole list; refusals are compared by their message. EditJobStart runs
 * the job_start command itself, with a shell script as the pipeline, and waits for the exit
 * message before looking at files. The ChildEnvironment tests call the identifier, script and
 * environment functions directly on files of their own.
 */
#include "clips/job_launch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "clips/child_env.hpp"
#include "core/app_state.hpp"
#include "session/device_identity.hpp"
#include "support/fake_host.hpp"
#include "support/shell_scripts.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::TempDir;

// A JSON object keeps one value per name, so the parser also lists the names it met twice; from
// that list read_job_request can refuse a repeated sourcePath. The text has to be valid JSON, as
// parsed is used whatever the check above says.
Result<JobRequest> read(const std::string& text) {
  auto parsed = parse_json_noting_repeats(text);
  EXPECT_TRUE(parsed);
  return read_job_request(JsonNode{parsed->value, "", &parsed->repeated_members});
}

// A helper that returns a value cannot use ASSERT macros, which need a void function. If the
// options cannot be built, the test is marked as failed and the list is empty.
std::vector<std::string> options(const std::string& request, const std::string& id = "p1") {
  auto r = read(request);
  EXPECT_TRUE(r) << r.message();
  auto o = build_pipeline_options(*r, id, std::nullopt);
  EXPECT_TRUE(o) << o.message();
  return o ? *o : std::vector<std::string>{};
}

// The value following `flag`, or "<absent>".
std::string option(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // "<flag>" means the flag is there without a value: it is the last argument, or the next one
    // starts with "--".
    if (args[i] == flag)
      return i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0 ? args[i + 1] : "<flag>";
  }
  return "<absent>";
}

TEST(JobRequest, Forms) {
  EXPECT_TRUE(read(R"({"sourcePath":"/v.mp4","unknown":1})"));
  // The array form gives the members by position. Four entries are enough, while three are refused
  // with a message that names the full 23.
  EXPECT_TRUE(read(R"(["/v.mp4",null,null,null])"));
  // Number members take whole JSON integers only: 2.0 is refused although it equals 2, and
  // 4294967296 is one more than 32 bits can hold. cleanup may be left out but not set to null,
  // unlike the optional members checked further down.
  const std::pair<const char*, const char*> refused[] = {
      {R"(["/v.mp4",null,null])", "invalid length 3, expected struct JobRequest with 23 elements"},
      {R"({"clips":1})", "missing field `sourcePath`"},
      {R"({"sourcePath":"a","clips":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"sourcePath":"a","clips":"2"})", "invalid type: string \"2\", expected u32"},
      {R"({"sourcePath":"a","clips":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"sourcePath":"a","clips":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"sourcePath":"a","cleanup":null})", "invalid type: null, expected a boolean"},
      {R"({"sourcePath":"a","sourcePath":"b"})", "duplicate field `sourcePath`"},
      {R"({"sourcePath":"a","montageFrom":["x",1]})", "invalid type: integer `1`, expected a string"},
      {R"("a")", "invalid type: string \"a\", expected struct JobRequest"},
  };
  for (const auto& [text, error] : refused) {
    auto r = read(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.message(), error);
  }
  // Holds all 23 members without the closing bracket, so that the lines below can either close the
  // array or add a 24th entry.
  const std::string full =
      R"(["a",null,null,null,null,false,null,1,30,null,null,null,false,null,false,null,null,null,null,null,null,null,null)";
  EXPECT_TRUE(read(full + "]"));
  EXPECT_EQ(read(full + ",7]").message(), "invalid length 24, expected fewer elements in array");
  // Optional members read null as absent; JSON members are kept whatever they are.
  auto r = read(R"({"sourcePath":"a","prompt":null,"style":"x","edit":[1]})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->prompt);
  EXPECT_EQ(*r->style, "x");
  EXPECT_EQ(*r->edit, json({1}));
}

TEST(JobRequest, WorkedExample) {
  const auto args = options(
      R"({"sourcePath":"D:/v.mp4","clips":3,"clipLength":60,"clipLengthKey":"medium","rangeStartSec":12.5,
          "rangeEndSec":300,"prompt":"  moments drôles ","style":{"id":"classic","accentColor":"#ffe500",
          "emojis":false,"keywords":false,"maxWords":null,"other":1}})",
      "local-1");
  // The length key wins over the 60 seconds, the prompt loses its outer spaces, and 12.5 is
  // rounded up to 13. The style is rebuilt from known members: the colour goes to upper case,
  // "other" is dropped, and the names come out in alphabetical order.
  const std::vector<std::string> expected = {
      "--source",
      "D:/v.mp4",
      "--project",
      "local-1",
      "--clips",
      "3",
      "--clip-length",
      "medium",
      "--prompt",
      "moments drôles",
      "--from",
      "13",
      "--to",
      "300",
      "--style",
      R"({"accentColor":"#FFE500","emojis":false,"id":"classic","keywords":false,"maxWords":null})"};
  EXPECT_EQ(args, expected);
}

TEST(JobRequest, OptionRules) {
  struct Case {
    // Members without braces; the loop puts them after a sourcePath to make a whole request.
    std::string request;
    std::string flag;
    // What option returns, so "<absent>" for a flag that must be missing and "<flag>" for one
    // without a value.
    std::string value;
  } cases[] = {
      {R"("clips":0)", "--clips", "1"},
      {R"("clips":25)", "--clips", "20"},
      {R"("clipLength":3)", "--clip-length", "5"},
      {R"("clipLength":120)", "--clip-length", "90"},
      {R"("clipLengthKey":"Medium","clipLength":40)", "--clip-length", "40"},
      {R"("prompt":"   ")", "--prompt", "<absent>"},
      {R"("rangeStartSec":0)", "--from", "<absent>"},
      {R"("rangeStartSec":12.4)", "--from", "12"},
      {R"("rangeStartSec":12.5)", "--from", "13"},
      {R"("rangeEndSec":86400)", "--to", "<absent>"},
      {R"("passage":true,"rangeStartSec":10,"rangeEndSec":191)", "--from", "10.00"},
      {R"("passage":true,"rangeStartSec":10,"rangeEndSec":191)", "--to", "191.00"},
      {R"("passage":true,"cleanup":true)", "--cleanup", "<flag>"},
      {R"("passage":true,"cleanup":true,"rangeStartSec":5)", "--from", "<absent>"},
      {R"("style":{"id":"Classic"})", "--style", "<absent>"},
      {R"("style":{"id":"boxed","accentColor":"#fff","maxWords":13})", "--style",
       R"({"id":"boxed","maxWords":null})"},
      {R"("style":{"id":"impact","maxWords":5.5})", "--style", R"({"id":"impact","maxWords":null})"},
      {R"("style":{"id":"impact","maxWords":12})", "--style", R"({"id":"impact","maxWords":12})"},
      {R"("subtitles":{"on":true},"clips":25)", "--launch", R"({"maxClips":10,"subtitles":{"on":true}})"},
      {R"("sections":[{}],"clips":0)", "--launch", R"({"maxClips":1,"sections":[{}]})"},
      {R"("sections":[{},1])", "--launch", "<absent>"},
      {R"("batchId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")", "--batch", "<absent>"},
      {R"("batchId":"b-1")", "--batch", "b-1"},
      {R"("montageFrom":["a","b/c","c","d","e","f","g","h","i","j","k","l"])", "--montage-from",
       "a,c,d,e,f,g,h,i,j,k"},
      {R"("aiBroll":"gif")", "--ai-broll", "<absent>"},
      {R"("language":" pt-BR ")", "--language", "pt-BR"},
      {R"("language":"x")", "--language", "<absent>"},
      {R"("subtitleLanguage":"fr_FR")", "--subtitle-language", "<absent>"},
      {R"("siteProjectId":"a.b")", "--site-project", "<absent>"},
      {R"("resume":true,"projectId":"p")", "--resume", "<flag>"},
  };
  // Counts and lengths out of range are moved to the nearest limit: 0 clips become 1 and 25 become
  // 20, though maxClips in --launch stops at 10. Times are rounded to whole seconds, except for a
  // passage, which keeps two decimals. A wrong value elsewhere mostly drops its flag, and one bad
  // section drops them all. In montageFrom only the bad id goes: of twelve, "b/c" is removed and
  // the first ten of the other eleven are kept.
  for (const auto& c : cases) {
    EXPECT_EQ(option(options(R"({"sourcePath":"/v",)" + c.request + "}"), c.flag), c.value) << c.request;
  }
  // sections of 21 objects are dropped.
  json many = json::array();
  for (int i = 0; i < 21; ++i)
    many.push_back(json::object());
  EXPECT_EQ(option(options(json{{"sourcePath", "/v"}, {"sections", many}}.dump()), "--launch"), "<absent>");
  // A prompt is cut to 1000 characters, not bytes.
  std::string prompt;
  // é takes two bytes in UTF-8, so the 1000 characters kept make the 2000 bytes expected below; a
  // cut by bytes would leave 1000.
  for (int i = 0; i < 1500; ++i)
    prompt += "é";
  EXPECT_EQ(option(options(json{{"sourcePath", "/v"}, {"prompt", prompt}}.dump()), "--prompt").size(), 2000u);
}

TEST(JobRequest, MoreAndPassageRefusals) {
  // more needs a number from 1 to 20 and a valid projectId, and cannot go with editClip. A passage
  // needs both ends, a start that is not negative, and a length within limits: from 10, an end of
  // 10.5 is too close and 191.01 too far, while 191 is accepted in the test above.
  const std::pair<std::string, std::string> cases[] = {
      {R"("projectId":"p","more":0)", "more_invalid"},
      {R"("projectId":"p","more":21)", "more_invalid"},
      {R"("more":2)", "more_invalid"},
      {R"("projectId":"a/b","more":2)", "more_invalid"},
      {R"("projectId":"p","more":2,"editClip":1)", "more_invalid"},
      {R"("passage":true,"rangeStartSec":10,"rangeEndSec":10.5)", "passage_invalid"},
      {R"("passage":true,"rangeStartSec":10,"rangeEndSec":191.01)", "passage_invalid"},
      {R"("passage":true,"rangeStartSec":10)", "passage_invalid"},
      {R"("passage":true,"rangeStartSec":-1,"rangeEndSec":5)", "passage_invalid"},
  };
  for (const auto& [request, error] : cases) {
    auto r = read(R"({"sourcePath":"/v",)" + request + "}");
    ASSERT_TRUE(r);
    // A request without projectId is given the id "x" here, and its more is still refused: the
    // rule looks at the request's own member, not at this argument.
    auto o = build_pipeline_options(*r, r->project_id.value_or("x"), std::nullopt);
    ASSERT_FALSE(o) << request;
    EXPECT_EQ(o.message(), error);
  }
  EXPECT_EQ(option(options(R"({"sourcePath":"/v","projectId":"p","more":20})"), "--more"), "20");
}

TEST(JobRequest, EditFileNames) {
  // The clip number is padded to two digits, so 7 gives edit-07 and 12 stays as it is.
  EXPECT_EQ(edit_file_path("/d", "p", 7), std::filesystem::path("/d/projects/p/media/edit-07.json"));
  EXPECT_EQ(edit_file_path("/d", "p", 12), std::filesystem::path("/d/projects/p/media/edit-12.json"));
  EXPECT_EQ(new_project_id(1700000000123), "local-1700000000123");
}

// A clip job started for an edit, with a pipeline (a shell script) that copies the edit file it is given.
class EditJobStart : public testing::ShellScripts {
 protected:
  void SetUp() override {
    ShellScripts::SetUp();
    // Walks through its arguments and copies the file named after --edit-file to edit-seen in the
    // data folder, which shows what the child process could really read.
    const std::string script =
        "while [ $# -gt 0 ]; do\n"
        "  if [ \"$1\" = --edit-file ]; then cat \"$2\" > \"$DESKTOP_DATA_DIR/edit-seen\"; fi\n"
        "  shift\n"
        "done\n";
    ::setenv("TROVALEX_TEST_PIPELINE_DIGEST", sha256_hex(script).c_str(), 1);
    RuntimePaths paths;
    paths.node = write_shell_node("runtime/node");
    // Has to be written from the same text as the digest above; change one without the other and
    // they no longer match.
    paths.pipeline = dir.write("runtime/pipeline/pipeline.mjs", script);
    paths.data_dir = dir / "data";
    state = std::make_unique<AppState>(paths);
    // The test puts its link in this folder before the job starts, so the folder cannot be left
    // for the job to create.
    std::filesystem::create_directories(dir / "data/projects/p1/media");
  }
  // The variable belongs to the whole process and would otherwise still be set for later tests.
  void TearDown() override {
    ::unsetenv("TROVALEX_TEST_PIPELINE_DIGEST");
    ShellScripts::TearDown();
  }

  std::size_t exits() {
    std::size_t n = 0;
    // The name is tested first, so the payload is read only for job messages, and one without a
    // type counts as no exit.
    for (const auto& [name, payload] : host.events())
      n += name == "job:message" && payload.value("type", "") == "exit";
    return n;
  }

  // Starts the job and waits for its end.
  Result<json> start(const json& request) {
    // Counted before the start, because the host keeps its events from one job to the next: the
    // second job of a test must not be taken as ended by the first one's exit.
    const std::size_t ended = exits();
    Args args;
    args.set("request", request);
    CommandContext ctx{args, state.get(), host};
    for (const auto& spec : job_command_specs()) {
      if (spec.name != "job_start") continue;
      auto started = spec.body(ctx);
      if (started) {
        // A refused job sends no exit message, so only a started one is waited for, up to 20
        // seconds. Without the wait, edit-seen could be read before the script has written it.
        EXPECT_TRUE(host.pump_until([&] { return exits() > ended; }, std::chrono::seconds(20)));
      }
      return started;
    }
    return make_error("no job_start");
  }

  // Declared before state, so it is destroyed after it and is still there while the state is being
  // torn down.
  testing::FakeHost host;
  std::unique_ptr<AppState> state;
};

// A link at the edit file's name, symbolic or hard, is replaced by the edit: the file it pointed at keeps
// its bytes, and the pipeline reads the edit.
TEST_F(EditJobStart, TheEditFileNeverGoesThroughALinkAtItsName) {
  const auto source = dir.write("videos/talk.mp4", "v");
  const auto edit_file = dir / "data/projects/p1/media/edit-03.json";
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    // The first pass leaves a regular file here, and creating a link fails when the name is taken.
    // Removing a name that does not exist is not an error.
    std::filesystem::remove(edit_file);
    const auto victim = dir.write("victim.json", "precious");
    if (hard) {
      std::filesystem::create_hard_link(victim, edit_file);
    } else {
      std::filesystem::create_symlink(victim, edit_file);
    }
    // cut differs between the passes, so an edit-seen file left by the first cannot satisfy the
    // second.
    const json request = {
        {"sourcePath", source.string()}, {"projectId", "p1"}, {"editClip", 3u}, {"edit", {{"cut", hard}}}};
    const auto started = start(request);
    ASSERT_TRUE(started) << started.message();
    EXPECT_EQ(testing::read_file(victim), "precious");
    const std::string edit = hard ? R"({"cut":true})" : R"({"cut":false})";
    EXPECT_EQ(testing::read_file(edit_file), edit);
    // symlink_status looks at the name itself without following it, so a remaining symbolic link
    // would show. A hard link is also a regular file; in that pass it is the unchanged victim that
    // proves the replacement.
    EXPECT_EQ(std::filesystem::symlink_status(edit_file).type(), std::filesystem::file_type::regular);
    EXPECT_EQ(testing::read_file(dir / "data/edit-seen"), edit);
  }
}

TEST(ChildEnvironment, IdentifierAndWorkers) {
  // 80 characters is the longest identifier accepted.
  EXPECT_TRUE(is_valid_id(std::string(80, 'a')));
  EXPECT_FALSE(is_valid_id(std::string(81, 'a')));
  // An identifier becomes a folder name under projects, as in edit_file_path, so a separator or
  // ".." in it would lead to another folder.
  for (const char* bad : {"", "é", "a.b", ".", "..", "a b", "a/b", "a\\b"})
    EXPECT_FALSE(is_valid_id(bad)) << bad;
  // Half the cores, rounded down and kept between 1 and 4: 7 gives 3, 16 gives 4. The standard
  // library reports 0 cores when it cannot tell, and that still gives one worker.
  const std::pair<unsigned, unsigned> workers[] = {{0, 1}, {1, 1}, {3, 1}, {4, 2}, {7, 3}, {8, 4}, {16, 4}};
  for (const auto& [cores, count] : workers)
    EXPECT_EQ(worker_thread_count(cores), count) << cores;
}

TEST(ChildEnvironment, ScriptCheck) {
  TempDir dir;
  const auto script = dir.write("pipeline.mjs", "console.log(1)\n");
  const std::string digest = sha256_hex("console.log(1)\n");
  EXPECT_TRUE(verify_pipeline_script(script, digest));
  // Differs by one character and has the same length, so only the digest can tell the two scripts
  // apart.
  dir.write("pipeline.mjs", "console.log(2)\n");
  EXPECT_EQ(verify_pipeline_script(script, digest).message(), "installation modifiée : réinstallez Trovalex");
  EXPECT_EQ(verify_pipeline_script(dir / "missing.mjs", digest).message(),
            "pipeline introuvable : réinstallez Trovalex");
  // A sparse file of 64 GiB in its place, more than any machine here could read into memory, is refused by
  // its size: read first, it would fail on its allocation instead.
  std::filesystem::resize_file(script, 64ULL << 30);
  EXPECT_EQ(verify_pipeline_script(script, digest).message(), "installation modifiée : réinstallez Trovalex");
}

TEST(ChildEnvironment, ModelVariables) {
  TempDir dir;
  dir.write("assets/models/face-detector.onnx");
  dir.write("assets/models/whisper.bin");
  std::filesystem::create_directories(dir / "assets/models/yunet.onnx");  // a folder, not a model
  dir.write("assets/models/live-semantic/model.bin");
  RuntimePaths paths{"node", "p.mjs", "/data"};
  paths.assets_dir = dir / "assets";
  // Maps a variable's name to an optional value: a value sets the variable, nullopt removes it
  // from the child's environment, and a name that is not in the map is left alone.
  EnvEdits env;
  set_model_env(env, paths, 16, "/usr/bin:/bin");
  // 16 cores give 4 threads, by the same rule as worker_thread_count.
  EXPECT_EQ(env["FACE_THREADS"], "4");
  EXPECT_EQ(env["FACE_MODEL_PATH"], (dir / "assets/models/face-detector.onnx").string());
  EXPECT_EQ(env["YUNET_MODEL_PATH"], std::nullopt);  // removed, not set
  EXPECT_TRUE(env.count("YUNET_MODEL_PATH"));
  EXPECT_EQ(env["WHISPER_BIN"], std::nullopt);  // no recogniser: neither of the pair
  EXPECT_EQ(env["WHISPER_MODEL_PATH"], std::nullopt);
  EXPECT_EQ(env["DEEPSEEK_API_KEY"], std::nullopt);
  EXPECT_EQ(env["LIVE_SEMANTIC_DIR"], (dir / "assets/models/live-semantic").string());
  // No ffmpeg folder is set yet, so the PATH passed in is not edited.
  EXPECT_FALSE(env.count("PATH"));

  EXPECT_EQ(env["TROVALEX_FACES_BIN"], std::nullopt);
  EXPECT_TRUE(env.count("TROVALEX_FACES_BIN"));

  paths.whisper = dir / "whisper-cli";
  paths.ffmpeg_dir = dir / "ffmpeg";
  paths.faces = dir / "runtime/pipeline/trovalex-faces";
  // Emptied so that the checks below see only what the next call puts in.
  env.clear();
  set_model_env(env, paths, 1, std::nullopt);
  EXPECT_EQ(env["YAMNET_THREADS"], "1");
  EXPECT_EQ(env["WHISPER_BIN"], (dir / "whisper-cli").string());
  EXPECT_EQ(env["TROVALEX_FACES_BIN"], (dir / "runtime/pipeline/trovalex-faces").string());
  EXPECT_EQ(env["PATH"], (dir / "ffmpeg").string() + ":");
  EXPECT_EQ(env["FFMPEG_PATH"], (dir / "ffmpeg/ffmpeg").string());
  env.clear();
  set_model_env(env, paths, 2, "/usr/bin");
  // The ffmpeg folder goes in front of the existing PATH, so its programs are found before others
  // of the same name.
  EXPECT_EQ(env["PATH"], (dir / "ffmpeg").string() + ":/usr/bin");

  // The token arrives with spaces and a line break around it, and they are trimmed off. The checks
  // use at because the map is const; a missing name throws and fails the test.
  const EnvEdits job = child_environment(ChildKind::PipelineJob, paths, "  tok \n", true);
  EXPECT_EQ(job.at("TROVALEX_SESSION_TOKEN"), "tok");
  EXPECT_EQ(job.at("TROVALEX_AI"), "1");
  EXPECT_EQ(job.at("TROVALEX_H264_ENCODER"), "platform");
  EXPECT_EQ(job.at("DESKTOP_DATA_DIR"), "/data");
  EXPECT_EQ(job.at("TROVALEX_DEVICE_ID"), get_device_id());
  // Node reads this variable when it starts, so a value from the user's own environment would
  // change how the pipeline runs.
  EXPECT_EQ(job.at("NODE_OPTIONS"), std::nullopt);
  // The last argument is the same as for the job, yet a phrase search gets neither the AI nor the
  // encoder variable.
  const EnvEdits search = child_environment(ChildKind::PhraseSearch, paths, std::nullopt, true);
  EXPECT_FALSE(search.count("TROVALEX_SESSION_TOKEN"));
  EXPECT_FALSE(search.count("TROVALEX_AI"));
  EXPECT_FALSE(search.count("TROVALEX_H264_ENCODER"));
}

}  // namespace
}  // namespace trovalex
