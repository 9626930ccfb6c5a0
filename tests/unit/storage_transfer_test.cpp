#include "workspace/storage_transfer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/service_config.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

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
  const TransferLimits timeouts(1 << 20, std::chrono::milliseconds(1500), kTrickle);
  ScriptedReply flood{200, ""};
  flood.flood = 8 << 20;

  const struct {
    const char* name;
    ScriptedReply reply;
    std::function<TransferOutcome()> call;
  } cases[] = {
      {"PUT from memory, body that never ends", endless,
       [&] { return storage_put(fake.base_url() + "/s", "image/png", bytes, timeouts); }},
      {"PUT from the file, body that never ends", endless,
       [&] {
         return storage_put_file(fake.base_url() + "/s", "video/mp4", file.fd, bytes.size(), timeouts);
       }},
      {"PUT from the file, never answered", silent,
       [&] {
         return storage_put_file(fake.base_url() + "/s", "video/mp4", file.fd, bytes.size(), timeouts);
       }},
      {"download, body that never ends", endless,
       [&] { return storage_download(fake.base_url() + "/v.mp4", target.fd, timeouts); }},
      {"download past the cap", flood,
       [&] { return storage_download(fake.base_url() + "/v.mp4", target.fd, timeouts); }},
      {"download, never answered", silent,
       [&] { return storage_download(fake.base_url() + "/v.mp4", target.fd, timeouts); }},
  };
  for (const auto& c : cases) {
    fake.set_handler([&](const RecordedRequest&) { return c.reply; });
    const auto started = std::chrono::steady_clock::now();
    const TransferOutcome outcome = c.call();
    EXPECT_FALSE(outcome.answered()) << c.name;
    EXPECT_FALSE(outcome.read_failed) << c.name;
    // Far below the time-out a transfer of this length had before (600 s), with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.name;
  }
}

}  // namespace
}  // namespace trovalex
