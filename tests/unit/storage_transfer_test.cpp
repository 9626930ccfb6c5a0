#include "workspace/storage_transfer.hpp"

#include <future>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/service_config.hpp"
#include "support/fake_service.hpp"
#include "support/service_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "workspace/video_save.hpp"

namespace trovalex {
namespace {

using testing::FakeService;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TempDir;

class Storage : public ::testing::Test {
 protected:
  void SetUp() override { set_service_config(ServiceConfig{fake.base_url(), fake.ca_file()}); }
  void TearDown() override { set_service_config(service_config_from_build()); }

  TempDir dir;
  FakeService fake{dir / "certs"};
};

const TransferLimits kLimits = storage_put_limits(std::chrono::seconds(600));

struct Fd {
  explicit Fd(const std::filesystem::path& path, int flags)
      : fd(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

TEST_F(Storage, PutStreamsTheFileAndStopsAtAFailedRead) {
  std::string bytes(3'000'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto path = dir.write("clip.mp4", bytes);
  const Fd file(path, O_RDONLY);
  ASSERT_GE(file.fd, 0);
  ASSERT_EQ(::lseek(file.fd, 1000, SEEK_SET), 1000);  // the descriptor's position is not where a PUT starts

  for (int round = 0; round < 2; ++round) {  // each PUT sends the file from its start again
    const TransferOutcome sent =
        storage_put_file(fake.base_url() + "/s", "video/mp4", file.fd, bytes.size(), kLimits);
    EXPECT_TRUE(sent.answered());
    EXPECT_EQ(sent.status, 200);
    EXPECT_FALSE(sent.read_failed);
  }
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.body, bytes);
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  }

  // A file shorter than announced (cut after it was checked): the PUT stops, as a read failure.
  fake.clear_requests();
  const TransferOutcome cut =
      storage_put_file(fake.base_url() + "/s", "video/mp4", file.fd, bytes.size() + 10, kLimits);
  EXPECT_TRUE(cut.read_failed);
  EXPECT_FALSE(cut.answered());
  EXPECT_TRUE(fake.requests().empty());
}

// Peers that never finish a transfer: each call ends by its deadline (1.5 s here), or once the answer is past
// its cap, as a failed transfer.
TEST_F(Storage, HostileServersEndWithinTheDeadline) {
  ScriptedReply endless{200, ""};
  endless.endless_body = true;
  ScriptedReply silent{200, ""};
  silent.delay = std::chrono::hours(1);
  const std::string bytes(100'000, 'x');
  const auto path = dir.write("clip.mp4", bytes);
  const Fd file(path, O_RDONLY);
  const Fd target(dir / "saved.part", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GE(file.fd, 0);
  ASSERT_GE(target.fd, 0);
  // No floor, as the storage transfers have none: the deadline is the one bound that can end these calls.
  const TransferLimits timeouts(1 << 20, std::chrono::milliseconds(1500), kNoSpeedFloor);
  ScriptedReply flood{200, ""};
  flood.flood = 8 << 20;

  // What ended each call, in libcurl's words: its timer at the deadline (a call it did not bound would run
  // on until the test's own time-out), or the cap.
  const std::string deadline = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
  const std::string cap = curl_easy_strerror(CURLE_WRITE_ERROR);
  const struct {
    const char* name;
    ScriptedReply reply;
    std::function<TransferOutcome()> call;
    std::string ended_by;
  } cases[] = {
      {"PUT from memory, body that never ends", endless,
       [&] { return storage_put(fake.base_url() + "/s", "image/png", bytes, timeouts); }, deadline},
      {"PUT from the file, body that never ends", endless,
       [&] { return storage_put_file(fake.base_url() + "/s", "video/mp4", file.fd, bytes.size(), timeouts); },
       deadline},
      {"PUT from the file, never answered", silent,
       [&] { return storage_put_file(fake.base_url() + "/s", "video/mp4", file.fd, bytes.size(), timeouts); },
       deadline},
      {"download, body that never ends", endless,
       [&] { return storage_download(fake.base_url() + "/v.mp4", target.fd, timeouts); }, deadline},
      // A deadline the flood cannot reach: only the cap may end this one.
      {"download past the cap", flood,
       [&] {
         return storage_download(fake.base_url() + "/v.mp4", target.fd,
                                 TransferLimits(1 << 20, std::chrono::seconds(600), kNoSpeedFloor));
       },
       cap},
      {"download, never answered", silent,
       [&] { return storage_download(fake.base_url() + "/v.mp4", target.fd, timeouts); }, deadline},
  };
  for (const auto& c : cases) {
    fake.set_handler([&](const RecordedRequest&) { return c.reply; });
    const TransferOutcome outcome = c.call();
    EXPECT_FALSE(outcome.answered()) << c.name;
    EXPECT_FALSE(outcome.read_failed) << c.name;
    EXPECT_EQ(outcome.transport_error.value_or(""), c.ended_by) << c.name;
  }
}

// The storage transfers are bounded by their whole time-outs alone (600 s for the cloud sender's and the
// scene material's PUT, 120 s for an edit reference's, 600 s for a workspace video's download). A storage
// host that reads the body at a steady 96 KiB/s (the rest waits in the kernel's buffers: the sender sees
// nothing move for 10 s), or answers 10 s after the last byte, is waited for. Speed floors are judged over 1
// s here: a floor on these transfers would end them after about 7 s.
TEST_F(Storage, ASlowReaderOrALateAnswerIsWaitedFor) {
  const testing::SpeedFloorWindow window(std::chrono::seconds(1));
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
  const auto path = dir.write("clip.mp4", bytes);
  const Fd file(path, O_RDONLY);
  ASSERT_GE(file.fd, 0);
  fake.set_body_pace(
      [](const RecordedRequest& r) { return r.target.find("slow") != std::string::npos ? 96 * 1024 : 0; });
  fake.set_handler([&](const RecordedRequest& r) {
    ScriptedReply reply{200, r.method == "GET" ? bytes : ""};
    reply.content_type = "video/mp4";
    if (r.target.find("late") != std::string::npos) reply.delay = std::chrono::seconds(10);
    return reply;
  });
  const auto put_file = [&](const std::string& target) {
    return storage_put_file(fake.base_url() + target, "video/mp4", file.fd, bytes.size(),
                            storage_put_limits(std::chrono::seconds(600)));
  };
  const auto put_picture = [&](const std::string& target) {
    return storage_put(fake.base_url() + target, "image/jpeg", bytes,
                       storage_put_limits(std::chrono::seconds(120)));
  };
  std::vector<std::unique_ptr<Fd>> saved;
  const auto download = [&](const std::string& target) {
    saved.push_back(
        std::make_unique<Fd>(dir / ("saved" + std::to_string(saved.size())), O_RDWR | O_CREAT | O_TRUNC));
    const int fd = saved.back()->fd;
    return
        [&, target, fd] { return storage_download(fake.base_url() + target, fd, workspace_video_limits()); };
  };
  const struct {
    std::string target;
    std::function<TransferOutcome()> call;
  } cases[] = {
      {"/clip-slow", [&] { return put_file("/clip-slow"); }},
      {"/clip-late", [&] { return put_file("/clip-late"); }},
      {"/picture-slow", [&] { return put_picture("/picture-slow"); }},
      {"/picture-late", [&] { return put_picture("/picture-late"); }},
      {"/video-late.mp4", download("/video-late.mp4")},
  };
  std::vector<std::future<TransferOutcome>> calls;
  for (const auto& c : cases)
    calls.push_back(std::async(std::launch::async, c.call));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const TransferOutcome outcome = calls[i].get();
    EXPECT_TRUE(outcome.answered()) << cases[i].target << ": " << outcome.transport_error.value_or("");
    EXPECT_EQ(outcome.status, 200) << cases[i].target;
  }
  std::map<std::string, int> seen;
  for (const auto& r : fake.requests()) {
    ++seen[r.target];
    if (r.method == "PUT") {
      EXPECT_TRUE(r.body == bytes) << r.target << ": " << r.body.size() << " bytes";
    }
  }
  for (const auto& c : cases)
    EXPECT_EQ(seen[c.target], 1) << c.target;
  std::string written(bytes.size() + 1, '\0');
  EXPECT_EQ(::pread(saved[0]->fd, written.data(), written.size(), 0), static_cast<ssize_t>(bytes.size()));
  written.resize(bytes.size());
  EXPECT_TRUE(written == bytes);
}

}  // namespace
}  // namespace trovalex
