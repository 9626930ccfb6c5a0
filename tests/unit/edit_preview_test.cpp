/*
 * Runs the clip preview and the quote search against a script engine that is really /bin/sh, so
 * each test scripts what the pipeline prints, writes, exits with or hangs on. A test writes its
 * scenario, gets the script's digest back and passes it to the call, which refuses a script that
 * does not match it. Each run records its arguments and environment in the fixture's folder, where
 * the helpers read them back. The tests then check the answer, the order of refusals, what is left
 * in the media folder and that no process outlives its time limit. The last tests go through the
 * dispatcher and through the real pipeline script under a real node.
 */
#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "app/dispatcher.hpp"
#include "clips/clip_preview.hpp"
#include "clips/edit_commands.hpp"
#include "clips/edit_state.hpp"
#include "clips/quote_find.hpp"
#include "core/app_state.hpp"
#include "core/atomic_file.hpp"
#include "session/device_identity.hpp"
#include "session/session_store.hpp"
#include "support/fake_host.hpp"
#include "support/fake_tool.hpp"
#include "support/shell_scripts.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeHost;
using testing::process_gone;
using testing::ShellScripts;
using testing::TempDir;
using testing::wait_until;
using namespace std::chrono_literals;

// A project folder with a fake script engine: "node" runs the "pipeline" it is given with /bin/sh, so a test
// writes the pipeline as a shell script playing its scenario. Every run records its arguments and its
// environment in the fixture's folder.
class ScriptTest : public ShellScripts {
 protected:
  // The media folder has to exist before a run: scenarios write into it through $M, and a project
  // without one is refused.
  void SetUp() override {
    ShellScripts::SetUp();
    fs::create_directories(media);
    write_shell_node("bin/node");
  }

  // Writes the pipeline script and answers its digest.
  std::string pipeline(const std::string& scenario) {
    // The folders are written in single quotes so that the shell takes them as they are, spaces
    // included.
    std::string text = "#!/bin/sh\nD='" + dir.path().string() + "'\nM='" + media.string() + "'\n";
    // "$$" is the shell's process number, so runs at the same time record to separate files. This
    // comes before the scenario, so a run that fails or is killed later has still been recorded.
    text += "printf '%s\\n' \"$@\" > \"$D/args.$$\"\nenv > \"$D/env.$$\"\n";
    text += scenario;
    text += "\n";
    dir.write("pipeline.mjs", text);
    // The digest covers the exact text written. Calling pipeline() again with another scenario
    // makes earlier digests stale.
    return sha256_hex(text);
  }
  RuntimePaths paths() const { return RuntimePaths{dir / "bin" / "node", dir / "pipeline.mjs", data}; }

  // The files of the recorded runs whose names start with `prefix` ("args." or "env.").
  std::vector<std::string> records(const std::string& prefix) const {
    // Directory order is not specified, so a caller with several records must not rely on which
    // comes first.
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0) out.push_back(read_file(entry.path()).value());
    }
    return out;
  }
  std::vector<std::string> lines(const std::string& text) const {
    std::vector<std::string> out;
    std::istringstream in(text);
    // A final line break adds no empty entry: "a\nb\n" gives two lines.
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }
  // The one run's arguments, and its environment variable `name` ("<unset>" when absent).
  std::vector<std::string> run_args() const {
    const auto all = records("args.");
    // EXPECT, since gtest's ASSERT macros work only in functions that return void. The line below
    // therefore has to cope with an empty list.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? std::vector<std::string>{} : lines(all.front());
  }
  std::string run_env(const std::string& name) const {
    const auto all = records("env.");
    // Differs from "<unset>", so a test that expects a variable to be absent fails when nothing
    // ran at all.
    if (all.size() != 1) return "<no single run>";
    for (const auto& line : lines(all.front())) {
      // The "=" is part of the comparison, so a name does not match a longer one that begins with
      // it.
      if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
    }
    return "<unset>";
  }
  // run_args and run_env need exactly one recorded run, so a test that starts another calls this
  // first.
  void forget_runs() const {
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("args.", 0) == 0 || name.rfind("env.", 0) == 0) fs::remove(entry.path());
    }
  }
  // Edit files left in the media folder.
  std::vector<std::string> edit_files() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(media)) {
      const std::string name = entry.path().filename().string();
      // Only the temporary edit files start this way; the finished "clip-07.preview.mp4" and
      // "clip-07.preview.json" do not count.
      if (name.rfind("preview-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  // Declaration order matters: media is built from data, and data from the base class's dir.
  fs::path data = dir / "data";
  fs::path media = data / "projects" / "p1" / "media";
  FakeHost host;
};

using PreviewTest = ScriptTest;
using QuoteTest = ScriptTest;

TEST_F(PreviewTest, WritesThePreviewThatTheEditorThenReads) {
  // The seventh argument is the edit file. The script copies it aside because it is gone once the
  // call returns, then leaves a video and its description as a finished preview would.
  const auto digest = pipeline(R"sh(
cat "$7" > "$D/edit-seen"
: > "$M/clip-07.preview.mp4"
printf '{"version":3,"source":"%s","files":["%s"],"plan":{"proxy":{"width":360,"height":640}}}' \
  "$M/clip-07.preview.mp4" "$M/clip-07.preview.mp4" > "$M/clip-07.preview.json"
exit 0)sh");
  const auto made = make_clip_preview("p1", 7, paths(), digest);
  ASSERT_TRUE(made) << made.message();

  const auto args = run_args();
  // Has to stop the test on failure, as the lines below index up to args[6].
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 6),
            (std::vector<std::string>{"--project", "p1", "--edit", "7", "--preview-only", "--edit-file"}));
  const fs::path edit_file = args[6];
  EXPECT_EQ(edit_file.parent_path(), media);
  // The clip number has two digits in file names, while the --edit argument is the plain "7".
  EXPECT_EQ(edit_file.filename().string().rfind("preview-07-", 0), 0u) << edit_file;
  EXPECT_EQ(edit_file.extension(), ".json");
  EXPECT_EQ(read_file(dir / "edit-seen").value(), "{}");
  EXPECT_TRUE(edit_files().empty());

  EXPECT_EQ(run_env("DESKTOP_DATA_DIR"), data.string());
  EXPECT_EQ(run_env("TROVALEX_SESSION_TOKEN"), "tok-1");
  EXPECT_EQ(run_env("TROVALEX_DEVICE_ID"), get_device_id());
  // The preview turns this off explicitly, while the quote search leaves it unset.
  EXPECT_EQ(run_env("TROVALEX_AI"), "0");
  EXPECT_NE(run_env("TROVALEX_GATEWAY_URL"), "<unset>");
  EXPECT_EQ(run_env("TROVALEX_H264_ENCODER"), "<unset>");
  EXPECT_EQ(run_env("NODE_OPTIONS"), "<unset>");
  EXPECT_NE(run_env("FACE_THREADS"), "<unset>");

  // The editor's next state carries the preview and opens its video to the page.
  dir.write("data/projects/p1/media/clip-07.json", "{}");
  auto state = clip_edit_state(data, "p1", 7, host);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->preview["version"], 3);
  // The description names the video twice, as "source" and in "files", and each mention is
  // granted.
  EXPECT_EQ(host.granted,
            (std::vector<fs::path>{media / "clip-07.preview.mp4", media / "clip-07.preview.mp4"}));
}

TEST_F(PreviewTest, RefusalsComeInOrderAndLeaveNoEditFile) {
  const auto digest = pipeline("exit 3");
  EXPECT_EQ(make_clip_preview("p1", 3, paths(), digest).message(), "preview_failed (exit code: 3)");
  EXPECT_TRUE(edit_files().empty());
  forget_runs();

  // Killed while it encodes, the run leaves its partial clip and captions: they go with it.
  const auto killed_digest = pipeline(
      "echo x > \"$M/clip-03.mp4.a1b2c3d4e5f6.$$.part\"; echo x > \"$M/captions.a1b2c3d4e5f6.$$.part.ass\";"
      " kill -KILL $$");
  // 137 is 128 + 9, the shell's way of reporting an end by SIGKILL.
  EXPECT_EQ(make_clip_preview("p1", 3, paths(), killed_digest).message(), "preview_failed (exit code: 137)");
  EXPECT_EQ(testing::names_in(media), std::vector<std::string>{});
  forget_runs();
  // Puts the first script back, so digest is valid again and each refusal below has a single
  // cause.
  pipeline("exit 3");

  // Another digest: its first digit changed (a fixed "0" would match one script in sixteen).
  const std::string other_digest = (digest[0] == '0' ? "1" : "0") + digest.substr(1);
  EXPECT_EQ(make_clip_preview("p1", 3, paths(), other_digest).message(), "install_broken");
  RuntimePaths no_script = paths();
  no_script.pipeline = dir / "missing.mjs";
  EXPECT_EQ(make_clip_preview("p1", 3, no_script, digest).message(), "install_broken");
  EXPECT_EQ(make_clip_preview("p2", 3, paths(), digest).message(), "edit_invalid");  // no media folder
  EXPECT_EQ(make_clip_preview("a.b", 3, paths(), digest).message(), "edit_invalid");

  RuntimePaths no_engine = paths();
  no_engine.node = dir / "bin" / "missing-node";
  const auto unstarted = make_clip_preview("p1", 3, no_engine, digest);
  ASSERT_FALSE(unstarted);
  // Script and digest are fine here and only the engine is missing, so the system's own message
  // comes through.
  EXPECT_NE(unstarted.message().find("No such file or directory"), std::string::npos) << unstarted.message();
  EXPECT_TRUE(edit_files().empty());

  session_store()->sign_out();
  // Signed out and with a bad clip number, the answer is about the number: the arguments are
  // checked before the session. The next line has a valid number and gets as far as the session.
  EXPECT_EQ(make_clip_preview("p1", 100, paths(), digest).message(), "edit_invalid");
  EXPECT_EQ(make_clip_preview("p1", 3, paths(), digest).message(), "session_required");
  // Nothing has been recorded since the last forget_runs, so every refusal above came before the
  // script was started.
  EXPECT_TRUE(records("args.").empty());
  EXPECT_TRUE(edit_files().empty());

  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(2147483647u), "exit code: 2147483647");
  // Up to 2147483647 the code is printed in decimal; from 2147483648, where the top bit is set, as
  // eight lowercase hex digits.
  EXPECT_EQ(exit_status_text(2147483648u), "0x80000000");
  EXPECT_EQ(exit_status_text(0xC0000135u), "0xc0000135");
}

// Each script waits up to 400 x 0.02 = 8 s for the other, then sleeps a fraction made from its
// process number, 0.4321 s for process 4321. The two therefore tend to end at different moments,
// and a cleanup by the first that took the other's file would make the second exit with 9.
TEST_F(PreviewTest, TwoPreviewsOfOneClipKeepTheirOwnEditFile) {
  // Each run waits until both have started, then checks that its edit file is still there and intact.
  const auto digest = pipeline(R"sh(
echo "$7" > "$D/run.$$"
n=0
while [ "$(ls "$D" | grep -c '^run\.')" -lt 2 ] && [ $n -lt 400 ]; do sleep 0.02; n=$((n+1)); done
sleep 0.$$
[ "$(cat "$7")" = "{}" ] || exit 9
exit 0)sh");
  // Both start as errors, so a call that never stored its result cannot pass. Each thread writes
  // its own variable, and they are read only after the joins.
  Result<void> first = make_error("not run"), second = make_error("not run");
  std::thread a([&] { first = make_clip_preview("p1", 5, paths(), digest); });
  std::thread b([&] { second = make_clip_preview("p1", 5, paths(), digest); });
  a.join();
  b.join();
  EXPECT_TRUE(first) << first.message();
  EXPECT_TRUE(second) << second.message();
  const auto runs = records("run.");
  ASSERT_EQ(runs.size(), 2u);
  // The "run." files hold the edit file's path, so this compares the two paths.
  EXPECT_NE(runs[0], runs[1]);
  EXPECT_TRUE(edit_files().empty());
}

// An ignored signal stays ignored in child processes, so both sleeps withstand TERM as well. The
// child's number is written under a temporary name and then renamed, so the test cannot find the
// file half written.
TEST_F(PreviewTest, AHangingPreviewIsStoppedWithEverythingItStarted) {
  // The script ignores the termination request, so only the kill ends it; its background child too.
  const auto digest = pipeline(R"sh(
trap '' TERM
sleep 300 &
echo $! > "$D/grandchild.tmp"
mv "$D/grandchild.tmp" "$D/grandchild"
sleep 300)sh");
  // A time limit that passed before the script had started its child shows nothing: it runs again with
  // twice the time.
  for (auto limit = 1s;; limit *= 2) {
    const auto made = make_clip_preview("p1", 2, paths(), digest, limit);
    EXPECT_EQ(made.message(), "preview_failed (timed out after " + std::to_string(limit.count()) + " s)");
    // Tries 1, 2, 4, 8, 16 and 32 s at the most, and stops as soon as one run got far enough to
    // record its child.
    if (fs::exists(dir / "grandchild") || limit >= 32s) break;
  }
  const pid_t grandchild = std::stoi(read_file(dir / "grandchild").value());
  // A killed process can take a moment to disappear, so this polls. It shows that the stop reaches
  // the script's children, not just the script.
  EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }, 60s));
  EXPECT_TRUE(edit_files().empty());
}

TEST(QuoteAnswer, FirstObjectLine) {
  // Lines are trimmed and the first one that holds a whole object wins; other JSON values are
  // passed over, and an object broken across two lines is not joined. Of a repeated key the last
  // value counts. A byte that is not valid UTF-8 becomes U+FFFD (EF BF BD) instead of spoiling the
  // line.
  const std::pair<std::string, json> cases[] = {
      {"plain text\n{\"a\":1}\r\n", json{{"a", 1}}},
      {"  {\"a\":1}  ", json{{"a", 1}}},
      {"{\"a\":1}\r", json{{"a", 1}}},
      {"{\"a\":1}\n{\"b\":2}\n", json{{"a", 1}}},
      {"{\"a\":1,\"a\":2}", json{{"a", 2}}},
      {"\xff\xfe noise\n{\"t\":\"x\xffy\"}\n", json{{"t", "x\xEF\xBF\xBDy"}}},
      {"\t{\"q\":\"\xC3\xA9t\xC3\xA9\"}\r\n[1]", json{{"q", "été"}}},
      {"[1]\n42\n\"s\"\nnull\n", nullptr},
      {"{\"a\"\n:1}\n", nullptr},
      {"", nullptr},
      {"\r\n\r\n", nullptr},
  };
  for (const auto& [output, expected] : cases) {
    const auto answer = first_json_object_line(output);
    // In the table null stands for "no answer", which cannot be confused with a real one, since a
    // real one is an object.
    if (expected.is_null()) {
      EXPECT_FALSE(answer) << output;
    } else {
      ASSERT_TRUE(answer) << output;
      EXPECT_EQ(*answer, expected) << output;
    }
  }
}

TEST_F(QuoteTest, RunsTheScriptWithTheTrimmedQueryAndReadsItsMixedOutput) {
  const auto digest = pipeline(R"sh(
printf 'starting\n'
printf 'noise on the error output\n' >&2
printf '[1]\r\n{"ok":true,"found":true,"query":"%s","matches":[{"start":1,"end":2,"text":"hello","score":1}],"source":"theirs"}\r\n' "$4"
printf '{"second":true}\n'
exit 1)sh");
  ::unsetenv("TROVALEX_SESSION_TOKEN");
  // The script prints plain text, an array, the answer and a second object, writes to the error
  // output and exits with 1. The answer still counts: what was printed decides, not the exit code.
  const auto answer = find_quote("p1", "  hello \n", paths(), digest);
  ASSERT_TRUE(answer) << answer.message();
  EXPECT_EQ((*answer)["query"], "hello");
  EXPECT_EQ((*answer)["matches"][0]["text"], "hello");
  EXPECT_EQ(run_args(), (std::vector<std::string>{"--project", "p1", "--find-quote", "hello"}));
  // The variable was removed from the test's own environment above, so this value can only come
  // from the session.
  EXPECT_EQ(run_env("TROVALEX_SESSION_TOKEN"), "tok-1");
  EXPECT_EQ(run_env("TROVALEX_AI"), "<unset>");
  EXPECT_EQ(run_env("TROVALEX_H264_ENCODER"), "<unset>");
  EXPECT_EQ(run_env("NODE_OPTIONS"), "<unset>");
  EXPECT_EQ(run_env("DESKTOP_DATA_DIR"), data.string());

  // The core's "source" replaces the script's: the project's video when it exists, else null.
  const fs::path source = dir.write("videos/talk.mp4", "v");
  dir.write("data/projects/p1/job.json", json{{"source", source.string()}}.dump());
  // The script claimed the source "theirs"; the path in job.json takes its place and the other
  // fields stay.
  json completed = complete_quote_answer(*answer, data, "p1", host);
  EXPECT_EQ(completed["source"], source.string());
  EXPECT_EQ(completed["found"], true);
  EXPECT_EQ(host.granted, std::vector<fs::path>{source});
  fs::remove(source);
  EXPECT_EQ(complete_quote_answer(*answer, data, "p1", host)["source"], nullptr);
  // Still the one grant from before: a video that is gone is not opened to the page.
  EXPECT_EQ(host.granted.size(), 1u);

  // Signed out, the search still runs, without the token.
  forget_runs();
  session_store()->sign_out();
  ASSERT_TRUE(find_quote("p1", "hello", paths(), digest));
  EXPECT_EQ(run_env("TROVALEX_SESSION_TOKEN"), "<unset>");
}

TEST_F(QuoteTest, QueryRefusalsAndUnusableOutput) {
  // Answers the size in bytes of the query it received, to show that a long one arrives whole.
  const auto digest = pipeline(R"sh(printf '{"bytes":%s}\n' "$(printf '%s' "$4" | wc -c)")sh");
  std::string accented;
  for (int i = 0; i < 300; ++i)
    accented += "é";
  const auto long_answer = find_quote("p1", accented, paths(), digest);
  ASSERT_TRUE(long_answer) << long_answer.message();
  // 300 characters of two bytes each. The limit counts characters: 300 pass, and the 301 in the
  // table below are refused.
  EXPECT_EQ((*long_answer)["bytes"], 600);
  forget_runs();

  // U+3000, the ideographic space, is trimmed like ordinary space, leaving nothing. The explicit
  // length 3 keeps the zero byte in the string, which a plain literal would end at.
  const std::pair<std::string, std::string> refused[] = {
      {"   ", "p1"},          {"\t\u3000\n", "p1"},
      {accented + "é", "p1"}, {std::string("a\0b", 3), "p1"},
      {"hello", "a.b"},       {"hello", std::string(81, 'p')},
  };
  for (const auto& [query, project] : refused) {
    // The digest is wrong as well, so this answer shows that query and project are checked first.
    // With a good query the same digest gives "install_broken".
    EXPECT_EQ(find_quote(project, query, paths(), "bad digest").message(), "invalid_query") << query;
  }
  EXPECT_TRUE(records("args.").empty());
  EXPECT_EQ(find_quote("p1", "hello", paths(), "bad digest").message(), "install_broken");

  RuntimePaths no_engine = paths();
  no_engine.node = dir / "bin" / "missing-node";
  EXPECT_NE(find_quote("p1", "hello", no_engine, digest).message().find("No such file or directory"),
            std::string::npos);

  // JSON without an object, text that is not JSON, and no output at all: even with exit code 0
  // there is no answer to give.
  for (const char* output : {R"sh(printf '[{"a":1}]\n42\n')sh", "printf 'not json\\r\\n'", "exit 0"}) {
    const auto only = pipeline(output);
    EXPECT_EQ(find_quote("p1", "hello", paths(), only).message(), "error") << output;
  }
}

TEST_F(QuoteTest, AHangingSearchIsStoppedAndKeepsWhatItPrinted) {
  const auto digest = pipeline(R"sh(
sleep 300 &
echo $! > "$D/grandchild"
printf '{"ok":true,"matches":[]}\n'
sleep 300)sh");
  // The deadline has to leave the script time to start and print: what it printed before the deadline is
  // what the test is about. One that passed first on a loaded machine shows nothing: the search runs again
  // with twice the time.
  auto answer = find_quote("p1", "hello", paths(), digest, 5s);
  // Retries with 10, 20 and 40 s, and only while there is no answer. Each run overwrites the
  // "grandchild" file, so the number read below belongs to the latest one.
  for (auto limit = 10s; !answer && limit <= 40s; limit *= 2)
    answer = find_quote("p1", "hello", paths(), digest, limit);
  ASSERT_TRUE(answer) << answer.message();
  EXPECT_EQ((*answer)["ok"], true);
  const long grandchild = std::stol(read_file(dir / "grandchild").value());
  EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }, 60s));

  // With nothing printed before the deadline there is nothing to keep, and the timeout becomes a
  // plain "error".
  const auto silent = pipeline("sleep 300");
  EXPECT_EQ(find_quote("p1", "hello", paths(), silent, 500ms).message(), "error");
}

#ifdef TROVALEX_TEST_HOOKS
// The two long commands through the dispatcher: run on the blocking pool, answered on the main thread.
TEST_F(ScriptTest, LongCommandsAnswerThroughTheDispatcher) {
  // The third argument tells the commands apart: "--find-quote" for the search, "--edit" for the
  // preview, which falls to the exit with 4. The page's call carries no digest, so the test build
  // takes it from an environment variable.
  const auto digest = pipeline(R"sh(
case "$3" in
  --find-quote) printf 'searching\n{"ok":true,"query":"%s","source":"/etc/passwd"}\n' "$4" ;;
  *) exit 4 ;;
esac)sh");
  ::setenv("TROVALEX_TEST_PIPELINE_DIGEST", digest.c_str(), 1);
  const fs::path source = dir.write("videos/talk.mp4", "v");
  dir.write("data/projects/p1/job.json", json{{"source", source.string()}}.dump());
  auto state = std::make_shared<AppState>(paths());
  // Declared before the dispatcher, which refers to it, so it is destroyed after it.
  BlockingPool pool;
  Dispatcher dispatcher(std::move(CommandTable::build(edit_command_specs())).value(), host, pool);
  dispatcher.manage_state(state);
  // Makes a call look synchronous: the reply arrives while the host's loop is pumped. The reply
  // writes to a local variable, so the wait has to come before the return.
  auto call = [&](const std::string& name, const json& args) {
    std::optional<std::pair<bool, json>> answer;
    dispatcher.handle(PageCall{name, args.dump(), std::make_shared<Replier>([&](bool ok, std::string body) {
                                 answer = std::make_pair(ok, json::parse(body));
                               })});
    EXPECT_TRUE(host.pump_until([&] { return answer.has_value(); }));
    // Without a reply in time the test goes on with a failed, empty answer.
    return answer.value_or(std::make_pair(false, json()));
  };
  const auto found = call("quote_find", {{"projectId", "p1"}, {"query", " où ? "}});
  EXPECT_TRUE(found.first);
  // Only the ends of the query are trimmed; the space inside "où ?" stays. The source is the
  // project's video, not the path the script printed.
  EXPECT_EQ(found.second, json({{"ok", true}, {"query", "où ?"}, {"source", source.string()}}));
  EXPECT_EQ(host.granted, std::vector<fs::path>{source});
  EXPECT_EQ(call("quote_find", {{"projectId", "p1"}, {"query", ""}}).second, "invalid_query");

  const auto preview = call("clip_preview_make", {{"projectId", "p1"}, {"clipIndex", 4}});
  EXPECT_FALSE(preview.first);
  EXPECT_EQ(preview.second, "preview_failed (exit code: 4)");
  // A negative index is refused while the arguments are decoded, with a message naming the
  // argument, so the preview code is not reached.
  EXPECT_NE(call("clip_preview_make", {{"projectId", "p1"}, {"clipIndex", -4}})
                .second.get<std::string>()
                .find("invalid args `clipIndex` for command `clip_preview_make`"),
            std::string::npos);
  ::unsetenv("TROVALEX_TEST_PIPELINE_DIGEST");
}
#endif

// The shipped pipeline script answers the phrase search in the shape the core and the page read.
TEST_F(QuoteTest, ShippedPipelineAnswersAPhraseSearch) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no node on PATH";
  const fs::path script = build_tree_pipeline();
  // Taken from the file itself, so the digest check passes whatever the build produced.
  const std::string digest = sha256_hex(read_file(script).value());
  json words = json::array();
  const char* said[] = {"Bonjour", "à", "tous,", "c'est", "l'Été", "enfin."};
  // Word i runs from i to i + 0.8 seconds, so "c'est" is 3 to 3.8 and "l'Été" 4 to 4.8.
  for (int i = 0; i < 6; ++i)
    words.push_back({{"start", i}, {"end", i + 0.8}, {"text", said[i]}});
  dir.write("data/projects/p1/media/transcript.json", json{{"engine", "test"}, {"words", words}}.dump());
  const fs::path source = dir.write("videos/talk.mp4", "v");
  dir.write("data/projects/p1/job.json",
            json{{"source", source.string()},
                 {"clips", {{{"index", 2}, {"status", "done"}, {"startSec", 2.5}, {"endSec", 6}}}}}
                .dump());

  const auto answer = find_quote("p1", "  C'EST L'ETE ", RuntimePaths{"node", script, data}, digest);
  ASSERT_TRUE(answer) << answer.message();
  const json completed = complete_quote_answer(*answer, data, "p1", host);
  EXPECT_EQ(completed["ok"], true);
  EXPECT_EQ(completed["found"], true);
  // The query comes back trimmed but as typed; ignoring case and accents applies to the comparison
  // alone.
  EXPECT_EQ(completed["query"], "C'EST L'ETE");
  EXPECT_EQ(completed["words"], 6);
  EXPECT_EQ(completed["source"], source.string());
  ASSERT_FALSE(completed["matches"].empty());
  // The match runs from the start of its first word to the end of its last, 3 to 4.8, and has the
  // transcript's spelling. It lies within clip 2, which spans 2.5 to 6, hence the clipIndex.
  EXPECT_EQ(completed["matches"][0],
            json({{"start", 3}, {"end", 4.8}, {"text", "c'est l'Été"}, {"score", 1}, {"clipIndex", 2}}));
}

}  // namespace
}  // namespace trovalex
