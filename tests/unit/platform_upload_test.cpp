/*
 * Runs the clip upload code against a scripted local platform and checks both sides of the
 * exchange: the result returned to the caller, and the requests, waits and progress events it
 * caused. The first tests feed the pure range and chunk arithmetic directly. The others write a
 * random clip, install queued replies or a handler on the fake service, run an upload, then
 * compare the bytes the platform put together with the clip's. The fixture's request log, recorded
 * sleeps and host events pile up across uploads within a test, so a test that runs several clears
 * the log and sleeps between them, or counts on from the earlier totals.
 */
#include "publish/platform_upload.hpp"

#include <atomic>
#include <fstream>
#include <future>
#include <random>

#include <gtest/gtest.h>

#include "core/service_config.hpp"
#include "session/device_identity.hpp"
#include "support/service_fixtures.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::FakeClock;
using testing::FakeHost;
using testing::FakeService;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::SignedIn;
using testing::UploadAssembler;

// Code and body fill the reply's first two fields and the headers are set apart; the reply's other
// fields (delay, cut, endless body) keep their defaults until a test changes its copy.
ScriptedReply status(int code, std::string body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedReply reply{code, std::move(body)};
  reply.headers = std::move(headers);
  return reply;
}

// The end in a Range is the last byte held, not a length: "bytes=0-999" means 1000 bytes are held
// and the next piece starts at 1000.
ScriptedReply range_308(const std::string& range) {
  return status(308, "", {{"Range", range}});
}

// Flattens a result into one string, so that a table can hold successes and error messages in the
// same column, and a mismatch prints the actual error.
std::string failure(const Result<std::string>& r) {
  return r ? "ok " + *r : r.message();
}
std::string failure(const Result<void>& r) {
  return r ? "ok" : r.message();
}
// A success without an identifier reads "ok -", which keeps it apart from "ok v1" and from the
// plain "ok" of a void result.
std::string failure(const Result<std::optional<std::string>>& r) {
  return r ? "ok " + r->value_or("-") : r.message();
}

// Signed in, so that an upload carrying the service's headers would show.
class Upload : public SignedIn {
 protected:
  // A clip of `size` random bytes.
  LocatedClip make_clip(std::uint64_t size, const std::string& name = "clip.mp4") {
    std::string bytes(size, '\0');
    // The seed depends on size and name, so a repeated run gets the same bytes, while two clips of
    // equal size but different names differ. The test that renames one clip over another relies on
    // that.
    std::mt19937_64 random(size + std::hash<std::string>{}(name));
    for (auto& b : bytes)
      b = static_cast<char>(random());
    const auto path = dir.write("data/" + name, bytes);
    // Kept under the path as a string, so a test can still compare with the written bytes after
    // the file on disk has been replaced.
    contents[path.string()] = bytes;
    return {path, size, 12.5};
  }
  std::string url(const std::string& path = "/up?id=1") const { return fake.base_url() + path; }
  // Returns every progress ratio since the fixture was built, in order of emission, and checks on
  // the way that each event has the expected name and post. The events are not cleared between
  // uploads, so a second upload's ratios come after the first's.
  std::vector<double> ratios() {
    std::vector<double> out;
    for (const auto& [name, payload] : host.events()) {
      EXPECT_EQ(name, "publish:progress");
      out.push_back(payload["ratio"].get<double>());
      EXPECT_EQ(payload["postId"], "p1");
    }
    return out;
  }
  // One entry for each request in the log, in order, probes included; call it before clearing the
  // log.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests())
      out.push_back(r.header("Content-Range"));
    return out;
  }
  // No upload request carries the service's headers.
  void expect_no_service_headers() const {
    // Looks only at requests still in the log, so it has to run before clear_requests() for the
    // uploads just made to be covered.
    for (const auto& r : fake.requests()) {
      EXPECT_EQ(r.method, "PUT");
      for (const char* name : {"authorization", "x-device-id", "x-app-version", "x-request-id", "cookie"})
        EXPECT_FALSE(r.has_header(name)) << name << " on " << r.target;
    }
  }

  FakeHost host;
  FakeClock clock;
  // The post identifier here is the one ratios() expects. The platform named here stays "youtube"
  // even when a test uploads elsewhere: the protocol is chosen from the post's JSON, not from this
  // record.
  PublishProgress record{"proj", 2, "p1", "youtube", "acc", "uploading"};
  std::map<std::string, std::string> contents;
};

TEST(UploadRules, RangeEnd) {
  const struct {
    std::optional<std::string> value;
    // The first byte the platform does not hold yet, one past the end in the header. An end that
    // cannot be read gives 0, which restarts from the beginning. 18446744073709551616 is 2^64 and
    // does not fit, so it gives 0 too, while 2^64 - 2 still has room for the added one.
    std::uint64_t next;
  } cases[] = {
      {std::nullopt, 0},
      {"bytes=0-8388607", 8388608},
      {"bytes=0-0", 1},
      {"bytes=0-", 0},
      {"bytes=0- 41 ", 42},
      {" 41\t", 42},
      {"bytes=0-+5", 6},
      {"bytes=0-+", 0},
      {"bytes=0--5", 6},  // the text after the last "-"
      {"bytes=0-5 6", 0},
      {"bytes=0-5x", 0},
      {"bytes=0-18446744073709551616", 0},
      {"bytes=0-18446744073709551614", 18446744073709551615u},
      {"", 0},
  };
  // The "(none)" label keeps an absent header apart from an empty one in a failure message.
  for (const auto& c : cases)
    EXPECT_EQ(parse_range_end(c.value), c.next) << c.value.value_or("(none)");
}

TEST(UploadRules, ChunkPlans) {
  // 64 MiB is the largest size sent as a single chunk when the target gives no plan; the next
  // lines test both sides of that limit.
  const std::uint64_t mib64 = 67'108'864;
  EXPECT_EQ(tiktok_chunk_plan(json::object(), mib64), (ChunkPlan{mib64, 1}));
  // One byte over the limit switches to chunks of 10,485,760 bytes. 67,108,865 / 10,485,760 is
  // about 6.4, and the count is rounded down to 6, so the last chunk absorbs the remainder rather
  // than a seventh, short one being added.
  const ChunkPlan big = tiktok_chunk_plan(json::object(), mib64 + 1);
  ASSERT_EQ(big, (ChunkPlan{10'485'760, 6}));
  for (std::uint64_t i = 0; i < 5; ++i) {
    const auto [start, end] = chunk_bounds(big, i, mib64 + 1);
    EXPECT_EQ(start, i * 10'485'760);
    EXPECT_EQ(end - start, 10'485'760u);
  }
  // Five chunks cover 52,428,800 bytes, which leaves 67,108,865 - 52,428,800 = 14,680,065 for the
  // sixth, more than the nominal chunk size.
  const auto [last_start, last_end] = chunk_bounds(big, 5, mib64 + 1);
  EXPECT_EQ(last_end - last_start, 14'680'065u);
  EXPECT_EQ(last_end, mib64 + 1);

  // A plan given by the target is taken as it is, and its last chunk again runs to the end of the
  // file: chunk 2 starts at 10,000,000 and carries 6,000,000 bytes instead of 5,000,000.
  const ChunkPlan given = tiktok_chunk_plan(json{{"chunkSize", 5'000'000}, {"chunkCount", 3}}, 16'000'000);
  ASSERT_EQ(given, (ChunkPlan{5'000'000, 3}));
  EXPECT_EQ(chunk_bounds(given, 2, 16'000'000),
            (std::pair<std::uint64_t, std::uint64_t>{10'000'000, 16'000'000}));

  // An incomplete or malformed plan is ignored as a whole, not repaired field by field. The size
  // must be a JSON integer: even 5000000.0 is turned down, as are a fraction, a negative number
  // and a string. What remains is the default plan, one chunk for this size.
  const ChunkPlan fallback{16'000'000, 1};
  for (const json& target :
       {json{{"chunkSize", 5'000'000}}, json{{"chunkSize", 5'000'000}, {"chunkCount", 0}},
        json{{"chunkSize", 5'000'000.5}, {"chunkCount", 3}},
        json{{"chunkSize", 5'000'000.0}, {"chunkCount", 3}}, json{{"chunkSize", -5}, {"chunkCount", 3}},
        json{{"chunkSize", "5"}, {"chunkCount", 3}}})
    EXPECT_EQ(tiktok_chunk_plan(target, 16'000'000), fallback) << target.dump();

  // A plan fits when its last chunk has at least one byte. Five chunks of 10 put the start of the
  // last at 40, so 41 bytes are enough and 40 would leave it empty.
  EXPECT_TRUE(chunk_plan_fits({10, 5}, 41));
  EXPECT_FALSE(chunk_plan_fits({10, 5}, 40));
  // 2^62 times 8 is 2^65, which wraps to 0 in 64 bits and would then seem to fit in 100 bytes.
  EXPECT_FALSE(chunk_plan_fits({1ull << 62, 8}, 100));  // no overflow
  EXPECT_FALSE(chunk_plan_fits({0, 0}, 0));
}

TEST_F(Upload, TargetChecksComeBeforeAnyReadOrRequest) {
  // The clip does not exist, so any attempt to open it gives the read error. Only the last case,
  // whose target passes every check, gets that far; the others must be refused earlier. Its size
  // of 10 also makes three chunks of 5 impossible, since the third would start at byte 10, the end
  // of the file.
  const LocatedClip absent{dir / "data" / "absent.mp4", 10, 1};
  const struct {
    json post;
    std::string expected;
  } cases[] = {
      {json{{"platform", "youtube"}}, "adresse d'envoi absente"},
      {json{{"platform", "youtube"}, {"upload", nullptr}}, "adresse d'envoi absente"},
      {json{{"platform", "youtube"}, {"upload", {{"url", 5}}}}, "adresse d'envoi absente"},
      {json{{"platform", "youtube"}, {"upload", "https://x"}}, "adresse d'envoi absente"},
      {json{{"platform", "youtube"}, {"upload", {{"url", "http://127.0.0.1/up"}}}},
       "adresse d'envoi refusée"},
      {json{{"platform", "youtube"}, {"upload", {{"url", "HTTPS://127.0.0.1/up"}}}},
       "adresse d'envoi refusée"},
      {json{{"platform", "youtube"}, {"upload", {{"url", "https:/"}}}}, "adresse d'envoi refusée"},
      {json{{"platform", "vimeo"}, {"upload", {{"url", url()}}}}, "type d'envoi inconnu"},
      {json{{"platform", 1}, {"upload", {{"url", url()}}}}, "type d'envoi inconnu"},
      {json{{"platform", "tiktok"}, {"upload", {{"url", url()}, {"chunkSize", 5}, {"chunkCount", 3}}}},
       "envoi à TikTok : découpage refusé"},
      {json{{"platform", "instagram"}, {"upload", {{"url", url()}}}},
       "lecture du clip impossible : No such file or directory"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure(upload_to_platform(c.post, absent, host, record, clock.as<PublishClock>())), c.expected)
        << c.post.dump();
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(host.events().empty());
}

TEST_F(Upload, EachProtocolRebuildsTheFile) {
  UploadAssembler platform;
  // The path's prefix picks the protocol the fake platform speaks, so one handler serves all the
  // uploads below; a path that is neither /yt nor /tt takes the whole file in one request.
  fake.set_handler([&](const RecordedRequest& r) {
    if (r.target.rfind("/yt", 0) == 0) return platform.resumable(r);
    if (r.target.rfind("/tt", 0) == 0) return platform.ranged(r);
    return platform.whole(r);
  });
  // Not a multiple of the 8,388,608-byte piece: two full pieces leave a last one of 3,222,784
  // bytes, so the short final piece is covered as well.
  const LocatedClip clip = make_clip(20'000'000);
  const std::string original = sha256_hex(contents[clip.path.string()]);

  EXPECT_EQ(failure(upload_to_platform({{"platform", "youtube"}, {"upload", {{"url", url("/yt?u=1")}}}}, clip,
                                       host, record, clock.as<PublishClock>())),
            "ok video-20000000");
  EXPECT_EQ(sha256_hex(platform.file("/yt?u=1")), original);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes 0-8388607/20000000", "bytes 8388608-16777215/20000000",
                                                "bytes 16777216-19999999/20000000"}));
  EXPECT_EQ(ratios(), (std::vector<double>{8388608 / 20e6, 16777216 / 20e6, 1.0}));
  for (const auto& r : fake.requests())
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  expect_no_service_headers();

  // ranges() reads the whole log, so the YouTube requests must go before the TikTok ranges are
  // compared.
  fake.clear_requests();
  // Three chunks of 6,000,000 leave 2,000,000 bytes over, which the last chunk takes: it runs from
  // 12,000,000 to 19,999,999.
  const json tiktok = {{"platform", "tiktok"},
                       {"upload", {{"url", url("/tt?u=2")}, {"chunkSize", 6'000'000}, {"chunkCount", 3}}}};
  EXPECT_EQ(failure(upload_to_platform(tiktok, clip, host, record, clock.as<PublishClock>())), "ok -");
  EXPECT_EQ(sha256_hex(platform.file("/tt?u=2")), original);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes 0-5999999/20000000", "bytes 6000000-11999999/20000000",
                                                "bytes 12000000-19999999/20000000"}));
  expect_no_service_headers();

  fake.clear_requests();
  for (const char* platform_name : {"instagram", "facebook"}) {
    // Each platform gets its own target, because the assembler stores files by target and the
    // second upload must not be mistaken for the first.
    const std::string target = std::string("/ig?p=") + platform_name;
    EXPECT_EQ(failure(upload_to_platform({{"platform", platform_name}, {"upload", {{"url", url(target)}}}},
                                         clip, host, record, clock.as<PublishClock>())),
              "ok -");
    EXPECT_EQ(sha256_hex(platform.file(target)), original);
  }
  for (const auto& r : fake.requests()) {
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    EXPECT_FALSE(r.has_header("Content-Range"));
  }
  expect_no_service_headers();
  EXPECT_TRUE(clock.sleeps.empty());
  // The first three ratios belong to the YouTube upload, checked above. After them come three for
  // the TikTok chunks and a single 1.0 for each whole-file upload.
  const auto all = ratios();
  EXPECT_EQ(std::vector<double>(all.begin() + 3, all.end()),
            (std::vector<double>{6e6 / 20e6, 12e6 / 20e6, 1.0, 1.0, 1.0}));
}

TEST_F(Upload, YoutubeFollowsThePlatformsRange) {
  const LocatedClip clip = make_clip(10'000'000);
  // The platform says it kept 4,194,304 of the 8,388,608 bytes it was sent. The next piece must
  // start there and not where the first one ended, or the platform's file would have a hole.
  fake.queue({range_308("bytes=0-4194303"), status(200, R"({"id":"v1","kind":"video"})")});
  EXPECT_EQ(failure(upload_youtube_resumable(url(), clip, host, record, clock.as<PublishClock>())), "ok v1");
  EXPECT_EQ(ranges(),
            (std::vector<std::string>{"bytes 0-8388607/10000000", "bytes 4194304-9999999/10000000"}));
  // The range header alone does not prove which bytes went out; the body must also start at the
  // platform's offset.
  EXPECT_EQ(fake.requests()[1].body, contents[clip.path.string()].substr(4194304));
  // Progress follows what the platform holds, not what was sent: the first ratio is 0.419,
  // although 0.839 of the clip had left.
  EXPECT_EQ(ratios(), (std::vector<double>{4194304 / 1e7, 1.0}));
  // A 308 that moves forward is ordinary progress, even when it keeps less than the full piece, so
  // it costs no wait.
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(Upload, YoutubeProbesAfterABusyAnswer) {
  const LocatedClip clip = make_clip(5000);
  // After a 503 the sender cannot know how much was kept, so it waits, asks with an empty request,
  // and resumes at the answer: 0-999 held means the last request starts at 1000.
  fake.queue({status(503), range_308("bytes=0-999"), status(201, R"({"id":"v2"})")});
  EXPECT_EQ(failure(upload_youtube_resumable(url(), clip, host, record, clock.as<PublishClock>())), "ok v2");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  const RecordedRequest& probe = requests[1];
  // The star stands where a byte range would be: the probe states the total size and offers no
  // bytes.
  EXPECT_EQ(probe.header("Content-Range"), "bytes */5000");
  EXPECT_FALSE(probe.has_header("Content-Type"));
  EXPECT_EQ(probe.header("Content-Length"), "0");
  EXPECT_TRUE(probe.body.empty());
  EXPECT_EQ(requests[2].header("Content-Range"), "bytes 1000-4999/5000");
  EXPECT_EQ(requests[2].body, contents[clip.path.string()].substr(1000));
  EXPECT_EQ(clock.sleeps, (std::vector<long>{2}));
  expect_no_service_headers();
}

TEST_F(Upload, YoutubeEndings) {
  const LocatedClip clip = make_clip(5000);
  ScriptedReply gone;
  gone.close_without_reply = true;
  // A success status whose body is cut short. It must count as a lost connection, not as a
  // finished upload, because the video identifier is in the body; the probe that follows then gets
  // the whole answer.
  ScriptedReply cut = status(200, R"({"id":"lost-in-transit-xxxxxxxxxxxxxxxx"})");
  cut.cut_body = true;
  const struct {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::string expected;
    // Seconds asked of the clock after each failure: 2, 4, then 8. The fourth failure ends the
    // upload with no further wait, and the probes' advances do not reset the count. A 308 that
    // does not advance counts as a failure too, but is not waited for.
    std::vector<long> sleeps;
    // Probes count as requests: four busy answers with three probes between them make 7.
    std::size_t requests;
  } cases[] = {
      {"probe refused", {status(503), status(404)}, "reprise YouTube impossible (404)", {2}, 2},
      {"probe busy", {status(500), status(503)}, "reprise YouTube impossible (503)", {2}, 2},
      {"probe unanswered", {status(503), gone}, "envoi à YouTube : connexion coupée", {2}, 2},
      {"four busy answers",
       {status(503), range_308("bytes=0-99"), status(502), range_308("bytes=0-99"), status(429),
        range_308("bytes=0-99"), status(503)},
       "envoi à YouTube : connexion coupée",
       {2, 4, 8},
       7},
      {"piece refused", {status(403)}, "envoi à YouTube : refusé (403)", {}, 1},
      {"a redirect is not followed",
       {status(302, "", {{"Location", "/elsewhere"}})},
       "envoi à YouTube : refusé (302)",
       {},
       1},
      {"308 claims every byte", {range_308("bytes=0-4999")}, "YouTube n'a pas clos l'envoi", {}, 1},
      {"probe claims every byte",
       {status(503), range_308("bytes=0-4999")},
       "YouTube n'a pas clos l'envoi",
       {2},
       2},
      {"probe success closes the upload", {status(503), status(200, R"({"id":"v3"})")}, "ok v3", {2}, 2},
      {"final answer not JSON", {status(200, "<html>")}, "réponse YouTube illisible", {}, 1},
      {"final answer without id", {status(200, R"({"id":7})")}, "YouTube n'a pas donné la vidéo", {}, 1},
      {"final answer cut", {cut, status(200, R"({"id":"v4"})")}, "ok v4", {2}, 2},
      {"308 that never advances",
       {status(308), status(308), status(308), status(308)},
       "envoi à YouTube : connexion coupée",
       {},
       4},
  };
  // The platform keeps its connections open: a request it drops is still never sent again behind the
  // upload's back (an unanswered probe is sent once).
  fake.set_keep_alive(true);
  for (const auto& c : cases) {
    fake.clear_requests();
    clock.sleeps.clear();
    // Answers a request the case did not plan for with 599, a status no case expects, so an extra
    // request shows up in the result or the count.
    fake.set_handler([](const RecordedRequest&) { return status(599); });
    fake.queue(c.replies);
    EXPECT_EQ(failure(upload_youtube_resumable(url(), clip, host, record, clock.as<PublishClock>())),
              c.expected)
        << c.name;
    EXPECT_EQ(clock.sleeps, c.sleeps) << c.name;
    const auto requests = fake.requests();
    EXPECT_EQ(requests.size(), c.requests) << c.name;
    for (const auto& r : requests) {
      EXPECT_EQ(r.target, "/up?id=1") << c.name;  // nothing went to the redirect's address
      // Either a probe or a piece with bytes: never an empty piece.
      EXPECT_TRUE(r.header("Content-Range").rfind("bytes */", 0) == 0 || !r.body.empty()) << c.name;
    }
  }
  expect_no_service_headers();
}

TEST_F(Upload, RetryRuleOfSinglePutAndChunks) {
  const LocatedClip clip = make_clip(3000);
  ScriptedReply gone;
  gone.close_without_reply = true;
  const struct {
    const char* name;
    std::string platform;
    std::vector<ScriptedReply> replies;
    std::string expected;
    // Unlike the resumable upload, a wait follows every failed attempt, the fourth included, so
    // giving up records 2, 4, 8 and 16. A refusal, such as 403, 413 or a redirect, ends at once
    // with no wait. When attempts fail in different ways, the last one decides the message.
    std::vector<long> sleeps;
  } cases[] = {
      {"busy four times",
       "instagram",
       {status(500), status(500), status(500), status(500)},
       "envoi du clip : la plateforme a répondu 500",
       {2, 4, 8, 16}},
      {"refused at once", "facebook", {status(403)}, "envoi du clip : refusé par la plateforme (403)", {}},
      {"redirect refused",
       "instagram",
       {status(301, "", {{"Location", "/elsewhere"}})},
       "envoi du clip : refusé par la plateforme (301)",
       {}},
      {"429 is retried", "instagram", {status(429), status(200)}, "ok -", {2}},
      {"last failure wins",
       "tiktok",
       {status(503), status(500), gone, gone},
       "envoi à TikTok : connexion coupée",
       {2, 4, 8, 16}},
      {"chunk refused", "tiktok", {status(413)}, "envoi à TikTok : refusé par la plateforme (413)", {}},
      {"3 attempts then success", "tiktok", {gone, status(502), status(504), status(204)}, "ok -", {2, 4, 8}},
  };
  fake.set_keep_alive(true);  // each attempt, and only those, reaches the platform
  for (const auto& c : cases) {
    fake.clear_requests();
    clock.sleeps.clear();
    fake.queue(c.replies);
    // No chunk plan is given, and 3000 bytes are well under the single-chunk limit, so TikTok also
    // sends the whole clip in one request. That is why one check of the bodies serves every
    // platform here.
    const json post = {{"platform", c.platform}, {"upload", {{"url", url()}}}};
    EXPECT_EQ(failure(upload_to_platform(post, clip, host, record, clock.as<PublishClock>())), c.expected)
        << c.name;
    EXPECT_EQ(clock.sleeps, c.sleeps) << c.name;
    const auto requests = fake.requests();
    // One request for each scripted reply, and no more than four attempts.
    ASSERT_EQ(requests.size(), std::min<std::size_t>(c.replies.size(), 4)) << c.name;
    for (const auto& r : requests)  // each attempt sends the same bytes
      EXPECT_EQ(r.body, contents[clip.path.string()]) << c.name;
  }
  expect_no_service_headers();

  // No server at all.
  clock.sleeps.clear();
  // Nothing listens on this port, so the connection itself is refused. That is retried on the same
  // schedule as a connection dropped after the request was sent.
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(FakeService::closed_port()) + "/up";
  EXPECT_EQ(failure(upload_single_put(nowhere, clip, host, record, clock.as<PublishClock>())),
            "envoi du clip : connexion coupée");
  EXPECT_EQ(clock.sleeps, (std::vector<long>{2, 4, 8, 16}));
}

TEST_F(Upload, ReadsOnlyTheFileThatWasChecked) {
  LocatedClip clip = make_clip(4000);
  // One byte less than the file on disk holds. Each protocol has to notice this when it opens the
  // clip, before it sends anything.
  clip.size_bytes = 3999;  // the file changed after it was located
  for (const char* platform : {"youtube", "tiktok", "instagram"}) {
    EXPECT_EQ(failure(upload_to_platform({{"platform", platform}, {"upload", {{"url", url()}}}}, clip, host,
                                         record, clock.as<PublishClock>())),
              "lecture du clip impossible : le fichier a changé depuis sa vérification")
        << platform;
  }
  std::filesystem::create_directories(dir / "data" / "folder.mp4");
  // 4096 is a size many Linux file systems report for a small directory, so a size comparison
  // alone could accept this path; it must also be turned down for not being a regular file.
  const LocatedClip folder{dir / "data" / "folder.mp4", 4096, 1};
  EXPECT_EQ(failure(upload_single_put(url(), folder, host, record, clock.as<PublishClock>())),
            "lecture du clip impossible : le fichier a changé depuis sa vérification");
  EXPECT_TRUE(fake.requests().empty());

  // A descriptor opened once keeps the checked file even when another takes its name.
  const LocatedClip kept = make_clip(2000, "kept.mp4");
  // Opened before the rename below. The checks apply to this descriptor, and later reads go
  // through it, not through the path.
  auto file = ClipFile::open(kept);
  ASSERT_TRUE(file);
  // The replacement has the same size, so its size would not give it away; only its bytes differ.
  // On POSIX systems the rename moves the name to the new file, while the open descriptor stays on
  // the old one.
  std::filesystem::rename(make_clip(2000, "other.mp4").path, kept.path);
  const auto bytes = read_clip_range(*file, 1000, 1000);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, contents[(dir / "data" / "kept.mp4").string()].substr(1000));
  // 1500 + 501 is one past the 2000 bytes. A range that runs over the end is an error, not a
  // shorter result, since a short body would not match the range announced for it.
  EXPECT_EQ(read_clip_range(*file, 1500, 501).message(),
            "lecture du clip impossible : fin du fichier atteinte");
}

// Platforms that would keep an upload going for ever. The fake gives in after 200 requests, so that an upload
// that does not stop by itself still ends (with a success the table does not expect). Each request's time-out
// is scaled down to 1.5 s; the waits between attempts are the retry rule's, on the fake clock.
TEST_F(Upload, HostileServersEndByTheRetryRules) {
  const LocatedClip clip = make_clip(1'000'000);
  const std::uint64_t size = 1'000'000;
  // Takes the first byte not held and writes the one before it, as the header wants; `next` must
  // be at least 1, because 0 - 1 would wrap.
  const auto bytes_ending_at = [](std::uint64_t next) {
    return range_308("bytes=0-" + std::to_string(next - 1));
  };
  using Script = std::function<ScriptedReply(int)>;  // the answer to the n-th request, from 0
  ScriptedReply endless = status(200);
  endless.endless_body = true;
  ScriptedReply flood = status(200);
  flood.flood = 64 << 20;
  ScriptedReply silent = status(200);
  // Longer than any time-out used here, so the request always ends on the sender's side.
  silent.delay = std::chrono::hours(1);
  const struct {
    const char* name;
    std::string platform;
    Script script;
    std::string expected;
    // An upper bound, not an exact count: what matters is that the upload gives up by itself, far
    // below the 200 requests after which the fake gives in.
    int max_requests;
    std::vector<long> sleeps;
    bool unending = false;  // an answer that never ends, which only the request's time-out stops
  } cases[] = {
      {"Range back and forth",
       "youtube",
       [&](int n) { return bytes_ending_at(n % 2 == 0 ? 600'000 : 100'000); },
       "envoi à YouTube : connexion coupée",
       5,
       {}},
      {"Range creeping a byte at a time",
       "youtube",
       [&](int n) { return bytes_ending_at(static_cast<std::uint64_t>(n) + 1); },
       "envoi à YouTube : connexion coupée",
       4,
       {}},
      {"308 for ever at the same byte",
       "youtube",
       [&](int) { return bytes_ending_at(100); },
       "envoi à YouTube : connexion coupée",
       4,
       {}},
      // Each fourth answer moves on by a quarter MiB, the others go back to the start: the failures never
      // reach four, the bytes sent reach five times the file.
      {"Range forward and back to the start",
       "youtube",
       [&](int n) {
         // Answer 0 says 262,144 and the next three say nothing is held, so the first five
         // requests send 1,000,000 + 737,856 + 3 x 1,000,000 = 4,737,856 bytes. Answer 4 then says
         // 524,288, and the remaining 475,712 would make 5,213,568, over five times the clip, so
         // no sixth request goes out.
         return n % 4 == 0 ? bytes_ending_at(static_cast<std::uint64_t>(n / 4 + 1) * 262'144) : status(308);
       },
       "envoi à YouTube : connexion coupée",
       5,
       {}},
      // An answer that never ends is no answer: the probe after it meets the same.
      {"final answer whose body never ends",
       "youtube",
       [&](int) { return endless; },
       "envoi à YouTube : connexion coupée",
       2,
       {2},
       true},
      {"final answer flooding",
       "youtube",
       [&](int) { return flood; },
       "envoi à YouTube : connexion coupée",
       2,
       {2}},
      {"single PUT answered with a body that never ends",
       "instagram",
       [&](int) { return endless; },
       "envoi du clip : connexion coupée",
       4,
       {2, 4, 8, 16},
       true},
      {"single PUT never answered",
       "facebook",
       [&](int) { return silent; },
       "envoi du clip : connexion coupée",
       4,
       {2, 4, 8, 16},
       true},
      {"chunk answered with a body that never ends",
       "tiktok",
       [&](int) { return endless; },
       "envoi à TikTok : connexion coupée",
       4,
       {2, 4, 8, 16},
       true},
  };
  for (const auto& c : cases) {
    // The time-out is short only where it is what ends a request; elsewhere each answer comes whole, and a
    // minute leaves room for a megabyte sent on a loaded machine.
    UploadLimits limits;
    limits.piece = limits.probe = limits.whole_file =
        c.unending ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(60'000);
    fake.clear_requests();
    clock.sleeps.clear();
    // Atomic because the handler runs on the fake's side while this thread is blocked in the
    // upload. It starts again at 0 for each case, since the scripts are written in terms of the
    // request's number.
    std::atomic<int> seen{0};
    fake.set_handler([&](const RecordedRequest&) {
      const int n = seen++;
      return n >= 200 ? status(200, R"({"id":"runaway"})") : c.script(n);
    });
    const json post = {{"platform", c.platform}, {"upload", {{"url", url()}}}};
    EXPECT_EQ(failure(upload_to_platform(post, clip, host, record, clock.as<PublishClock>(), limits)),
              c.expected)
        << c.name;
    const auto requests = fake.requests();
    EXPECT_LE(requests.size(), static_cast<std::size_t>(c.max_requests)) << c.name;
    // Adds up the bodies of all requests, resent bytes included, so it measures what a hostile
    // platform can make the sender spend, not how far the upload got.
    std::uint64_t sent = 0;
    for (const auto& r : requests)
      sent += r.body.size();
    EXPECT_LE(sent, 5 * size) << c.name;
    EXPECT_EQ(clock.sleeps, c.sleeps) << c.name;
  }
}

// A platform that reads part of a piece and then closes the connection without an answer, on a connection
// it offered to keep: the upload waits, asks what the platform holds and goes on from there, once.
TEST_F(Upload, APieceCutMidwayIsResumedThroughTheProbe) {
  fake.set_keep_alive(true);
  // The handler below finds the dropped piece again by the size of its recorded body, so the
  // bodies must be kept.
  fake.set_record_bodies(true);
  UploadAssembler platform;
  constexpr std::size_t kRead = 1 << 20;
  std::atomic<int> seen{0};
  fake.set_handler([&](const RecordedRequest& r) {
    const int n = seen++;
    // Set while the first piece is being answered, so that it applies to the second.
    if (n == 0) fake.cut_next_body(kRead);  // the second piece is read for 1 MiB, then dropped
    if (r.header("Content-Range").rfind("bytes */", 0) == 0) {
      // Hands the assembler the 1 MiB it missed before the probe is answered. Only the dropped
      // piece has that length: full pieces have 8,388,608 bytes, the last one 2,174,208 and the
      // probe none. The platform then holds 8,388,608 + 1,048,576 = 9,437,184 bytes, the offset
      // where the upload resumes.
      for (const auto& earlier : fake.requests())  // the platform kept what it read of the dropped piece
        if (earlier.body.size() == kRead) (void)platform.resumable(earlier);
    }
    return platform.resumable(r);
  });
  const LocatedClip clip = make_clip(20'000'000);
  EXPECT_EQ(failure(upload_youtube_resumable(url("/yt"), clip, host, record, clock.as<PublishClock>())),
            "ok video-20000000");
  EXPECT_EQ(sha256_hex(platform.file("/yt")), sha256_hex(contents[clip.path.string()]));
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes 0-8388607/20000000", "bytes 8388608-16777215/20000000",
                                                "bytes */20000000", "bytes 9437184-17825791/20000000",
                                                "bytes 17825792-19999999/20000000"}));
  EXPECT_EQ(clock.sleeps, (std::vector<long>{2}));  // one failure, counted and waited
  // The offset learned from the probe, 9,437,184, is not reported as progress; only the answers to
  // pieces are.
  EXPECT_EQ(ratios(), (std::vector<double>{8388608 / 20e6, 17825792 / 20e6, 1.0}));
}

// A link at the slowest pace the platforms' time-outs accept: each 8 MiB piece or chunk takes 257 s of the
// 300 s a request may have (about 32 KiB/s). A 56 MiB clip then takes half an hour, and still arrives.
TEST_F(Upload, AnUploadAtTheSlowestAcceptedPaceArrives) {
  constexpr std::uint64_t kPiece = 8'388'608;
  const LocatedClip clip = make_clip(7 * kPiece);
  const std::string original = sha256_hex(contents[clip.path.string()]);
  std::atomic<std::int64_t> elapsed{0};  // seconds on the upload's clock
  // Time on this clock moves only when a request is handled or the upload sleeps, so half an hour
  // passes without any real waiting.
  const PublishClock slow_clock{
      [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(elapsed.load())); },
      [&](std::chrono::seconds s) { elapsed += s.count(); }};
  UploadAssembler platform;
  // The assembler already checks the bytes, so the log need not also hold the 56 MiB clip twice.
  fake.set_record_bodies(false);
  fake.set_handler([&](const RecordedRequest& r) {
    elapsed += 257;
    return r.target.rfind("/yt", 0) == 0 ? platform.resumable(r) : platform.ranged(r);
  });
  EXPECT_EQ(failure(upload_youtube_resumable(url("/yt"), clip, host, record, slow_clock)),
            "ok video-58720256");
  EXPECT_EQ(sha256_hex(platform.file("/yt")), original);
  // Sleeps would add to the same counter, so exactly 7 x 257 = 1799 seconds also shows that no
  // wait took place.
  EXPECT_EQ(elapsed.load(), 7 * 257);
  // Called directly, the chunk upload returns a result without a value, hence "ok" and not the "ok
  // -" of upload_to_platform.
  EXPECT_EQ(failure(upload_tiktok_chunks(url("/tt"), clip, {kPiece, 7}, host, record, slow_clock)), "ok");
  EXPECT_EQ(sha256_hex(platform.file("/tt")), original);
  EXPECT_EQ(fake.requests().size(), 14u);
}

// The platforms bound each request by its whole time-out alone. Two of them that take their time well inside
// it: one reads the clip at a steady 96 KiB/s (what the sender handed over waits in the kernel's buffers, so
// the sender sees nothing move for 10 s), one reads it at once and answers 10 s later. Each upload arrives
// whole with one request, its piece sent once. Speed floors are judged over 1 s here: a floor on these
// requests would end them after about 7 s, and send them again.
TEST_F(Upload, ASlowReaderOrALateAnswerIsWaitedFor) {
  const testing::SpeedFloorWindow window(std::chrono::seconds(1));
  // At 98,304 bytes per second the 1 MiB clip takes about 10.7 s to read, well past the one-second
  // window set above.
  constexpr std::size_t kPace = 96 * 1024;
  const LocatedClip clip = make_clip(1 << 20);
  const std::string original = sha256_hex(contents[clip.path.string()]);
  UploadAssembler platform;
  // Targets without "slow" get 0, which leaves them unpaced.
  fake.set_body_pace(
      [](const RecordedRequest& r) { return r.target.find("slow") != std::string::npos ? kPace : 0; });
  fake.set_handler([&](const RecordedRequest& r) {
    ScriptedReply reply = r.target.rfind("/yt", 0) == 0   ? platform.resumable(r)
                          : r.target.rfind("/tt", 0) == 0 ? platform.ranged(r)
                                                          : platform.whole(r);
    if (r.target.find("late") != std::string::npos) reply.delay = std::chrono::seconds(10);
    return reply;
  });
  const struct {
    std::string platform;
    std::string target;
    std::string expected;
  } cases[] = {
      {"youtube", "/yt-slow", "ok video-1048576"},
      {"youtube", "/yt-late", "ok video-1048576"},
      {"tiktok", "/tt-slow", "ok -"},
      {"tiktok", "/tt-late", "ok -"},
      {"instagram", "/ig-slow", "ok -"},
      {"facebook", "/fb-late", "ok -"},
  };
  // All at once, so that the waits overlap.
  std::vector<FakeClock> clocks(std::size(cases));
  // Declared after the clocks and so destroyed before them. The destructor of a future from
  // std::async waits for its task, so no upload can outlive the objects it refers to, even if the
  // test leaves early.
  std::vector<std::future<std::string>> uploads;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The launch policy forces a thread for each upload; without it a task could be put off until
    // get(), and the waits would follow one another. `i` is copied because the loop goes on
    // changing it, and each upload has its own clock, so its sleeps can be told apart.
    uploads.push_back(std::async(std::launch::async, [&, i] {
      const json post = {{"platform", cases[i].platform}, {"upload", {{"url", url(cases[i].target)}}}};
      return failure(upload_to_platform(post, clip, host, record, clocks[i].as<PublishClock>()));
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(uploads[i].get(), c.expected) << c.target;
    EXPECT_EQ(sha256_hex(platform.file(c.target)), original) << c.target;
    EXPECT_TRUE(clocks[i].sleeps.empty()) << c.target;
    std::size_t sent = 0;
    // The six uploads share one log in no fixed order, so requests are counted by target, which is
    // different for each case.
    for (const auto& r : fake.requests())
      if (r.target == c.target) ++sent;
    EXPECT_EQ(sent, 1u) << c.target;
  }
}

TEST_F(Upload, EachRequestOfAnUploadHasAConnectionOfItsOwn) {
  fake.set_keep_alive(true);
  UploadAssembler platform;
  fake.set_handler([&](const RecordedRequest& r) {
    return r.target.rfind("/yt", 0) == 0 ? platform.resumable(r) : platform.ranged(r);
  });
  const LocatedClip clip = make_clip(20'000'000);
  const std::string original = sha256_hex(contents[clip.path.string()]);
  EXPECT_EQ(failure(upload_youtube_resumable(url("/yt"), clip, host, record, clock.as<PublishClock>())),
            "ok video-20000000");
  EXPECT_EQ(sha256_hex(platform.file("/yt")), original);
  EXPECT_EQ(fake.requests().size(), 3u);
  // The platform offers to keep its connections open, yet three requests use three connections:
  // none is reused.
  EXPECT_EQ(fake.connections(), 3);

  EXPECT_EQ(
      failure(upload_tiktok_chunks(url("/tt"), clip, {6'000'000, 3}, host, record, clock.as<PublishClock>())),
      "ok");
  EXPECT_EQ(sha256_hex(platform.file("/tt")), original);
  EXPECT_EQ(fake.requests().size(), 6u);
  // Both counts carry on from the first upload: three pieces and three chunks make six requests on
  // six connections.
  EXPECT_EQ(fake.connections(), 6);
}

}  // namespace
}  // namespace trovalex
