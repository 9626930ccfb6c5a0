// Upload figures against the loopback HTTPS fake service, in one run:
// - throughput of a YouTube resumable upload (8 MiB pieces on one connection) and of a single PUT of the
//   same file (streamed from the file), each
//   against `curl --upload-file` of that file to the same server, interleaved round by round, with the
//   ratio of their times (ours / curl);
// - the peak memory of a YouTube upload, measured in a process of its own that does nothing else.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "core/child_process.hpp"
#include "core/service_config.hpp"
#include "publish/platform_upload.hpp"
#include "support/fake_host.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace trovalex;
using Clock = std::chrono::steady_clock;

long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

PublishClock no_waits() {
  return {[] { return Clock::now(); }, [](std::chrono::seconds) {}};
}

// The child: one YouTube upload, then its peak memory before and after.
int youtube_child(const std::string& url, const std::string& ca, const std::string& file,
                  std::uint64_t size) {
  set_service_config(ServiceConfig{"https://127.0.0.1", std::filesystem::path(ca)});
  testing::FakeHost host;
  const long before = peak_kib();
  const auto id =
      upload_youtube_resumable(url, LocatedClip{file, size, 1}, host, PublishProgress{}, no_waits());
  std::printf("%ld %ld %s\n", before, peak_kib(), id ? id->c_str() : id.message().c_str());
  return id ? 0 : 1;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--youtube-child")
    return youtube_child(argv[2], argv[3], argv[4], std::stoull(argv[5]));

  testing::TempDir dir;
  testing::FakeService fake(dir / "certs");
  fake.set_record_bodies(false);
  fake.set_keep_alive(true);  // as a platform's upload server: the pieces of one upload share a connection
  std::mutex mutex;
  std::map<std::string, std::uint64_t> held;
  // A platform that counts what arrives: 308 with the Range held until the last byte, then the video.
  fake.set_handler([&](const testing::RecordedRequest& r) {
    const auto range = testing::parse_content_range(r.header("Content-Range"));
    if (!range) return testing::ScriptedReply{200, "{}"};
    std::lock_guard lock(mutex);
    auto& count = held[r.target];
    if (range->first && *range->first == count) count += r.body.size();
    if (count >= range->size) return testing::ScriptedReply{200, R"({"id":"v"})"};
    testing::ScriptedReply reply{308, ""};
    reply.headers = {{"Range", "bytes=0-" + std::to_string(count - 1)}};
    return reply;
  });
  set_service_config(ServiceConfig{fake.base_url(), fake.ca_file()});

  const std::uint64_t size = 60'000'000;  // under the fake's body limit, for the single PUT
  const auto file = dir / "clip.mp4";
  {
    std::string bytes(size, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const auto v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const LocatedClip clip{file, size, 1};
  testing::FakeHost host;

  const auto curl_upload = [&](const std::string& target) {
    auto child = ChildProcess::spawn({{"curl", "-sS", "-o", "/dev/null", "--cacert", fake.ca_file().string(),
                                       "--upload-file", file.string(), fake.base_url() + target},
                                      std::nullopt,
                                      {},
                                      Stdio::Null,
                                      Stdio::Null,
                                      Stdio::Null});
    return child && child->wait() == 0;
  };

  const int rounds = 3;
  double youtube = 0, single = 0, curl = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string n = std::to_string(round);
    auto start = Clock::now();
    if (!upload_youtube_resumable(fake.base_url() + "/yt" + n, clip, host, PublishProgress{}, no_waits()))
      return 1;
    youtube += seconds_since(start);
    start = Clock::now();
    if (!upload_single_put(fake.base_url() + "/put" + n, clip, host, PublishProgress{}, no_waits())) return 1;
    single += seconds_since(start);
    start = Clock::now();
    if (!curl_upload("/curl" + n)) return 1;
    curl += seconds_since(start);
  }
  const double mb = static_cast<double>(size) * rounds / 1e6;
  std::printf("upload of %.0f MB over loopback HTTPS, %d rounds\n", static_cast<double>(size) / 1e6, rounds);
  std::printf("  youtube resumable  %7.1f MB/s  ratio to curl %.2f\n", mb / youtube, youtube / curl);
  std::printf("  single put         %7.1f MB/s  ratio to curl %.2f\n", mb / single, single / curl);
  std::printf("  curl --upload-file %7.1f MB/s\n", mb / curl);

  auto child = ChildProcess::spawn({{"/proc/self/exe", "--youtube-child", fake.base_url() + "/mem",
                                     fake.ca_file().string(), file.string(), std::to_string(size)},
                                    std::nullopt,
                                    {},
                                    Stdio::Null,
                                    Stdio::Pipe,
                                    Stdio::Null});
  if (!child) return 1;
  std::string line;
  read_lines(child->take_stdout().get(), [&](std::string l) { line = std::move(l); });
  if (child->wait() != 0) return 1;
  long before = 0, after = 0;
  if (std::sscanf(line.c_str(), "%ld %ld", &before, &after) != 2) return 1;
  std::printf("  youtube upload peak memory: %.1f MiB (%.1f MiB before the upload)\n", after / 1024.0,
              before / 1024.0);
  return 0;
}
