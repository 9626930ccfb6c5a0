/*
 * Drives the live clipper with real child processes: shell scripts play its part, and a fake host
 * collects the events meant for the page. The LiveStart tests pass through start_live_process,
 * send_live_command and stop_live on one AppState, then judge by the log, the report files, the
 * pids the scripts write and the exit events. The LiveReader tests start no process and hand bytes
 * or single messages to the reader, with a clock set by hand. The tests after them check the log
 * tail, page reports and the commands called through the dispatcher. Readers run detached and use
 * the host, so a started clipper must be stopped and its exit message seen before a fixture goes.
 */
#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/dispatcher.hpp"
#include "core/app_state.hpp"
#include "core/blocking_pool.hpp"
#include "live/live_commands.hpp"
#include "live/live_process.hpp"
#include "live/live_reader.hpp"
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
using testing::ShellScripts;
using testing::TempDir;
using testing::wait_until;
using namespace std::chrono_literals;

// Never destroyed, not even at exit, while a detached reader may still be returning from one.
std::vector<std::unique_ptr<FakeHost>>& kept_hosts() {
  // The vector may grow and move its pointers, but each host stays at its own address, so a
  // reference taken by an earlier test remains valid.
  static auto* hosts = new std::vector<std::unique_ptr<FakeHost>>;
  return *hosts;
}

// A file that does not exist gives an empty string rather than an error, so this can be polled
// while a child process has yet to write the file.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Probes with signal 0 every 20 ms, up to 3000 times, so about 60 s before giving up. The probe
// still succeeds on a process that has ended but was not yet waited for, so true means it was
// reaped as well. The pid must be above 0: a pid of 0 names the caller's own process group, which
// answers, and the whole minute would pass.
bool pid_gone(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A runtime folder whose "node" runs the live script it is given with /bin/sh, so each test writes the live
// clipper as a shell script playing its part.
class LiveStart : public ShellScripts {
 protected:
  void SetUp() override {
    ShellScripts::SetUp();
    node = write_shell_node("runtime/node");
    // The digest set in the environment is taken from these same bytes. Change one without the
    // other and the starts fail with live_integrity, as the "modified" case below does on purpose.
    pipeline = dir.write("runtime/pipeline/pipeline.mjs", "// the pipeline\n");
    ::setenv("TROVALEX_TEST_PIPELINE_DIGEST", sha256_hex("// the pipeline\n").c_str(), 1);
    use_data_folder(dir / "data");
  }
  // A fresh state whose data folder is `folder`.
  void use_data_folder(const fs::path& folder) {
    // The node and pipeline fields must be set before this runs, because their values are copied
    // into the paths here.
    data = folder;
    RuntimePaths paths;
    paths.node = node;
    paths.pipeline = pipeline;
    paths.data_dir = data;
    // TearDown calls stop_live only on the state held last, so a test that switches folders must
    // leave no clipper running under the former one.
    state = std::make_unique<AppState>(paths);
  }
  void TearDown() override {
    // Stopping comes first: a clipper that still runs has sent no exit message, and the wait below
    // would use up its 20 s.
    stop_live(*state);
    // Each reader ends with its exit message once its clipper is gone: the host must outlive them.
    EXPECT_TRUE(host.pump_until([&] { return count_of("exit") >= count_of("ready"); }, 20s));
    ::unsetenv("TROVALEX_TEST_PIPELINE_DIGEST");
    ShellScripts::TearDown();
  }

  // The paths given to the state name only pipeline.mjs; the start takes live.mjs from the same
  // folder, so the script has to be written there.
  void script(const std::string& body) { dir.write("runtime/pipeline/live.mjs", body); }
  fs::path log_path() const { return data / "logs" / "live.log"; }
  std::string log() const { return slurp(log_path()); }
  // The error_code form of the iterator gives an empty range when the logs folder is missing, so a
  // test that expects no report can call this before any start. The order of the entries is
  // unspecified, so tests check the count before they look at a text.
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data / "logs", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("rapport-", 0) == 0 && entry.path().extension() == ".txt")
        out.push_back(slurp(entry.path()));
    }
    return out;
  }
  // Looks at the type alone. TearDown compares exits with readies, which works because a reader
  // whose clipper was never ready sends no exit: a failed start adds to neither count.
  std::size_t count_of(const std::string& type) {
    std::size_t n = 0;
    // The reader also passes on JSON values that are not objects, such as arrays, and value()
    // throws on those, hence the is_object test before it.
    for (const auto& [name, payload] : host.events())
      if (name == "live:message" && payload.is_object() && payload.value("type", "") == type) ++n;
    return n;
  }
  // Compares the whole payload, so an exit message with one more field would not count.
  bool exit_seen() {
    for (const auto& [name, payload] : host.events())
      if (name == "live:message" && payload == json{{"type", "exit"}}) return true;
    return false;
  }

  fs::path node, pipeline, data;
  std::unique_ptr<AppState> state;
  // A live reader is detached and may still be on its way out of the host when a test ends: each test's
  // host is kept until the program ends, as the program's own host is.
  FakeHost& host = *kept_hosts().emplace_back(std::make_unique<FakeHost>());
};

// After ready, cat keeps the script alive and drains its input, so commands sent to it do not fill
// the pipe; it ends when its input is closed or when it is killed.
const std::string kReadyThenRead = "echo '{\"type\":\"ready\"}'; cat > /dev/null\n";

TEST_F(LiveStart, StartsOnceWithItsLogEnvironmentAndErrorOutput) {
  // The pid and the environment are written before ready is printed, and a successful start
  // returns only after ready, so the files are complete when the test reads them.
  script(
      "echo $$ > \"$DESKTOP_DATA_DIR/pid\"; env > \"$DESKTOP_DATA_DIR/env\"; echo 'bruit du script' >&2\n" +
      kReadyThenRead);
  auto started = start_live_process(host, *state);
  ASSERT_TRUE(started) << started.message();
  EXPECT_TRUE(started->is_null());
  const std::string text = log();
  EXPECT_NE(text.find("] démarrage 0.5.168 : node=" + node.string() +
                      " script=" + (dir / "runtime/pipeline/live.mjs").string() + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("bruit du script\n"), std::string::npos);
  EXPECT_NE(text.find("] prêt\n"), std::string::npos);
  const std::string env = slurp(dir / "data" / "env");
  for (const std::string& line :
       {"DESKTOP_DATA_DIR=" + (dir / "data").string(), "LIVE_NODE_BIN=" + node.string(),
        "LIVE_PIPELINE=" + pipeline.string(), std::string("TROVALEX_SESSION_TOKEN=tok-1"),
        std::string("TROVALEX_H264_ENCODER=platform"), std::string("TROVALEX_AI=0"),
        "TROVALEX_DEVICE_ID=" + get_device_id()}) {
    // The line end is part of the search, so a value that merely begins as expected fails.
    EXPECT_NE(env.find(line + "\n"), std::string::npos) << line;
  }
  // The bare name is searched, so it would be found anywhere in the child's environment, in a
  // value as well as in a name.
  EXPECT_EQ(env.find("NODE_OPTIONS"), std::string::npos);
  EXPECT_EQ(env.find("YT_DLP_PATH"), std::string::npos);

  // Running: nothing more is done, not even a log line.
  ASSERT_TRUE(start_live_process(host, *state));
  EXPECT_EQ(log(), text);
  EXPECT_TRUE(reports().empty());
}

TEST_F(LiveStart, EndedClipperIsReplacedAndAnotherAccountGetsItsOwn) {
  // The pid is appended, so each start adds a line to the same file. The script then waits for one
  // line of input and exits, which lets the test end it with a single command of any content.
  script("echo $$ >> \"$DESKTOP_DATA_DIR/pids\"; echo '{\"type\":\"ready\"}'; read line; exit 0\n");
  ASSERT_TRUE(start_live_process(host, *state));
  ASSERT_TRUE(send_live_command(*state, json{{"cmd", "bye"}, {"id", "c1"}}));
  ASSERT_TRUE(host.pump_until([&] { return exit_seen(); }));
  // Ended by itself: the command finds no reader, and a start makes a new one.
  ASSERT_TRUE(wait_until([&] { return !send_live_command(*state, json::object()); }, 20s));
  // The exit message does not prove that the slot is free yet, which is why the line above polls
  // until a send is refused.
  EXPECT_EQ(send_live_command(*state, json{{"cmd", "list"}}).message(), "not_running");
  ASSERT_TRUE(start_live_process(host, *state));
  // Another account signed in: the running clipper, started with the other token, goes.
  ASSERT_TRUE(session_store()->save_session_token("tok-2"));
  ASSERT_TRUE(start_live_process(host, *state));
  std::ifstream pids(dir / "data" / "pids");
  std::vector<pid_t> seen;
  for (pid_t pid; pids >> pid;)
    seen.push_back(pid);
  // The pids stand in order of start: the first clipper ended by itself, the second was ended when
  // the token changed, and the third is still running.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(pid_gone(seen[1]));
  EXPECT_EQ(::kill(seen[2], 0), 0);
  std::size_t starts = 0;
  for (auto at = log().find("démarrage"); at != std::string::npos; at = log().find("démarrage", at + 1))
    ++starts;
  EXPECT_EQ(starts, 3u);
}

TEST_F(LiveStart, SignedOutWritesNothing) {
  // The session is checked before the logs folder is made, so a refused start leaves neither log
  // nor report behind.
  session_store()->sign_out();
  script(kReadyThenRead);
  EXPECT_EQ(start_live_process(host, *state).message(), "session_required");
  EXPECT_FALSE(fs::exists(dir / "data" / "logs"));
}

TEST_F(LiveStart, LogMovesAsideOnlyWhenLargerThanItsLimit) {
  script(kReadyThenRead);
  // The two sizes differ by one byte so as to fall on either side of the limit. The expected
  // outcome is worked out from kLiveLogRotateBytes, so if that constant changes, these sizes must
  // follow or one side goes untested.
  for (const std::uintmax_t size : {std::uintmax_t{524288}, std::uintmax_t{524289}}) {
    // The clipper of the former round must go first: with one running, a start does nothing and
    // would not look at the new log.
    stop_live(*state);
    fs::remove_all(dir / "data" / "logs");
    dir.write("data/logs/live.log", std::string(size, 'x'));
    ASSERT_TRUE(start_live_process(host, *state));
    const bool moved = size > kLiveLogRotateBytes;
    EXPECT_EQ(fs::exists(dir / "data/logs/live.old.log"), moved) << size;
    if (moved) {
      EXPECT_EQ(fs::file_size(dir / "data/logs/live.old.log"), size);
      // After a move the new log opens with the bracket of its own first line, so nothing of the
      // old text was carried over.
      EXPECT_EQ(log().rfind("[", 0), 0u);
    } else {
      // Without a move the first new line is appended straight after the filler, at the offset
      // equal to the old size.
      EXPECT_EQ(log().substr(size, 1), "[");
    }
  }
}

// Something else than a file at the log's name (a named pipe that nobody reads would hold its opening for
// good) leaves the clipper without a log: the start goes on.
TEST_F(LiveStart, ANamedPipeAtTheLogDoesNotHoldTheStart) {
  script(kReadyThenRead);
  fs::create_directories(dir / "data/logs");
  ASSERT_EQ(::mkfifo((dir / "data/logs/live.log").c_str(), 0600), 0);
  auto started = start_live_process(host, *state);
  ASSERT_TRUE(started) << started.message();
  EXPECT_TRUE(started->is_null());
  // A command that gets through shows that the clipper is really running, not merely that the
  // start returned.
  ASSERT_TRUE(send_live_command(*state, json{{"cmd", "list"}, {"id", "c1"}}));
  // The pipe is left where it was, unlike a link at the same name, which the next test expects to
  // be replaced.
  EXPECT_EQ(fs::status(dir / "data/logs/live.log").type(), fs::file_type::fifo);
}

// A link at the log's name, symbolic or hard, gives way to a fresh log: neither the core's lines nor the
// clipper's error output reach the file it points at.
TEST_F(LiveStart, TheLogNeverGoesThroughALinkAtItsName) {
  script("echo 'bruit du script' >&2\n" + kReadyThenRead);
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    stop_live(*state);
    fs::remove_all(dir / "data" / "logs");
    fs::create_directories(dir / "data" / "logs");
    // Rewritten in each round, so that both kinds of link are tried against a file with known
    // text.
    const fs::path victim = dir.write("victim.txt", "precious\n");
    if (hard) {
      fs::create_hard_link(victim, log_path());
    } else {
      fs::create_symlink(victim, log_path());
    }
    ASSERT_TRUE(start_live_process(host, *state));
    // The script's error output is written by the child itself, so the test polls for it instead
    // of relying on the moment the start returns.
    ASSERT_TRUE(wait_until([&] { return log().find("bruit du script\n") != std::string::npos; }, 20s));
    EXPECT_EQ(slurp(victim), "precious\n");
    // symlink_status does not follow links, so a symbolic link still in place would show as such
    // here. The count of one below does the same for a hard link, which otherwise looks like a
    // regular file.
    EXPECT_EQ(fs::symlink_status(log_path()).type(), fs::file_type::regular);
    EXPECT_EQ(fs::hard_link_count(log_path()), 1u);
    EXPECT_NE(log().find("] d\u00e9marrage 0.5.168 : "), std::string::npos) << log();
  }
}

TEST_F(LiveStart, FailuresAreLoggedReportedAndLeaveNoProcess) {
  struct Case {
    std::string name;
    // Runs after the good pipeline and a working script are back in place, so each case spoils
    // just one thing.
    std::function<void()> prepare;
    std::string code;
    std::string line;
  };
  // A clipper killed by signal 9 is shown with exit code 128 + 9 = 137. In the last case the pid
  // written is that of the background sleep, not of the script, so the check at the end of the
  // loop shows that what the clipper had started is ended too.
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(dir / "runtime/pipeline/live.mjs"); }, "live_missing",
       "échec live_missing : script absent"},
      {"modified", [&] { dir.write("runtime/pipeline/pipeline.mjs", "// changed\n"); }, "live_integrity",
       "échec live_integrity : installation modifiée : réinstallez Trovalex"},
      {"exits",
       [&] { script("echo $$ > \"$DESKTOP_DATA_DIR/pid\"; echo 'mort tout de suite' >&2; exit 3\n"); },
       "live_exited",
       "échec live_exited : arrêté avant d'être prêt (exit code: 3), voir les lignes ci-dessus"},
      {"killed", [&] { script("echo $$ > \"$DESKTOP_DATA_DIR/pid\"; kill -9 $$\n"); }, "live_exited",
       "échec live_exited : arrêté avant d'être prêt (exit code: 137), voir les lignes ci-dessus"},
      // Its own child holds its output open: the start sees the clipper end, not only its output.
      {"orphan", [&] { script("sleep 600 & echo $! > \"$DESKTOP_DATA_DIR/pid\"; exit 4\n"); }, "live_exited",
       "échec live_exited : arrêté avant d'être prêt (exit code: 4), voir les lignes ci-dessus"},
  };
  for (const auto& c : cases) {
    // Each case has its own data folder, so its log holds one start and exactly one report is
    // expected.
    use_data_folder(dir / ("data-" + c.name));
    // Undoes the "modified" case, whose changed pipeline would make every later case fail on
    // integrity first.
    dir.write("runtime/pipeline/pipeline.mjs", "// the pipeline\n");
    script(kReadyThenRead);
    c.prepare();
    auto started = start_live_process(host, *state);
    EXPECT_EQ(started.message(), c.code) << c.name;
    const std::string text = log();
    EXPECT_NE(text.find("] " + c.line + "\n"), std::string::npos) << c.name << "\n" << text;
    const auto all = reports();
    ASSERT_EQ(all.size(), 1u) << c.name;
    EXPECT_NE(all[0].find("Étape : live.start\nCode : " + c.code + "\n"), std::string::npos) << all[0];
    // The report ends with the log's tail, the failure line last.
    EXPECT_NE(all[0].find(c.line + "\n"), std::string::npos) << c.name;
    // A failed start must give the slot back, or the next one would take the clipper for running.
    EXPECT_FALSE(state->live_slot->occupied());
    if (c.name == "exits") {
      EXPECT_NE(text.find("mort tout de suite\n"), std::string::npos);
    }
    // The missing and modified cases are refused before a process exists, so they leave no pid
    // file to check.
    if (fs::exists(data / "pid")) {
      pid_t pid = 0;
      std::ifstream(data / "pid") >> pid;
      EXPECT_TRUE(pid_gone(pid)) << c.name;
    }
  }
}

TEST_F(LiveStart, NeverReadyIsEndedAtTheLimitOfItsClock) {
  // The pid is written aside and renamed: the clock moves on once the file is there, and the clipper may
  // be ended at once, so the file must never be seen empty.
  script(
      "echo $$ > \"$DESKTOP_DATA_DIR/pid.new\"; mv \"$DESKTOP_DATA_DIR/pid.new\" \"$DESKTOP_DATA_DIR/pid\"; "
      "exec sleep 300\n");
  // A clock that reads its start once (the deadline), then has moved on by 91 s once the child is there.
  const auto base = std::chrono::steady_clock::now();
  LiveStartOptions options;
  const fs::path pid_file = dir / "data" / "pid";
  // The clock is held in a std::function, which may be copied; the shared counter makes all copies
  // agree on which call was the first.
  auto calls = std::make_shared<int>(0);
  options.now = [base, pid_file, calls] {
    // The first call gives base even if the child has already written its pid. The deadline is
    // then base + 90 s, and a later reading of base + 91 s passes it. If the first reading could
    // be base + 91 s, the deadline would move to base + 181 s and never be reached, since this
    // clock goes no further.
    return (*calls)++ > 0 && fs::exists(pid_file) ? base + 91s : base;
  };
  auto started = start_live_process(host, *state, options);
  EXPECT_EQ(started.message(), "live_slow");
  EXPECT_NE(log().find("] échec live_slow : pas prêt après 90 s\n"), std::string::npos);
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  // Stops here if the pid could not be read, since pid_gone would probe the test's own process
  // group with a 0.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(pid_gone(pid));
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(LiveStart, StopDuringStartEndsItWithoutReport) {
  script("echo $$ > \"$DESKTOP_DATA_DIR/pid\"; exec sleep 300\n");
  // Filled in by the starter thread and read only after the join, so it needs no lock.
  std::optional<Result<json>> result;
  std::thread starter([&] { result.emplace(start_live_process(host, *state)); });
  // Waits until the start has made the pid of its child known, so that the stop meets a start
  // under way and not one that has yet to begin. The pid is read under the lock that guards it.
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(state->live.starting_lock);
        return state->live.starting_pid > 0;
      },
      20s));
  stop_live(*state);
  starter.join();
  ASSERT_TRUE(result);
  // A start that was stopped on purpose answers with not_running and files no report, unlike one
  // whose clipper died by itself.
  EXPECT_EQ(result->message(), "not_running");
  EXPECT_TRUE(reports().empty());
  EXPECT_FALSE(state->live_slot->occupied());
}

TEST_F(LiveStart, CommandsAreWholeLinesOfAtMost65536Bytes) {
  // Reads each line unchanged, with no trimming and no backslash handling, and records its length
  // without the newline. The sizes file thus holds one number for each command that arrived whole.
  script(
      "echo '{\"type\":\"ready\"}'; while IFS= read -r line; do printf '%s\\n' \"${#line}\" >> "
      "\"$DESKTOP_DATA_DIR/sizes\"; done\n");
  // Refused before anything else: no process is needed to say so.
  for (const json& refused : {json::array({1, 2}), json("list"), json(nullptr)})
    EXPECT_EQ(send_live_command(*state, refused).message(), "bad_command");
  // An object passes the check of its form, so the answer is now about the absent process.
  EXPECT_EQ(send_live_command(*state, json{{"cmd", "list"}}).message(), "not_running");
  ASSERT_TRUE(start_live_process(host, *state));
  // The size of {"cmd":"x","p":""} is 18 bytes, so 65518 letters bring a command to exactly 65536
  // and one more makes it 65537. The newline that ends the command is not counted in the limit.
  const std::size_t frame = json{{"cmd", "x"}, {"p", ""}}.dump().size();
  const json exact = {{"cmd", "x"}, {"p", std::string(kLiveCommandMaxBytes - frame, 'a')}};
  const json over = {{"cmd", "x"}, {"p", std::string(kLiveCommandMaxBytes - frame + 1, 'a')}};
  ASSERT_EQ(exact.dump().size(), 65536u);
  EXPECT_TRUE(send_live_command(*state, exact));
  EXPECT_EQ(send_live_command(*state, over).message(), "bad_command");
  EXPECT_TRUE(send_live_command(*state, json{{"cmd", "list"}, {"id", "c1"}}));
  // The second number is the length of {"cmd":"list","id":"c1"}, 24 bytes. Nothing stands between
  // the two, so not even a part of the refused command was written.
  ASSERT_TRUE(wait_until([&] { return slurp(dir / "data" / "sizes") == "65536\n24\n"; }, 20s))
      << slurp(dir / "data" / "sizes");
}

TEST_F(LiveStart, StopEndsAWriteStuckOnAFullPipe) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program does: a write to a gone reader fails instead
  script("echo $$ > \"$DESKTOP_DATA_DIR/pid\"; echo '{\"type\":\"ready\"}'; exec sleep 300\n");
  ASSERT_TRUE(start_live_process(host, *state));
  // With its frame and newline this takes 60019 bytes. A Linux pipe holds 65536 by default, so the
  // first write fits and the second, which would bring the total to 120038, has to wait.
  const json big = {{"cmd", "x"}, {"p", std::string(60000, 'a')}};
  std::atomic<bool> writing_done{false};
  // The kernel keeps the waiting place of each thread apart, so the writer publishes its own
  // thread id; 0 means that it has not started yet.
  std::atomic<pid_t> writer_tid{0};
  // A plain string, written by the writer thread and read only after the join.
  std::string last_error;
  std::thread writer([&] {
    writer_tid = ::gettid();
    // The child never reads: its pipe fills and a write blocks.
    for (;;) {
      auto sent = send_live_command(*state, big);
      if (!sent) {
        last_error = sent.message();
        break;
      }
    }
    writing_done = true;
  });
  // The kernel says where the writer waits: in a write to the full pipe.
  const auto blocked_in_pipe_write = [&] {
    const pid_t tid = writer_tid;
    if (tid == 0) return false;
    std::string where;
    std::ifstream("/proc/self/task/" + std::to_string(tid) + "/wchan") >> where;
    return where.find("pipe_write") != std::string::npos;
  };
  ASSERT_TRUE(wait_until(blocked_in_pipe_write, 20s)) << "the writer never blocked in the pipe";
  // A write blocked in the pipe never holds the slot: the slot stays free to look at.
  ASSERT_FALSE(writing_done);
  ASSERT_TRUE(state->live_slot->occupied());
  // Must come before the join. The child's end closes the reading side of the pipe, the blocked
  // write fails, and the writer's loop leaves with that error; joined first, the writer would wait
  // for good.
  stop_live(*state);
  writer.join();
  EXPECT_EQ(last_error, "not_running");
  pid_t pid = 0;
  std::ifstream(dir / "data" / "pid") >> pid;
  EXPECT_TRUE(pid_gone(pid));
}

// The reader, fed through a pipe.
struct ReaderRun {
  std::shared_ptr<LiveReaderContext> context = std::make_shared<LiveReaderContext>();
  std::shared_ptr<LiveReadySignal> ready = std::make_shared<LiveReadySignal>();
  std::vector<ErrorReport> reports;
  std::vector<std::pair<std::string, json>> stats;
  // Moves only when a test moves it, so long throttle times pass without waiting.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 10000s;
  FakeHost host;

  // The callbacks hold the address of this object, so it must not be copied or moved once made and
  // must outlive any use of the context.
  ReaderRun() {
    context->host = &host;
    context->now = [this] { return now; };
    context->file_report = [this](const ErrorReport& r) { reports.push_back(r); };
    context->send_stats = [this](const std::string& id, const json& s) { stats.emplace_back(id, s); };
  }
  // The bytes are written by a second thread because they can exceed what the pipe holds while
  // nobody reads. Closing the write end gives the reader its end of input, so the call below
  // returns once all has been read.
  void feed(const std::string& bytes) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&, fd = fds[1]] {
      (void)!::write(fd, bytes.data(), bytes.size());
      ::close(fd);
    });
    read_live_output(UniqueFd(fds[0]), context, ready);
    writer.join();
  }
  // Events reach the host's list only when it is pumped, so that is done first. The result holds
  // every message since the run was made, not just the new ones.
  std::vector<json> messages() {
    host.pump_all();
    std::vector<json> out;
    for (const auto& [name, payload] : host.events())
      if (name == "live:message") out.push_back(payload);
    return out;
  }
  // Gives true when the clipper said it was ready and false when its output ended without that.
  // The wait uses the real clock, not the one set by hand, and its 5 s keep a reader that tells
  // neither from blocking the test.
  std::optional<bool> signal() {
    return ready->wait_until([] { return std::chrono::steady_clock::now(); },
                             std::chrono::steady_clock::now() + 5s);
  }
};

TEST(LiveReader, EmitsEveryValueAndTellsReadyOnce) {
  ReaderRun run;
  // The first line is not JSON and reaches nobody, the array is passed on as it is, a carriage
  // return before the line end does no harm, and the second ready is emitted like the first.
  std::string lines = "hello\n[1,2]\n{\"type\":\"ready\"}\r\n{\"type\":\"ready\"}\n";
  lines += "{\"type\":\"stats\",\"text\":\"caf\xC3\n";  // cut inside a character
  // The text alone is as long as the longest line accepted, so with the rest of the message around
  // it the line goes over and is left out.
  lines += "{\"type\":\"stats\",\"text\":\"" + std::string(kLiveMaxLineBytes, 'a') + "\"}\n";  // too long
  // A bad byte inside an otherwise whole message becomes the replacement character and the message
  // is kept. The last line has no newline and still counts, because the input ends there.
  lines += "{\"type\":\"stats\",\"text\":\"\xFF ok\"}\n{\"type\":\"state\",\"state\":\"offline\"}";
  run.feed(lines);
  EXPECT_EQ(run.signal(), true);
  const std::vector<json> expected = {
      json::array({1, 2}),
      {{"type", "ready"}},
      {{"type", "ready"}},
      {{"type", "stats"}, {"text", "\xEF\xBF\xBD ok"}},
      {{"type", "state"}, {"state", "offline"}},
      {{"type", "exit"}},
  };
  EXPECT_EQ(run.messages(), expected);
  EXPECT_TRUE(run.reports.empty());

  // The output ends before any ready: the waiting start is told false, and no exit message follows
  // the state message.
  ReaderRun early;
  early.feed("hello\n{\"type\":\"state\",\"state\":\"idle\"}\n");
  EXPECT_EQ(early.signal(), false);
  EXPECT_EQ(early.messages(), std::vector<json>{json({{"type", "state"}, {"state", "idle"}})});
}

TEST(LiveReader, ProblemReportsByTypeWithTheirThrottle) {
  // A row without a step expects the message to be emitted and no report filed. A field of the
  // wrong type counts as absent: code 4 gives the default live_error, and platform 3 adds no text.
  // An empty stage is still a string and is used, which makes the step "live.".
  struct Case {
    json message;
    std::optional<std::string> step, code, text, job;
  } cases[] = {
      {{{"type", "failed"}}, "live.clip", "clip_failed", std::nullopt, std::nullopt},
      {{{"type", "problem"}}, "live.watch", "live_problem", std::nullopt, std::nullopt},
      {{{"type", "problem"}, {"stage", ""}, {"code", "x"}}, "live.", "x", std::nullopt, std::nullopt},
      {{{"type", "state"}, {"state", "error"}}, "live.watch", "watch_error", std::nullopt, std::nullopt},
      {{{"type", "state"}, {"state", "offline"}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {{{"type", "error"}, {"platform", "twitch"}, {"detail", "plus de flux"}, {"clipId", "k9"}},
       "live.watcher",
       "live_error",
       "plateforme twitch · plus de flux",
       "k9"},
      {{{"type", "error"}, {"detail", "seul"}, {"code", 4}},
       "live.watcher",
       "live_error",
       "seul",
       std::nullopt},
      {{{"type", "failed"}, {"stage", "fetch"}, {"code", "passage_missing"}, {"platform", 3}},
       "live.fetch",
       "passage_missing",
       std::nullopt,
       std::nullopt},
      {{{"type", "clip"}, {"code", "x"}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new run for each case, so that no earlier report can hold this one back.
    ReaderRun run;
    handle_live_message(*run.context, c.message);
    EXPECT_EQ(run.messages(), std::vector<json>{c.message});
    if (!c.step) {
      EXPECT_TRUE(run.reports.empty()) << c.message;
      continue;
    }
    ASSERT_EQ(run.reports.size(), 1u) << c.message;
    EXPECT_EQ(run.reports[0].step, *c.step);
    EXPECT_EQ(run.reports[0].code, *c.code);
    EXPECT_EQ(run.reports[0].message, c.text) << c.message;
    EXPECT_EQ(run.reports[0].job_id, c.job);
  }

  // Once per step and code in 1800 s; every message is still emitted.
  ReaderRun run;
  const json failed = {{"type", "failed"}, {"stage", "clip"}, {"code", "render_failed"}};
  handle_live_message(*run.context, failed);
  // At 0 s the report is filed, at 1799 s the same step and code is held back, and the fetch step
  // files its own, which makes two. One second later the first may be filed again, which makes
  // three: the one held back did not restart the 1800 s.
  run.now += 1799s;
  handle_live_message(*run.context, failed);
  handle_live_message(*run.context, {{"type", "failed"}, {"stage", "fetch"}, {"code", "render_failed"}});
  EXPECT_EQ(run.reports.size(), 2u);
  run.now += 1s;
  handle_live_message(*run.context, failed);
  EXPECT_EQ(run.reports.size(), 3u);
  EXPECT_EQ(run.messages().size(), 4u);
}

// A clipper far ahead of the page: the page is given one batch of at most kLiveBatchLines per turn; every
// line but stale progress (a channel's counters, a clip being made) reaches it, in order; the last progress
// of each thing does, before the news that follows it; the log counts exactly what was left out.
TEST(LiveReader, FloodReachesThePageInBoundedBatchesLosingOnlyStaleProgress) {
  TempDir dir;
  fs::create_directories(dir / "logs");
  ReaderRun run;
  // Gives the reader a place for its log, where the counts checked at the end are written.
  run.context->data_dir = dir.path();
  const auto stats = [](const std::string& channel, int n) {
    return json{{"type", "stats"}, {"channelId", channel}, {"messages", n}};
  };
  const auto clip = [](const std::string& id, const std::string& status, int n) {
    return json{{"type", "clip"}, {"clip", {{"id", id}, {"status", status}, {"ratio", n}}}};
  };
  std::vector<json> printed = {{{"type", "ready"}}};
  // Each turn prints one news line, five counters and two clip states, so 600 turns with the ready
  // line before and two clip lines after make 4803 lines. The numbers are all different within a
  // channel or clip, so a line can be found again without doubt.
  for (int i = 1; i <= 600; ++i) {
    printed.push_back({{"type", "skipped"}, {"seq", i}});
    for (int k = 0; k < 5; ++k)
      printed.push_back(stats(i % 2 ? "a" : "b", i * 10 + k));
    printed.push_back(clip("k1", i % 3 ? "rendering" : "queued", i));
    printed.push_back(clip("k2", "fetching", i));
  }
  printed.push_back(clip("k1", "done", 0));       // news: after every progress of k1 the page was given
  printed.push_back(clip("k1", "rendering", 1));  // again in the making: comes after it
  std::string lines;
  for (const auto& message : printed)
    lines += message.dump() + "\n";

  // The reader reads it all and ends (the waiting lines stay under its bound) before the page takes any.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&, fd = fds[1]] {
    (void)!::write(fd, lines.data(), lines.size());
    ::close(fd);
  });
  std::thread reader([&, fd = fds[0]] { read_live_output(UniqueFd(fd), run.context, run.ready); });
  writer.join();
  reader.join();

  std::size_t seen = 0;
  // The test for zero comes first because back() may not be called on an empty list. Each pass
  // lets the host run until something new is there, and what came must fit in one batch; the exit
  // message comes last and ends the loop.
  while (seen == 0 || run.host.events().back().second != json{{"type", "exit"}}) {
    ASSERT_TRUE(run.host.pump_until([&] { return run.host.events().size() > seen; }, 10s));
    const std::size_t now = run.host.events().size();
    ASSERT_LE(now - seen, kLiveBatchLines);
    seen = now;
  }

  const auto got = run.messages();
  std::vector<json> kept;  // what was printed, less the progress that a later line of the same thing replaced
  for (std::size_t i = 0; i < printed.size(); ++i) {
    const json& m = printed[i];
    const bool progress = m["type"] == "stats" || (m["type"] == "clip" && m["clip"]["status"] != "done");
    if (progress) {
      // Two lines concern the same thing when their type and their channel or clip id agree. The
      // done line of k1 therefore also replaces its earlier progress here, although the reader may
      // have given some of that to the page. This is why progress is checked by presence and only
      // the news by exact equality.
      const auto same = [&](const json& later) {
        return later["type"] == m["type"] && (m["type"] == "stats" ? later["channelId"] == m["channelId"]
                                                                   : later["clip"]["id"] == m["clip"]["id"]);
      };
      if (std::any_of(printed.begin() + static_cast<std::ptrdiff_t>(i) + 1, printed.end(), same)) continue;
    }
    kept.push_back(m);
  }
  // The last progress of each thing, then the news; the order of the news as printed.
  std::vector<json> news, got_news;
  for (const auto& m : kept)
    if (m["type"] != "stats" && !(m["type"] == "clip" && m["clip"]["status"] != "done")) news.push_back(m);
  for (const auto& m : got)
    if (m.is_object() && m["type"] != "stats" && !(m["type"] == "clip" && m["clip"]["status"] != "done"))
      got_news.push_back(m);
  // The exit message is made by the reader and was not among the printed lines, so it is added to
  // what is expected.
  news.push_back({{"type", "exit"}});
  EXPECT_EQ(got_news, news);
  for (const auto& last : kept)
    EXPECT_NE(std::find(got.begin(), got.end(), last), got.end()) << last.dump();
  // Turn 600 is a multiple of 3, so the last state of k1 before done is "queued". It may come
  // before done or be left out, but after done it would set the clip back; the later rendering
  // line is a real change and must come after.
  const auto done = std::find(got.begin(), got.end(), clip("k1", "done", 0));
  EXPECT_EQ(std::find(done, got.end(), clip("k1", "queued", 600)), got.end());
  EXPECT_NE(std::find(done, got.end(), clip("k1", "rendering", 1)), got.end());

  // The 1 stands for the exit message, which is in the received list but not in the printed one.
  const std::size_t dropped = printed.size() + 1 - got.size();
  EXPECT_GT(dropped, 3000u);
  const std::string log = slurp(dir / "logs" / "live.log");
  // What was left out can be logged in several lines, each with its own count, so the counts are
  // added up; stoul stops at the first character that is not a digit.
  std::size_t logged = 0;
  for (std::size_t at = log.find("lignes de progression écartées : "); at != std::string::npos;
       at = log.find("lignes de progression écartées : ", at + 1))
    logged += std::stoul(log.substr(at + std::string("lignes de progression écartées : ").size()));
  EXPECT_EQ(logged, dropped) << log;
}

TEST(LiveReader, ClipReadyStatistics) {
  ReaderRun run;
  // The account ids are reduced to their number, here 2, and the title is not passed on, so these
  // statistics hold neither.
  handle_live_message(*run.context, {{"type", "clip-ready"},
                                     {"clipId", "k1"},
                                     {"accountIds", {"a", "b"}},
                                     {"renderMs", 1200},
                                     {"sinceTriggerMs", 9000},
                                     {"mode", "review"},
                                     {"clipIndex", 1},
                                     {"title", "pas repris"}});
  // Without a clip id the statistics go under "live", and accountIds that are not an array count
  // as 0 accounts.
  handle_live_message(*run.context, {{"type", "clip-ready"}, {"accountIds", "a"}, {"channelRemoved", true}});
  ASSERT_EQ(run.stats.size(), 2u);
  EXPECT_EQ(run.stats[0].first, "k1");
  EXPECT_EQ(run.stats[0].second, json({{"source", "live"},
                                       {"state", "done"},
                                       {"renderMs", 1200},
                                       {"sinceTriggerMs", 9000},
                                       {"mode", "review"},
                                       {"clipIndex", 1},
                                       {"accounts", 2}}));
  EXPECT_EQ(run.stats[1].first, "live");
  EXPECT_EQ(run.stats[1].second,
            json({{"source", "live"}, {"state", "done"}, {"channelRemoved", true}, {"accounts", 0}}));
  EXPECT_TRUE(run.reports.empty());
}

TEST(LiveReports, PageReportAndLogTail) {
  TempDir dir;
  // The tail: the last 4000 characters, a bad byte early in the log notwithstanding.
  std::string log = "\xFF début\n" + std::string(20000, 'x');
  for (int i = 0; i < 1000; ++i)
    log += "é";
  dir.write("logs/live.log", log);
  // The limit is in characters, not bytes: each é takes two bytes in UTF-8, so these 4000
  // characters take 5000 bytes. Cutting by bytes would keep fewer of the x.
  const std::string tail = live_log_tail(dir.path());
  EXPECT_EQ(
      tail, std::string(3000, 'x') + [] {
        std::string s;
        for (int i = 0; i < 1000; ++i)
          s += "é";
        return s;
      }());
  // A folder without a log gives an empty tail, not an error, so a report can still be made.
  EXPECT_EQ(live_log_tail(dir / "nowhere"), "");

  // Characters not allowed in a code are taken out, so "bad code!" becomes "badcode"; if nothing
  // remains the code is "failed", and 70 letters are cut to 60. The step in capitals is not
  // recognised and falls back to live.add, as an absent one does. An empty detail counts as none,
  // and a detail of 600 letters is cut to 500.
  struct Case {
    std::string code;
    std::optional<std::string> detail, step;
    std::string kept_code, kept_step;
    std::optional<std::string> kept_detail;
  } cases[] = {
      {"bad code!", std::nullopt, std::nullopt, "badcode", "live.add", std::nullopt},
      {"?? !!", std::string(""), std::string("LIVE.PUBLISH"), "failed", "live.add", std::nullopt},
      {"EACCES", std::string(600, 'd'), std::string("live.publish"), "EACCES", "live.publish",
       std::string(500, 'd')},
      {std::string(70, 'c') + "-", std::string("é"), std::nullopt, std::string(60, 'c'), "live.add",
       std::string("é")},
  };
  for (const auto& c : cases) {
    const ErrorReport r = live_page_report(c.code, c.detail, c.step, dir.path());
    EXPECT_EQ(r.code, c.kept_code);
    EXPECT_EQ(r.step, c.kept_step);
    EXPECT_EQ(r.message, c.kept_detail);
    EXPECT_EQ(r.stack, tail);
    EXPECT_FALSE(r.job_id);
  }
}

}  // namespace
}  // namespace trovalex

namespace trovalex {
namespace {

// The commands as the page calls them.
TEST(LiveCommands, ThroughTheDispatcher) {
  TempDir dir;
  FakeHost host;
  // No clipper is started in this test, so the node and pipeline named here need not exist.
  auto state = std::make_shared<AppState>(RuntimePaths{"node", dir / "p.mjs", dir / "data"});
  BlockingPool pool;
  Dispatcher dispatcher(std::move(CommandTable::build(live_command_specs())).value(), host, pool);
  dispatcher.manage_state(state);
  // Sends the arguments as text, as a page does, and runs the host until the reply is there. The
  // reply writes to a local by reference, so the call has to wait for it. If none came, the pair
  // of false and null is returned and the comparison fails instead of throwing.
  auto call = [&](const std::string& name, const json& args) {
    std::optional<std::pair<bool, json>> answer;
    dispatcher.handle(PageCall{name, args.dump(), std::make_shared<Replier>([&](bool ok, std::string body) {
                                 answer.emplace(ok, json::parse(body));
                               })});
    EXPECT_TRUE(host.pump_until([&] { return answer.has_value(); }));
    return answer.value_or(std::pair<bool, json>{});
  };
  EXPECT_EQ(call("live_send", {{"command", {1, 2}}}), std::make_pair(false, json("bad_command")));
  EXPECT_EQ(call("live_send", {{"command", {{"cmd", "list"}}}}), std::make_pair(false, json("not_running")));
  // Stopping with nothing running is a success with a null answer, not an error.
  EXPECT_EQ(call("live_stop", json::object()), std::make_pair(true, json(nullptr)));
  // A code that is not a string is refused; only the refusal is checked, not its text.
  EXPECT_FALSE(call("live_report", {{"code", 3}}).first);
  EXPECT_EQ(call("live_report", {{"code", "bad channel!"}, {"detail", nullptr}, {"step", "live.publish"}}),
            std::make_pair(true, json(nullptr)));
  std::string report;
  // Iterating throws if the folder is missing, so this also relies on the accepted report having
  // created the logs folder.
  for (const auto& entry : fs::directory_iterator(dir / "data" / "logs")) {
    if (entry.path().extension() == ".txt") report = slurp(entry.path());
  }
  EXPECT_NE(report.find("Étape : live.publish\nCode : badchannel"), std::string::npos) << report;
}

}  // namespace
}  // namespace trovalex
