/*
 * Drives the cloud sender from end to end against a fake HTTP service and a host that records
 * events. A test writes library.json and cloud.json, may queue scripted answers, then runs the
 * sender and compares the events, the requests, the waits asked for and the updated cloud.json. A
 * plain send asks for a slot, uploads the bytes to the URL received, confirms, and is recorded
 * under "job:index". Requests, events and waits pile up across runs, so a test that runs the
 * sender again must clear or skip the earlier ones before comparing them. The last tests call the
 * text cleaning and the request builder directly.
 */
#include "workspace/cloud_sender.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/time.h>

#include "core/service_config.hpp"
#include "session/session_store.hpp"
#include "support/service_fixtures.hpp"
#include "workspace/cloud_state.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::FakeHost;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::SignedIn;
namespace fs = std::filesystem;

// Scripts are keyed by method, space and full path. The match is exact, so an answer queued for
// kSlots isn't used for kComplete, although that path starts with the same text.
constexpr const char* kSlots = "/api/desktop/v1/cloud/clips";
constexpr const char* kComplete = "/api/desktop/v1/cloud/clips/complete";
constexpr const char* kSwitch = "/api/desktop/v1/cloud";

// Sets access and modification time to a whole second. A failed ASSERT leaves this helper but not
// the test that called it.
void set_mtime(const fs::path& path, long secs) {
  const struct timeval times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// A host that notes, at each "stopped" message, whether cloud.json still had the mode on.
class NotingHost : public FakeHost {
 public:
  // The file is read before the event is passed on, so the note reflects the disk at the moment
  // the sender announces the stop, not after the run.
  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (payload.value("type", "") == "stopped" && !data_dir.empty())
      on_at_stop.push_back(read_cloud_file(data_dir)["enabled"] == true);
    FakeHost::emit(event, payload);
  }
  // While this is empty, nothing is noted.
  fs::path data_dir;
  std::vector<bool> on_at_stop;
};

class CloudSender : public SignedIn {
 protected:
  // "since" is 1000 and add_clip dates files at 2000 by default, so a clip qualifies unless a test
  // changes something.
  void SetUp() override {
    SignedIn::SetUp();
    testing::write_file(data / "cloud.json", R"({"enabled":true,"since":1000,"sent":{}})");
    fake.set_handler([this](const RecordedRequest& r) { return answer(r); });
  }

  // One clip of project "job1" (index `index`) with `bytes`, made at `mtime`.
  fs::path add_clip(std::uint32_t index, const std::string& bytes, json extra = json::object(),
                    long mtime = 2000) {
    const fs::path file = data / "projects" / "job1" / "media" / ("clip" + std::to_string(index) + ".mp4");
    testing::write_file(file, bytes);
    // The time is set after the write, which would otherwise replace it with the current time.
    set_mtime(file, mtime);
    json clip = {
        {"index", index}, {"status", "done"}, {"output", file.string()}, {"startSec", 10}, {"endSec", 40}};
    // `extra` is merged last, so it can override a default such as the index or status as well as
    // add a title or hashtags.
    clip.update(extra);
    // The list grows with each call and library.json is rewritten whole, so the file holds all the
    // clips added so far. The spaces in " Interview " are there to be trimmed.
    clips.push_back(clip);
    testing::write_file(
        data / "library.json",
        json{{"schemaVersion", 1},
             {"projects", json::array({{{"id", "job1"}, {"title", " Interview "}, {"clips", clips}}})}}
            .dump());
    return file;
  }

  // Scripted answers come first, in order, then the defaults. The function is taken out of the
  // queue under the lock but called after its release, because a scripted answer may block or
  // start another sender and must not hold up other requests meanwhile.
  ScriptedReply answer(const RecordedRequest& r) {
    std::function<ScriptedReply(const RecordedRequest&)> scripted;
    {
      std::lock_guard<std::mutex> guard(mutex);
      auto it = scripts.find(r.method + " " + r.target);
      if (it != scripts.end() && !it->second.empty()) {
        scripted = it->second.front();
        it->second.erase(it->second.begin());
      }
    }
    if (scripted) return scripted(r);
    if (r.target.rfind("/storage/", 0) == 0) return {200, ""};
    if (r.target == kSlots) {
      // The slot is derived from the request: clipId "3" gets slot "c3" and the upload URL
      // /storage/3, so a test can tell from the target which clip was uploaded.
      const auto index = json::parse(r.body)["clipId"].get<std::string>();
      return {200,
              json{{"data", {{"clipId", "c" + index}, {"uploadUrl", fake.base_url() + "/storage/" + index}}}}
                  .dump()};
    }
    if (r.target == kComplete) return {200, R"({"data":{"videoId":"v-1"}})"};
    return {200, R"({"data":null})"};
  }
  // The next answers to "METHOD target", in order, before the default ones.
  void script(const std::string& key,
              std::vector<std::function<ScriptedReply(const RecordedRequest&)>> replies) {
    std::lock_guard<std::mutex> guard(mutex);
    auto& list = scripts[key];
    // Answers are appended, so any that a run leaves unused stay queued for the next run in the
    // same test.
    list.insert(list.end(), replies.begin(), replies.end());
  }
  static std::function<ScriptedReply(const RecordedRequest&)> reply(int status, std::string body) {
    return [status, body](const RecordedRequest&) { return ScriptedReply{status, body}; };
  }
  // The connection dropped once the request is read, as when the network goes.
  static std::function<ScriptedReply(const RecordedRequest&)> no_reply() {
    return [](const RecordedRequest&) {
      ScriptedReply r;
      r.close_without_reply = true;
      return r;
    };
  }

  // Returns once the sender is done, so events and files can be compared right after it.
  void run() { run_cloud_sender(data, host, waits); }

  // The events as "type" or "type localId" or "type code".
  std::vector<std::string> events() {
    // Host events under other names are skipped. A failure carries both a clip and a code, giving
    // for example "failed job1:0 upload_failed".
    std::vector<std::string> out;
    const auto all = host.events();
    for (std::size_t i = seen; i < all.size(); ++i) {
      const auto& [name, payload] = all[i];
      if (name != "cloud:message") continue;
      std::string line = payload["type"];
      if (payload.contains("clip")) line += " " + payload["clip"]["localId"].get<std::string>();
      if (payload.contains("code")) line += " " + payload["code"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests())
      out.push_back(r.method + " " + r.target);
    return out;
  }
  json cloud_file() { return json::parse(testing::read_file(data / "cloud.json")); }

  NotingHost host;
  fs::path data = dir / "data";
  json clips = json::array();
  std::mutex mutex;
  std::map<std::string, std::vector<std::function<ScriptedReply(const RecordedRequest&)>>> scripts;
  std::vector<int> sleeps;
  std::size_t seen = 0;  // events before this index are from earlier runs
  // Waits are noted in seconds instead of slept through, so retry delays can be compared without
  // slowing the tests.
  CloudWaits waits{[this](std::chrono::seconds s) { sleeps.push_back(static_cast<int>(s.count())); }};
};

TEST_F(CloudSender, SendsAFinishedClipByteForByteAndRecordsIt) {
  std::string bytes(300000, '\0');
  // The pattern repeats every 251 bytes, a prime, so it doesn't line up with buffers sized in
  // powers of two: a lost, repeated or swapped block would change the body. It also includes zero
  // bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 7919 % 251);
  // The title loses its control character and outer spaces but keeps its newline. The caption
  // loses its tab, which joins "Ligne" and "2". Of the hashtags, "#un" is trimmed, the empty one
  // and the number are dropped, and 120 letters are cut to 100.
  add_clip(3, bytes,
           {{"title", "  Le\u0007 moment\n fort  "},
            {"caption", "Ligne 1\nLigne\t2"},
            {"hashtags", json::array({" #un ", "", 5, std::string(120, 'x')})}});
  testing::write_file(data / "projects" / "job1" / "job.json", R"({"siteProject":"site-9"})");
  run();
  EXPECT_EQ(events(), (std::vector<std::string>{"sending job1:3", "sent job1:3", "idle"}));
  EXPECT_EQ(targets(), (std::vector<std::string>{"POST /api/desktop/v1/cloud/clips", "PUT /storage/3",
                                                 "POST /api/desktop/v1/cloud/clips/complete"}));
  const auto requests = fake.requests();
  const json expected = {{"aspect", "9:16"},
                         {"caption", "Ligne 1\nLigne2"},
                         {"clipId", "3"},
                         {"contentType", "video/mp4"},
                         {"durationSec", 30.0},
                         {"hashtags", {"#un", std::string(100, 'x')}},
                         {"jobId", "job1"},
                         {"jobTitle", "Interview"},
                         {"projectId", "site-9"},
                         {"size", 300000},
                         {"title", "Le moment\n fort"}};
  // The bodies are compared as text, so the form of a number counts: 40 - 10 must be written 30.0,
  // while a parsed comparison would accept 30 too.
  EXPECT_EQ(requests[0].body, expected.dump());
  EXPECT_NE(requests[0].body.find("\"durationSec\":30.0"), std::string::npos);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[1].body, bytes);
  EXPECT_EQ(requests[1].header("content-type"), "video/mp4");
  // The session's token and device id go to the API and must not reach the storage URL.
  EXPECT_FALSE(requests[1].has_header("authorization"));
  EXPECT_FALSE(requests[1].has_header("x-device-id"));
  EXPECT_EQ(requests[2].body, R"({"clipId":"c3"})");
  const json entry = cloud_file()["sent"]["job1:3"];
  EXPECT_EQ(entry["clipId"], "c3");
  EXPECT_EQ(entry["videoId"], "v-1");
  // The file's modification time is kept with the entry. The runs below depend on it: an unchanged
  // 2000 means already sent, and 3000 makes the clip due again.
  EXPECT_EQ(entry["mtime"], 2000);
  const auto idle = host.events().back().second;
  EXPECT_EQ(idle["state"], json({{"enabled", true}, {"sending", false}, {"sent", 1}}));

  // Nothing new: a second run sends nothing; a re-rendered clip is sent again and its entry replaced.
  fake.clear_requests();
  run();
  EXPECT_TRUE(fake.requests().empty());
  set_mtime(data / "projects" / "job1" / "media" / "clip3.mp4", 3000);
  run();
  EXPECT_EQ(fake.requests().size(), 3u);
  EXPECT_EQ(cloud_file()["sent"]["job1:3"]["mtime"], 3000);
}

// A job.json past any real size (64 GiB of holes behind its text) reads as unreadable, as fast as a missing
// one: the clip goes without its site project.
TEST_F(CloudSender, AnOversizedJobFileIsReadAsNoSiteProject) {
  add_clip(3, "clip bytes");
  const fs::path job = data / "projects" / "job1" / "job.json";
  testing::write_file(job, R"({"siteProject":"site-9"})");
  // Extending a file with truncate keeps its text and adds zeros without writing them. Starting
  // from off_t matters, as 64 * 1024 * 1024 * 1024 is 2^36 and would overflow an int.
  ASSERT_EQ(::truncate(job.c_str(), off_t{64} * 1024 * 1024 * 1024), 0);
  run();
  EXPECT_EQ(events(), (std::vector<std::string>{"sending job1:3", "sent job1:3", "idle"}));
  const auto requests = fake.requests();
  ASSERT_FALSE(requests.empty());
  const json body = json::parse(requests[0].body);
  EXPECT_FALSE(body.contains("projectId")) << body;
  EXPECT_EQ(body["jobId"], "job1");
}

// A storage that reads the clip at a steady 96 KiB/s: the sender hands it to the kernel at once, then sees
// nothing move for 10 s, well inside the 600 s its PUT may take. Speed floors are judged over 1 s here, so a
// floor on that PUT would end it after about 7 s and send the whole clip again.
TEST_F(CloudSender, AStorageThatReadsSlowlyGetsTheClipOnce) {
  const testing::SpeedFloorWindow window(std::chrono::seconds(1));
  fake.set_body_pace(
      [](const RecordedRequest& r) { return r.target.rfind("/storage/", 0) == 0 ? 96 * 1024 : 0; });
  // 1 MiB at 96 KiB/s takes about 10.7 s, many times the 1 s window set above.
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 7919 % 251);
  add_clip(4, bytes);
  run();
  EXPECT_EQ(events(), (std::vector<std::string>{"sending job1:4", "sent job1:4", "idle"}));
  EXPECT_EQ(targets(), (std::vector<std::string>{"POST /api/desktop/v1/cloud/clips", "PUT /storage/4",
                                                 "POST /api/desktop/v1/cloud/clips/complete"}));
  // Comparing inside EXPECT_TRUE keeps a failure from printing both megabyte bodies.
  EXPECT_TRUE(fake.requests()[1].body == bytes);
  // No wait was asked for, so the upload went through without a retry.
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(cloud_file()["sent"]["job1:4"]["clipId"], "c4");
}

// Four clips are offered and one is sent. Clip 4's title is empty once cleaned, so it becomes the
// trimmed project title and the index, "Interview #4". There is no job.json here, hence no
// projectId.
TEST_F(CloudSender, WhatIsACandidate) {
  add_clip(0, "old", json::object(), 999);                        // before "since"
  add_clip(1, "fraction", {{"index", 1.0}});                      // index written 1.0
  add_clip(2, "running", {{"status", "rendering"}});              // not finished
  add_clip(4, "fallback title", {{"title", "\u0001 \u0002  "}});  // control characters and spaces only
  run();
  EXPECT_EQ(events(), (std::vector<std::string>{"sending job1:4", "sent job1:4", "idle"}));
  EXPECT_EQ(json::parse(fake.requests().at(0).body)["title"], "Interview #4");
  EXPECT_FALSE(json::parse(fake.requests().at(0).body).contains("projectId"));

  // No usable "since": nothing qualifies.
  for (const std::string since : {R"(-5)", R"(1.5)", R"("x")"}) {
    // The value is spliced in as raw JSON: negative, fractional, then text. The mode is on and
    // "sent" is emptied again, so clip 4 would go out if the value were accepted. The last run
    // leaves "since" out altogether.
    testing::write_file(data / "cloud.json", R"({"enabled":true,"sent":{},"since":)" + since + "}");
    fake.clear_requests();
    run();
    EXPECT_TRUE(fake.requests().empty()) << since;
  }
  testing::write_file(data / "cloud.json", R"({"enabled":true,"sent":{}})");
  run();
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CloudSender, ReadySlotNeedsNoUpload) {
  add_clip(0, "x");
  // A slot that is already "ready" comes without an upload URL. The sender skips both the upload
  // and the confirmation, yet still records the clip, with no video id.
  script(std::string("POST ") + kSlots, {reply(200, R"({"data":{"clipId":"c0","status":"ready"}})")});
  run();
  EXPECT_EQ(events(), (std::vector<std::string>{"sending job1:0", "sent job1:0", "idle"}));
  EXPECT_EQ(targets(), std::vector<std::string>{"POST /api/desktop/v1/cloud/clips"});
  EXPECT_EQ(cloud_file()["sent"]["job1:0"]["videoId"], nullptr);
}

TEST_F(CloudSender, UploadRetriesOnlyServerBusyAnswers) {
  add_clip(0, "x");
  script("PUT /storage/0", {reply(503, ""), reply(503, ""), reply(503, ""), reply(503, "")});
  run();
  EXPECT_EQ(events(), (std::vector<std::string>{"sending job1:0", "failed job1:0 upload_failed", "idle"}));
  // The wait doubles from 2 s, with one after each of the four refused uploads, the last included.
  // One slot request and four PUTs make the five requests below.
  EXPECT_EQ(sleeps, (std::vector<int>{2, 4, 8, 16}));
  EXPECT_EQ(fake.requests().size(), 5u);
  // A failed clip gets no entry, so it stays a candidate. The runs that follow rely on this to
  // send the same clip again.
  EXPECT_FALSE(cloud_file()["sent"].contains("job1:0"));

  // A refusal and a redirect are both final: one PUT, no wait, and the redirect isn't followed.
  for (const int status : {403, 302}) {
    sleeps.clear();
    fake.clear_requests();
    // Host events can't be cleared here, so `seen` moves past those of the earlier runs.
    seen = host.events().size();
    script("PUT /storage/0", {reply(status, "")});
    run();
    EXPECT_EQ(events(), (std::vector<std::string>{"sending job1:0", "failed job1:0 upload_failed", "idle"}))
        << status;
    EXPECT_TRUE(sleeps.empty()) << status;
    EXPECT_EQ(targets(), (std::vector<std::string>{"POST /api/desktop/v1/cloud/clips", "PUT /storage/0"}))
        << status;
  }

  // Two busy answers, then it arrives.
  sleeps.clear();
  seen = host.events().size();
  // 429 and 500 count as busy, like 503. After waits of 2 and 4 s the third PUT gets the default
  // 200.
  script("PUT /storage/0", {reply(429, ""), reply(500, "")});
  run();
  EXPECT_EQ(sleeps, (std::vector<int>{2, 4}));
  EXPECT_EQ(events(), (std::vector<std::string>{"sending job1:0", "sent job1:0", "idle"}));
}

// Each recovery may be used a limited number of times per clip. The table gives the exact requests
// expected, so an extra attempt fails as surely as a missing one.
TEST_F(CloudSender, OneTimeRecoveries) {
  add_clip(0, "x");
  testing::write_file(data / "projects" / "job1" / "job.json", R"({"siteProject":"site-9"})");
  // `replies` are queued under `key`, and the defaults answer once they run out. `ending` is the
  // event expected between "sending" and "idle".
  struct Case {
    std::string name;
    std::string key;
    std::vector<std::function<ScriptedReply(const RecordedRequest&)>> replies;
    std::vector<std::string> targets;
    std::string ending;
  };
  const std::string slot = std::string("POST ") + kSlots;
  const std::string done = std::string("POST ") + kComplete;
  // "failed" concerns the clip, "stopped" the sender. upload_missing uploads again to the same
  // slot, and upload_not_found asks for a new one. In the longest case the new slot gets its own
  // second upload, so two slots with two uploads each lead to four confirmations before the
  // failure. cloud_off is recovered from when asking for a slot, not when confirming. Codes are
  // read both at the top level and inside "error".
  const std::vector<Case> cases = {
      {"cloud_off once",
       slot,
       {reply(409, R"({"code":"cloud_off"})")},
       {slot, std::string("PUT ") + kSwitch, slot, "PUT /storage/0", done},
       "sent job1:0"},
      {"cloud_off, and switching back on refused",
       slot,
       {reply(409, R"({"code":"cloud_off"})")},
       {slot, std::string("PUT ") + kSwitch},
       "stopped cloud_off"},
      {"cloud_off twice",
       slot,
       {reply(409, R"({"code":"cloud_off"})"), reply(409, R"({"code":"cloud_off"})")},
       {slot, std::string("PUT ") + kSwitch, slot},
       "stopped cloud_off"},
      {"project_not_found",
       slot,
       {reply(404, R"({"error":{"code":"project_not_found"}})")},
       {slot, slot, "PUT /storage/0", done},
       "sent job1:0"},
      {"project_not_found twice",
       slot,
       {reply(404, R"({"error":{"code":"project_not_found"}})"),
        reply(404, R"({"error":{"code":"project_not_found"}})")},
       {slot, slot},
       "failed job1:0 project_not_found"},
      {"upload_missing twice",
       done,
       {reply(409, R"({"error":{"code":"upload_missing"}})"),
        reply(409, R"({"error":{"code":"upload_missing"}})")},
       {slot, "PUT /storage/0", done, "PUT /storage/0", done},
       "failed job1:0 upload_missing"},
      {"upload_missing once",
       done,
       {reply(409, R"({"error":{"code":"upload_missing"}})")},
       {slot, "PUT /storage/0", done, "PUT /storage/0", done},
       "sent job1:0"},
      {"upload_not_found twice: one new slot, each with its second upload",
       done,
       {reply(409, R"({"error":{"code":"upload_missing"}})"),
        reply(409, R"({"error":{"code":"upload_not_found"}})"),
        reply(409, R"({"error":{"code":"upload_missing"}})"),
        reply(409, R"({"error":{"code":"upload_not_found"}})")},
       {slot, "PUT /storage/0", done, "PUT /storage/0", done, slot, "PUT /storage/0", done, "PUT /storage/0",
        done},
       "failed job1:0 upload_not_found"},
      {"no network at the slot", slot, {no_reply()}, {slot}, "stopped offline"},
      {"upload_not_found",
       done,
       {reply(409, R"({"error":{"code":"upload_not_found"}})")},
       {slot, "PUT /storage/0", done, slot, "PUT /storage/0", done},
       "sent job1:0"},
      {"cloud_off at confirmation",
       done,
       {reply(409, R"({"code":"cloud_off"})")},
       {slot, "PUT /storage/0", done},
       "stopped cloud_off"},
      {"no network at confirmation", done, {no_reply()}, {slot, "PUT /storage/0", done}, "stopped offline"},
  };
  for (const auto& c : cases) {
    // A clip recorded as sent by one case would leave nothing to do in the next, so the file is
    // reset before each run.
    testing::write_file(data / "cloud.json", R"({"enabled":true,"since":1000,"sent":{}})");
    fake.clear_requests();
    seen = host.events().size();
    script(c.key, c.replies);
    // This case needs a second key: the request that switches the mode back on must be refused
    // too, or the default 200 would let the clip through.
    if (c.name == "cloud_off, and switching back on refused")
      script(std::string("PUT ") + kSwitch, {reply(500, R"({"code":"x"})")});
    run();
    EXPECT_EQ(targets(), c.targets) << c.name;
    EXPECT_EQ(events(), (std::vector<std::string>{"sending job1:0", c.ending, "idle"})) << c.name;
  }
  // After project_not_found the request goes without the site project.
  fake.clear_requests();
  testing::write_file(data / "cloud.json", R"({"enabled":true,"since":1000,"sent":{}})");
  script(slot, {reply(404, R"({"error":{"code":"project_not_found"}})")});
  run();
  const auto requests = fake.requests();
  // job.json still names the site project, so the first request carries it and the repeated one
  // drops it.
  EXPECT_EQ(json::parse(requests[0].body)["projectId"], "site-9");
  EXPECT_FALSE(json::parse(requests[1].body).contains("projectId"));
}

TEST_F(CloudSender, PlanRequiredSwitchesTheModeOffBeforeStopping) {
  add_clip(0, "x");
  add_clip(1, "y");
  // The body holds no code, so the 403 status alone has to lead to plan_required.
  script(std::string("POST ") + kSlots, {reply(403, "{}")});
  host.data_dir = data;
  run();
  EXPECT_EQ(events(), (std::vector<std::string>{"sending job1:0", "stopped plan_required", "idle"}));
  // The mode was already off on disk when "stopped" went out, so a host that reads cloud.json on
  // that event finds the new value. The second clip was never requested.
  EXPECT_EQ(host.on_at_stop, std::vector<bool>{false});
  EXPECT_EQ(cloud_file()["enabled"], false);
  EXPECT_EQ(host.events().back().second["state"]["enabled"], false);
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(CloudSender, SwitchedOffMidPassEndsAfterTheClipInHand) {
  add_clip(0, "x");
  add_clip(1, "y");
  // The mode is switched off while the upload is under way. The clip in hand is still confirmed
  // and recorded, and the second one isn't started.
  script("PUT /storage/0", {[this](const RecordedRequest&) {
           (void)set_cloud_enabled(data, false);
           return ScriptedReply{200, ""};
         }});
  run();
  EXPECT_EQ(events(), (std::vector<std::string>{"sending job1:0", "sent job1:0", "idle"}));
  EXPECT_TRUE(cloud_file()["sent"].contains("job1:0"));
}

TEST_F(CloudSender, ASecondStartGivesOneMorePassAndOneIdle) {
  add_clip(0, "x");
  script("PUT /storage/0", {[this](const RecordedRequest&) {
           // A clip finishes meanwhile and a second start arrives while the first sender is busy.
           add_clip(1, "y");
           // This call must return without sending, as the first sender is still waiting for this
           // very answer. It leaves a request for another pass, in which job1:1 is found. Were it
           // to run a pass of its own, job1:0 would be sent twice and a second "idle" would
           // appear.
           run_cloud_sender(data, host, waits);
           return ScriptedReply{200, ""};
         }});
  run();
  EXPECT_EQ(events(), (std::vector<std::string>{"sending job1:0", "sent job1:0", "sending job1:1",
                                                "sent job1:1", "idle"}));
  // The flag has to be down at the end, or later starts would take a sender to be busy.
  EXPECT_FALSE(cloud_sender_running.load());
}

TEST_F(CloudSender, EndsWithTheThreadsThatOwnIt) {
  add_clip(0, "x");
  add_clip(1, "y");
  // Guards the two flags below, shared by the test and the fake service's answer.
  std::mutex gate;
  std::condition_variable changed;
  bool asked = false, owner_gone = false;
  // The first slot is answered once the owner has gone, or after a second: the sender is mid-pass then.
  script(std::string("POST ") + kSlots, {[&](const RecordedRequest&) {
           std::unique_lock lock(gate);
           asked = true;
           changed.notify_all();
           // The time limit prevents a deadlock. When the pool waits for its sender as it should,
           // owner_gone can't be set until the pool is destroyed, and the sender can't finish
           // until this answer is given. In the passing case the wait therefore runs its full
           // second.
           changed.wait_for(lock, std::chrono::seconds(1), [&] { return owner_gone; });
           return ScriptedReply{
               200, json{{"data", {{"clipId", "c0"}, {"uploadUrl", fake.base_url() + "/storage/0"}}}}.dump()};
         }});
  {
    // The pool is declared before the lock, so at the end of the block the lock is released first.
    // The other way round, the pool would wait for a sender whose answer needs `gate`, still held
    // here.
    BlockingPool threads;
    spawn_cloud_sender(threads, data, host);
    std::unique_lock lock(gate);
    // Leaving the block before the slot request arrives might end the sender before it has a clip
    // in hand.
    changed.wait(lock, [&] { return asked; });
  }
  // Read before owner_gone is set: a sender that outlived its pool would still be waiting for its
  // answer at this point, and the flag would be up.
  const bool running_after_owner = cloud_sender_running.load();
  {
    std::lock_guard lock(gate);
    owner_gone = true;
    changed.notify_all();
  }
  ASSERT_TRUE(host.pump_until([&] { return !events().empty() && events().back() == "idle"; }));
  EXPECT_FALSE(running_after_owner);
  // The clip in hand was finished; the next one was left for a later sender.
  EXPECT_EQ(events(), (std::vector<std::string>{"sending job1:0", "sent job1:0", "idle"}));
}

TEST_F(CloudSender, MissingClipFailsAndModeOffEndsAtOnce) {
  const fs::path file = add_clip(0, "x");
  // 900 - 10 = 890 s is over the 600 s limit. The file exists, but a clip that can't be located
  // for any reason is reported as clip_missing, before any request. add_clip has already written
  // the library, so it is written again with the new end.
  clips[0]["endSec"] = 900;  // too long to send
  testing::write_file(data / "library.json",
                      json{{"projects", json::array({{{"id", "job1"}, {"clips", clips}}})}}.dump());
  run();
  EXPECT_EQ(events(), (std::vector<std::string>{"sending job1:0", "failed job1:0 clip_missing", "idle"}));
  EXPECT_TRUE(fake.requests().empty());
  seen = host.events().size();
  // With the mode off, the sender still says "idle" but gives no "stopped", so a host waiting for
  // the end gets it either way.
  testing::write_file(data / "cloud.json", R"({"enabled":false,"since":0})");
  run();
  EXPECT_EQ(events(), std::vector<std::string>{"idle"});
}

TEST(CloudText, MultilineCleaning) {
  // NUL, DEL, U+0085 and the tab are removed, and the newline stays. The NUL is added as a
  // separate char because a string built from a literal would end there.
  EXPECT_EQ(clean_multiline_text(std::string("a") + '\0' + "b\nc\x7f\u0085d\te", 100), "ab\ncde");
  // The limit counts what is left after cleaning: the two control characters don't use up any of
  // the 3.
  EXPECT_EQ(clean_multiline_text("\u0001\u0002abcdef", 3), "abc");
  // Outer spaces are kept, so trimming a title is a separate step.
  EXPECT_EQ(clean_multiline_text("  é  ", 10), "  é  ");
}

TEST(CloudText, RequestDurationAndTitle) {
  CloudClipFields fields;
  fields.project_id = "p";
  fields.clip_index = 3;
  // 0.02 would round to 0.0 at one decimal, so the duration is raised to the minimum of 0.1. The
  // fields left unset show the fallbacks: a default job title, a clip title made from it and the
  // index, an empty caption and an empty list.
  fields.duration_sec = 0.02;
  json body = cloud_clip_request(fields);
  EXPECT_EQ(body["durationSec"], 0.1);
  EXPECT_EQ(body["jobTitle"], "Trovalex");
  EXPECT_EQ(body["title"], "Trovalex #3");
  EXPECT_EQ(body["caption"], "");
  EXPECT_EQ(body["hashtags"], json::array());
  fields.duration_sec = 12.25;
  // 12.25 is exactly halfway and rounds up to 12.3, where rounding to even would give 12.2.
  EXPECT_EQ(cloud_clip_request(fields)["durationSec"], 12.3);
  fields.hashtags = json::array();
  for (int i = 0; i < 40; ++i)
    fields.hashtags.push_back("t" + std::to_string(i));
  // 40 hashtags are cut to 30.
  EXPECT_EQ(cloud_clip_request(fields)["hashtags"].size(), 30u);
}

}  // namespace
}  // namespace trovalex
