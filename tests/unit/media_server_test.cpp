// The media server under hostile local peers, over real sockets on 127.0.0.1.
#include "app/media_server.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/child_process.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using testing::TempDir;

std::size_t entries_of(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
    ++count;
  return count;
}

// A connection to the server that gives up reading after 10 s, so that a server that never answers fails
// the test instead of holding it.
UniqueFd connect_to(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

void send_text(const UniqueFd& fd, const std::string& text) {
  EXPECT_EQ(::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything the server sends until it closes the connection (or stops answering).
std::string read_to_end(const UniqueFd& fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

bool eventually(const std::function<bool()>& check) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(MediaServer, AnswersWhileSlowPeersAndNamedPipesAbuseIt) {
  TempDir dir;
  std::string content(200'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>('a' + i % 26);
  const auto video = dir.write("projects/p1/media/clip.mp4", content);
  const auto pipe = dir / "projects/p1/media/pipe.mp4";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  MediaServer server(std::make_shared<LocalFileScope>(dir / "projects"));
  ASSERT_TRUE(server.start());
  const std::size_t idle_threads = entries_of("/proc/self/task");
  const std::size_t idle_descriptors = entries_of("/proc/self/fd");
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string head_end = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";

  // 64 peers that start a request and never finish it: one byte each, then nothing.
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(connect_to(server.port()));
    send_text(slow.back(), "G");
  }

  // 64 requests for a named pipe, all at once: each is refused as no file, none waits for a writer.
  std::vector<UniqueFd> piped;
  for (int i = 0; i < 64; ++i) {
    piped.push_back(connect_to(server.port()));
    send_text(piped.back(), "GET " + server.url_for(pipe).substr(origin.size()) + head_end + "\r\n");
  }
  for (auto& fd : piped) {
    std::string reply;
    char buf[4096];
    while (reply.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << reply;
  }

  // With all of them still connected, playback goes on.
  UniqueFd player = connect_to(server.port());
  send_text(player, "GET " + server.url_for(video).substr(origin.size()) + head_end +
                        "Range: bytes=100-199\r\nConnection: close\r\n\r\n");
  const std::string reply = read_to_end(player);
  EXPECT_EQ(reply.rfind("HTTP/1.1 206", 0), 0u) << reply.substr(0, 200);
  EXPECT_NE(reply.find("Content-Range: bytes 100-199/200000\r\n"), std::string::npos);
  ASSERT_NE(reply.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), content.substr(100, 100));

  // When they leave, the server is back to its idle threads and descriptors.
  slow.clear();
  piped.clear();
  player.reset();
  std::size_t threads = 0;
  std::size_t descriptors = 0;
  EXPECT_TRUE(eventually([&] {
    threads = entries_of("/proc/self/task");
    descriptors = entries_of("/proc/self/fd");
    return threads <= idle_threads && descriptors <= idle_descriptors;
  })) << threads
      << " threads (idle " << idle_threads << "), " << descriptors << " descriptors (idle "
      << idle_descriptors << ")";
}

// A player that stops reading holds a worker in the middle of an answer, and a peer holds a head half sent.
// Stopping the server ends both connections and leaves none of its threads behind: no worker goes on
// sending the rest of a file to a server that is gone.
TEST(MediaServer, StopEndsTheAnswersThatPeersHold) {
  TempDir dir;
  // Far larger than what the sockets' buffers hold, so that its answer cannot end by itself.
  constexpr off_t kSize = 64 * 1024 * 1024;
  const auto video = dir.write("projects/p1/media/long.mp4");
  ASSERT_EQ(::truncate(video.c_str(), kSize), 0);
  const std::size_t threads_before = entries_of("/proc/self/task");

  MediaServer server(std::make_shared<LocalFileScope>(dir / "projects"));
  ASSERT_TRUE(server.start());
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  const UniqueFd half = connect_to(server.port());
  send_text(half, "GET " + server.url_for(video).substr(origin.size()));
  const UniqueFd player = connect_to(server.port());
  // A fixed receive buffer: the system would otherwise let it grow to tens of megabytes.
  const int buffer = 256 * 1024;
  ASSERT_EQ(::setsockopt(player.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
  send_text(player, "GET " + server.url_for(video).substr(origin.size()) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n");
  // The answer has begun once its head arrives; then the player reads no more.
  std::string received;
  char buf[4096];
  while (received.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(player.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    received.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << received.substr(0, 200);

  server.stop();
  EXPECT_EQ(read_to_end(half), "");
  char byte = 0;
  EXPECT_EQ(::recv(half.get(), &byte, 1, 0), 0);
  // What was already in the buffers arrives, then the end: not the whole file.
  received += read_to_end(player);
  const ssize_t after_end = ::recv(player.get(), &byte, 1, 0);
  EXPECT_TRUE(after_end == 0 || (after_end < 0 && errno == ECONNRESET)) << "the answer goes on";
  EXPECT_LT(received.size(), static_cast<std::size_t>(kSize));
  std::size_t threads = 0;
  EXPECT_TRUE(eventually([&] {
    threads = entries_of("/proc/self/task");
    return threads <= threads_before;
  })) << threads
      << " threads (" << threads_before << " before the server)";
}

}  // namespace
}  // namespace trovalex
