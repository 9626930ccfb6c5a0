// Storage transfers against curl on one loopback HTTPS server in the same run: the cloud sender's upload
// of a 200 MB clip (slot, PUT, confirmation) against `curl -T`, and a workspace video save of 200 MB
// (link, streamed download, rename) against `curl -o`. Prints each time and the ratio to curl.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "core/service_config.hpp"
#include "session/session_store.hpp"
#include "support/fake_host.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "workspace/cloud_sender.hpp"
#include "workspace/cloud_state.hpp"
#include "workspace/video_save.hpp"

using namespace trovalex;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBytes = 200u * 1024u * 1024u;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs curl with these arguments; true when it exits 0.
bool run_curl(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("curl"));
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp("curl", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  testing::TempDir dir;
  testing::FakeService fake(dir / "certs");
  set_service_config(ServiceConfig{fake.base_url(), fake.ca_file()});
  set_session_store(SessionStore(dir / "Trovalex"));
  if (!session_store()->save_session_token("bench")) return 1;

  std::string payload(kBytes, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>((i * 2654435761u) >> 24);
  const fs::path data = dir / "data";
  const fs::path clip = data / "projects" / "job1" / "media" / "clip0.mp4";
  fs::create_directories(clip.parent_path());
  std::ofstream(clip, std::ios::binary).write(payload.data(), static_cast<std::streamsize>(payload.size()));
  std::ofstream(data / "library.json") << json{
      {"projects",
       {{{"id", "job1"},
         {"clips",
          {{{"index", 0},
            {"status", "done"},
            {"output", clip.string()},
            {"startSec", 0},
            {"endSec", 30}}}}}}}}.dump();

  std::atomic<std::size_t> stored{0};
  fake.set_handler([&](const testing::RecordedRequest& r) -> testing::ScriptedReply {
    if (r.method == "PUT" && r.target.rfind("/storage/", 0) == 0) {
      stored = r.body.size();
      return {200, ""};
    }
    if (r.target == "/storage/video.mp4") return {200, payload, "video/mp4"};
    if (r.target == "/api/desktop/v1/cloud/clips")
      return {200, json{{"data", {{"clipId", "c0"}, {"uploadUrl", fake.base_url() + "/storage/c0"}}}}.dump()};
    if (r.target.find("/telechargement") != std::string::npos)
      return {200, json{{"data", {{"url", fake.base_url() + "/storage/video.mp4"}}}}.dump()};
    return {200, R"({"data":null})"};
  });

  const std::string ca = fake.ca_file().string();
  testing::FakeHost host;
  const int rounds = 3;
  double send = 0, put = 0, save = 0, get = 0;
  for (int round = 0; round < rounds; ++round) {
    std::ofstream(data / "cloud.json") << R"({"enabled":true,"since":0,"sent":{}})";
    auto start = Clock::now();
    run_cloud_sender(data, host);
    send += seconds_since(start);
    if (stored != kBytes) return std::fprintf(stderr, "sender stored %zu bytes\n", stored.load()), 1;
    fake.clear_requests();

    stored = 0;
    start = Clock::now();
    if (!run_curl({"-sS", "--fail", "--cacert", ca, "-T", clip.string(), "-H", "Content-Type: video/mp4",
                   fake.base_url() + "/storage/curl"}))
      return 1;
    put += seconds_since(start);
    if (stored != kBytes) return std::fprintf(stderr, "curl stored %zu bytes\n", stored.load()), 1;
    fake.clear_requests();

    start = Clock::now();
    if (!download_workspace_video("v1", std::nullopt, dir / "saved.mp4")) return 1;
    save += seconds_since(start);
    start = Clock::now();
    if (!run_curl({"-sS", "--fail", "--cacert", ca, "-o", (dir / "curl.mp4").string(),
                   fake.base_url() + "/storage/video.mp4"}))
      return 1;
    get += seconds_since(start);
    if (fs::file_size(dir / "saved.mp4") != kBytes || fs::file_size(dir / "curl.mp4") != kBytes) return 1;
    fake.clear_requests();
  }
  std::printf("200 MB over loopback HTTPS, mean of %d rounds\n", rounds);
  std::printf("cloud sender upload %.2f s, curl -T %.2f s, ratio %.2f\n", send / rounds, put / rounds,
              send / put);
  std::printf("video save %.2f s, curl -o %.2f s, ratio %.2f\n", save / rounds, get / rounds, save / get);
  set_session_store(std::nullopt);
  return 0;
}
