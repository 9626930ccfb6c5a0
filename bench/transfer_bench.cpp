// Storage transfers against curl on one loopback HTTPS server in the same run: the cloud sender's upload
// of a clip (slot, PUT, confirmation) against `curl -T`, and a workspace video save of the same size (link,
// streamed download, rename) against `curl -o`, both on one Node server. Prints each time and the ratio to
// curl. The size is 200 MiB, or the number of MB given as the argument.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "core/service_config.hpp"
#include "session/http_client.hpp"
#include "session/session_store.hpp"
#include "support/fake_host.hpp"
#include "support/temp_dir.hpp"
#include "workspace/cloud_sender.hpp"
#include "workspace/cloud_state.hpp"
#include "workspace/storage_transfer.hpp"
#include "workspace/video_save.hpp"

using namespace trovalex;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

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

// The file's size in MB (10^6 bytes) may be given, e.g. 60; 200 MiB without one.
int main(int argc, char** argv) {
  const std::size_t kBytes = argc > 1 ? std::stoul(argv[1]) * 1'000'000u : 200u * 1024u * 1024u;
  testing::TempDir dir;
  std::string payload(kBytes, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>((i * 2654435761u) >> 24);
  const fs::path data = dir / "data";
  const fs::path clip = data / "projects" / "job1" / "media" / "clip0.mp4";
  fs::create_directories(clip.parent_path());
  std::ofstream(clip, std::ios::binary).write(payload.data(), static_cast<std::streamsize>(payload.size()));
  json clip_record = {
      {"index", 0}, {"status", "done"}, {"output", clip.string()}, {"startSec", 0}, {"endSec", 30}};
  json entry = {{"id", "job1"}, {"clips", json::array({clip_record})}};
  std::ofstream(data / "library.json") << json{{"projects", json::array({entry})}}.dump();

  // The server runs in Node, so that the program and curl meet the same one.
  const std::string command = std::string("'") + TROVALEX_NODE + "' '" + TROVALEX_TRANSFER_SERVER + "' '" +
                              dir.path().string() + "' '" + clip.string() + "'";
  FILE* server = popen(command.c_str(), "r");
  if (!server) return 1;
  char line[4096] = {};
  if (!fgets(line, sizeof line, server)) return std::fprintf(stderr, "no server\n"), 1;
  int port = 0;
  int server_pid = 0;
  char ca_path[4000] = {};
  if (std::sscanf(line, "READY %d %3999s %d", &port, ca_path, &server_pid) != 3) return 1;
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  const std::string ca = ca_path;
  set_service_config(ServiceConfig{base, fs::path(ca)});
  set_session_store(SessionStore(dir / "Trovalex"));
  if (!session_store()->save_session_token("bench")) return 1;
  auto received = [&] {
    HttpRequest request;
    request.url = base + "/received";
    const auto response = perform_http(request, service_limits(std::chrono::seconds(30)));
    const auto parsed = json::parse(response.body, nullptr, false);
    return parsed.is_object() ? parsed.value("received", std::size_t{0}) : std::size_t{0};
  };

  testing::FakeHost host;
  const int rounds = 3;
  double send = 0, client = 0, put = 0, save = 0, get = 0;
  int failed = 0;
  for (int round = 0; round < rounds && !failed; ++round) {
    std::ofstream(data / "cloud.json") << R"({"enabled":true,"since":0,"sent":{}})";
    auto start = Clock::now();
    run_cloud_sender(data, host);
    send += seconds_since(start);
    if (received() != kBytes) {
      for (const auto& [name, message] : host.events())
        std::fprintf(stderr, "%s %s\n", name.c_str(), message.dump().c_str());
      failed = 1;
      break;
    }
    // The sender's transfer client alone, streaming the clip from its descriptor as the sender does.
    {
      const int fd = ::open(clip.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        failed = 6;
        break;
      }
      start = Clock::now();
      const TransferOutcome sent = storage_put_file(base + "/storage/client", "video/mp4", fd, kBytes,
                                                    storage_put_limits(std::chrono::seconds(600)));
      client += seconds_since(start);
      ::close(fd);
      if (!sent.answered() || sent.status != 200 || received() != kBytes) {
        failed = 6;
        break;
      }
    }
    start = Clock::now();
    if (!run_curl({"-sS", "--fail", "--cacert", ca, "-T", clip.string(), "-H", "Content-Type: video/mp4",
                   base + "/storage/curl"}) ||
        received() != kBytes) {
      failed = 2;
      break;
    }
    put += seconds_since(start);
    start = Clock::now();
    if (!download_workspace_video("v1", std::nullopt, dir / "saved.mp4")) {
      failed = 3;
      break;
    }
    save += seconds_since(start);
    start = Clock::now();
    if (!run_curl({"-sS", "--fail", "--cacert", ca, "-o", (dir / "curl.mp4").string(),
                   base + "/storage/video.mp4"})) {
      failed = 4;
      break;
    }
    get += seconds_since(start);
    if (fs::file_size(dir / "saved.mp4") != kBytes || fs::file_size(dir / "curl.mp4") != kBytes) failed = 5;
  }
  std::fflush(stdout);
  // Ends the server: pclose waits for it, so it is stopped first.
  kill(server_pid, SIGTERM);
  pclose(server);
  set_session_store(std::nullopt);
  if (failed) return std::fprintf(stderr, "transfer bench failed at step %d\n", failed), 1;
  std::printf("%.1f MB over loopback HTTPS (one Node server), mean of %d rounds\n",
              static_cast<double>(kBytes) / 1e6, rounds);
  std::printf(
      "cloud sender pass (slot, streamed upload, confirmation, record) %.2f s, curl -T %.2f s, ratio %.2f\n",
      send / rounds, put / rounds, send / put);
  std::printf("its storage PUT from the file %.2f s, curl -T %.2f s, ratio %.2f\n", client / rounds,
              put / rounds, client / put);
  std::printf("video save %.2f s, curl -o %.2f s, ratio %.2f\n", save / rounds, get / rounds, save / get);
  return 0;
}
