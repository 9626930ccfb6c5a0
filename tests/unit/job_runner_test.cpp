#include "clips/job_runner.hpp"

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include "app/quit_rules.hpp"
#include "clips/library.hpp"
#include "core/atomic_file.hpp"
#include "core/utf8.hpp"
#include "support/fake_host.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::FakeHost;
using testing::TempDir;

TEST(JobEvents, LineTable) {
  StderrTail tail;
  tail.push("trace 1");
  JobRunState state;
  EXPECT_EQ(job_event_for_line("   ", state, tail), std::nullopt);
  EXPECT_EQ(job_event_for_line("hello", state, tail)->dump(), R"({"line":"hello","type":"raw"})");
  EXPECT_EQ(job_event_for_line("42", state, tail)->dump(), "42");
  EXPECT_EQ(job_event_for_line(R"(  {"type":"stage","step":"select","ratio":0.5}  )", state, tail)->dump(),
            R"({"ratio":0.5,"step":"select","type":"stage"})");
  EXPECT_EQ(state.stage, "select");
  job_event_for_line(R"({"type":"stage","step":7})", state, tail);
  EXPECT_EQ(state.stage, "select");

  // The clip failure stays first; the later error is still enriched.
  const json clip_failed =
      *job_event_for_line(R"({"type":"clip-failed","detail":"encodage","clipIndex":2})", state, tail);
  EXPECT_FALSE(clip_failed.contains("report"));
  const json error =
      *job_event_for_line(R"({"type":"error","error":"disk_full","report":"theirs"})", state, tail);
  EXPECT_EQ(state.first_failure->code, "render_failed");
  EXPECT_EQ(state.first_failure->stage, "render");
  EXPECT_EQ(state.first_failure->message, "encodage");
  EXPECT_EQ(error["stage"], "select");
  EXPECT_NE(error["report"].get<std::string>().find("Code : disk_full"), std::string::npos);
  EXPECT_NE(error["report"].get<std::string>().find("trace 1"), std::string::npos);
  EXPECT_EQ(job_event_for_line(R"({"type":"error","stage":"frame"})", state, tail)->at("stage"), "frame");

  const json failed = *job_event_for_line(R"({"type":"done","status":"failed","clips":[]})", state, tail);
  EXPECT_TRUE(failed.contains("report"));
  EXPECT_FALSE(job_event_for_line(R"({"type":"done","status":"failed","clips":[{}]})", state, tail)
                   ->contains("report"));
  job_event_for_line(R"({"type":"done","status":"partial","stats":{"n":1}})", state, tail);
  EXPECT_EQ(state.stats->first, "partial");
  EXPECT_TRUE(state.done_seen);
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_flags().job_cancel_requested = false;
    dir.write("library.json",
              library_text(
                  json{{"projects", {{{"id", "p1"}, {"status", "rendering"}, {"clips", json::array()}}}}}));
  }

  // Runs a fake pipeline (a shell script) as the job and waits for its exit event.
  std::vector<json> run(const std::string& script, const std::function<void()>& during = {}) {
    auto child = ChildProcess::spawn({{"/bin/sh", "-c", script}});
    EXPECT_TRUE(child);
    start_job_threads(host, state, "p1", std::move(child).value());
    if (during) during();
    EXPECT_TRUE(host.pump_until([&] { return exit_code().has_value(); }, std::chrono::seconds(20)));
    std::vector<json> messages;
    for (const auto& [name, payload] : host.events()) {
      if (name == "job:message") messages.push_back(payload);
    }
    return messages;
  }
  std::optional<int> exit_code() {
    for (const auto& [name, payload] : host.events()) {
      if (payload.is_object() && payload.value("type", "") == "exit") return payload["code"].get<int>();
    }
    return std::nullopt;
  }
  std::string entry_status() {
    return json::parse(read_file(dir / "library.json").value())["projects"][0]["status"].get<std::string>();
  }
  std::vector<std::string> report_texts() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir / "logs", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      if (it->path().extension() == ".txt") out.push_back(read_file(it->path()).value());
    }
    return out;
  }

  TempDir dir;
  FakeHost host;
  AppState state{RuntimePaths{"node", "p.mjs", dir.path()}};
};

TEST_F(RunnerTest, ForwardsLinesAndReportsAFailedJob) {
  const auto messages = run(
      R"(echo 'not json'; printf '{"type":"stage","step":"render"}\n'; printf 'bad \377 byte\n';)"
      R"(printf '{"type":"clip-failed","code":"x","detail":"d1","clipIndex":1}\n'; printf '{"type":"error","code":"late"}\n';)"
      R"sh(for i in $(seq 1 41); do printf 'err %05d %s\n' $i "$(head -c 2500 /dev/zero | tr '\0' e)" >&2; done; exit 3)sh");
  EXPECT_EQ(exit_code(), 3);
  EXPECT_EQ(messages.back(), json({{"type", "exit"}, {"code", 3}}));
  EXPECT_EQ(messages.front(), json({{"type", "raw"}, {"line", "not json"}}));
  bool saw_lossy = false;
  std::size_t stderr_lines = 0;
  for (const auto& m : messages) {
    if (m.value("type", "") == "raw" && m["line"] == "bad \xEF\xBF\xBD byte") saw_lossy = true;
    if (m.value("type", "") == "stderr") {
      ++stderr_lines;
      EXPECT_EQ(utf8::decode_lossy(m["line"].get<std::string>()).size(), 2000u);
    }
  }
  EXPECT_TRUE(saw_lossy);
  EXPECT_EQ(stderr_lines, 41u);
  EXPECT_EQ(entry_status(), "failed");
  const auto reports = report_texts();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("\u00c9tape : render\nCode : x\nMessage : d1"), std::string::npos);
  EXPECT_EQ(reports[0].find("err 00001"), std::string::npos);  // the 41st line pushed out the first
  EXPECT_NE(reports[0].find("err 00041"), std::string::npos);
}

TEST_F(RunnerTest, CrashWithoutDoneAndCleanEnds) {
  run("printf '{\"type\":\"stage\",\"step\":\"frame\"}\\n'; exit 3");
  auto reports = report_texts();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(
      reports[0].find("Code : pipeline_crash\nMessage : le pipeline s'est arrêté (code 3) sans rapport"),
      std::string::npos);
  EXPECT_NE(reports[0].find("\u00c9tape : frame"), std::string::npos);
}

TEST_F(RunnerTest, ExitZeroWithoutDoneFailsTheEntryWithoutReport) {
  run("exit 0");
  EXPECT_EQ(entry_status(), "failed");
  EXPECT_TRUE(report_texts().empty());
}

TEST_F(RunnerTest, AJobKilledWhileItHoldsTheLibraryLockIsStillRepaired) {
  // The job takes the library lock as the pipeline does, and is killed while it holds it.
  run("exec flock --exclusive --no-fork '" + library_lock_path(dir.path()).string() +
      "' sh -c 'kill -KILL $$'");
  EXPECT_EQ(exit_code(), 137);
  EXPECT_EQ(entry_status(), "failed");
  EXPECT_EQ(report_texts().size(), 1u);
}

TEST_F(RunnerTest, AStateThatGoesEndsItsJobFirst) {
  auto owner = std::make_unique<AppState>(RuntimePaths{"node", "p.mjs", dir.path()});
  auto child = ChildProcess::spawn({{"/bin/sh", "-c", "echo started; exec sleep 600"}});
  ASSERT_TRUE(child);
  start_job_threads(host, *owner, "p1", std::move(child).value());
  owner.reset();
  // Nothing of the job runs on: its end was told, and the entry marked, before the state was gone.
  EXPECT_TRUE(exit_code().has_value());
  EXPECT_EQ(entry_status(), "cancelled");
}

TEST_F(RunnerTest, Exit130CountsAsCancelled) {
  run("printf '{\"type\":\"error\",\"code\":\"x\"}\\n'; exit 130");
  EXPECT_EQ(exit_code(), 130);
  EXPECT_EQ(entry_status(), "cancelled");
  EXPECT_TRUE(report_texts().empty());
}

TEST_F(RunnerTest, CancelKillsTheWholeGroup) {
  TempDir pids;
  const auto pid_file = pids / "grandchild";
  run("sleep 60 & echo $! > '" + pid_file.string() +
          "'; printf '{\"type\":\"stage\",\"step\":\"render\"}\\n'; wait",
      [&] {
        ASSERT_TRUE(
            host.pump_until([&] { return std::filesystem::exists(pid_file) && !host.events().empty(); }));
        EXPECT_TRUE(is_job_running(&state));
        stop_job(state.job_slot);
      });
  EXPECT_EQ(exit_code(), 128 + SIGTERM);
  EXPECT_EQ(entry_status(), "cancelled");
  EXPECT_TRUE(report_texts().empty());
  EXPECT_FALSE(is_job_running(&state));
  pid_t grandchild = std::stoi(read_file(pid_file).value());
  for (int i = 0; i < 3000 && ::kill(grandchild, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(grandchild, 0), 0);
}

// A job cancelled while another writer holds the library lock ends without waiting for the lock: its end is
// left beside the library (My videos shows it already), and the next holder of the lock records it.
TEST_F(RunnerTest, ACancelledJobEndsWithoutWaitingForTheLibraryAndTheNextHolderRecordsIt) {
  auto holder =
      ChildProcess::spawn({{"flock", "--exclusive", "--no-fork", library_lock_path(dir.path()).string(), "sh",
                            "-c", "echo locked; exec sleep 600"}});
  ASSERT_TRUE(holder);
  {
    UniqueFd out = holder->take_stdout();
    char c = 0;
    ASSERT_EQ(::read(out.get(), &c, 1), 1);
  }
  run("printf '{\"type\":\"stage\",\"step\":\"render\"}\\n'; exec sleep 600", [&] {
    ASSERT_TRUE(host.pump_until([&] { return !host.events().empty(); }));
    stop_job(state.job_slot);
  });
  EXPECT_EQ(exit_code(), 128 + SIGTERM);
  EXPECT_EQ(::kill(holder->pid(), 0), 0) << "the job waited for the lock's holder to end";
  EXPECT_EQ(entry_status(), "rendering");
  EXPECT_EQ(library_list(dir.path())[0]["status"], "cancelled");
  holder->signal(SIGKILL);
  holder->wait();

  EXPECT_EQ(update_library_status(dir.path(), std::string("another"), "failed").value(),
            std::vector<std::string>{});
  EXPECT_EQ(entry_status(), "cancelled");
  EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{"library.json", "library.json.lock"}));
}

// A pipeline that does not end on SIGTERM is killed after the grace, and the partial files it was writing
// are removed (finished files and other names stay).
TEST_F(RunnerTest, CancelKillsAfterTheGraceAndRemovesPartialFiles) {
  const auto project = dir / "projects" / "p1";
  std::filesystem::create_directories(project);
  // 99999999 is above any pid the kernel gives: the run that made those names is gone.
  for (const char* name :
       {"clip-01.mp4", "notes.part", "clip-02.mp4.99999999.part", "clip-02.mp4.99999999.part.jpg"})
    std::ofstream(project / name) << "x";
  const auto started = dir / "started";
  // The pipeline names its temporaries after its own pid.
  run("trap '' TERM; printf '{\"type\":\"stage\",\"step\":\"render\"}\\n'; head -c 3000000 /dev/zero > '" +
          (project / "clip-03.mp4.").string() + "'$$.part; touch '" + started.string() +
          "'; while :; do sleep 0.05; done",
      [&] {
        ASSERT_TRUE(host.pump_until([&] { return std::filesystem::exists(started); }));
        stop_job(state.job_slot, std::chrono::milliseconds(300));
      });
  EXPECT_EQ(exit_code(), 128 + SIGKILL);
  EXPECT_EQ(entry_status(), "cancelled");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(project))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"clip-01.mp4", "notes.part"}));
}

// A pipeline killed mid-job leaves its temporaries in media/ (partial clip and picture, captions, the
// fontconfig cache folder, a cut-short write of a file) and in the project folder (its job.json write): all
// go when the job ends, with those of runs no longer alive, and nothing through a link. Those of a live run
// (another pipeline working on the same project) stay, and so do finished files.
TEST_F(RunnerTest, WhatAKilledPipelineLeftGoesAndALiveRunsStays) {
  const auto project = dir / "projects" / "p1";
  const auto media = project / "media";
  std::filesystem::create_directories(media);
  TempDir outside;
  outside.write("precious/keep.txt", "precious");
  auto live = ChildProcess::spawn({{"sleep", "600"}});
  ASSERT_TRUE(live);
  const std::string live_pid = std::to_string(live->pid());
  const std::vector<std::string> kept = {"clip-01.mp4", "clip-01.jpg", "transcript.json",
                                         "clip-03.mp4.0123456789ab." + live_pid + ".part",
                                         "captions.0123456789ab." + live_pid + ".part.ass"};
  for (const auto& name : kept)
    std::ofstream(media / name) << "x";
  std::ofstream(project / "job.json") << "{}";
  std::ofstream(project / ("job.json.0123456789ab." + live_pid + ".tmp")) << "{";
  // Names of a run that ended long ago (its pid no longer alive).
  std::ofstream(media / "clip-04.mp4.abcdefabcdef.99999999.part") << "x";
  std::filesystem::create_symlink(outside / "precious", media / "clip-05.mp4.abcdefabcdef.99999999.part");

  // The pipeline makes its temporaries under its own pid, then is killed.
  const std::string script = "cd '" + media.string() +
                             "' && head -c 200000 /dev/zero > clip-02.mp4.a1b2c3d4e5f6.$$.part"
                             " && : > clip-02.jpg.a1b2c3d4e5f6.$$.part.jpg"
                             " && echo x > captions.a1b2c3d4e5f6.$$.part.ass"
                             " && echo x > captions.a1b2c3d4e5f6.$$.part.fonts.conf"
                             " && mkdir captions.a1b2c3d4e5f6.$$.part.fonts.conf.cache"
                             " && echo x > captions.a1b2c3d4e5f6.$$.part.fonts.conf.cache/cache-1"
                             " && echo '{' > clip-02.json.a1b2c3d4e5f6.$$.tmp"
                             " && echo '{' > ../job.json.a1b2c3d4e5f6.$$.tmp"
                             " && kill -KILL $$";
  run(script);
  EXPECT_EQ(exit_code(), 128 + SIGKILL);

  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testing::names_in(media), expected);
  EXPECT_EQ(testing::names_in(project),
            (std::vector<std::string>{"job.json", "job.json.0123456789ab." + live_pid + ".tmp", "media"}));
  EXPECT_EQ(testing::read_file(outside / "precious/keep.txt"), "precious");
  live->kill_tree(SIGKILL);
  live->wait();
}

}  // namespace
}  // namespace trovalex
