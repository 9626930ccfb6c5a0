// The media server under hostile local peers, over real sockets on 127.0.0.1.
#include "app/media_server.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/child_process.hpp"
#include "support/slow_clients.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using testing::read_to_end;
using testing::send_text;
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

// Everything the server sends until it closes the connection, a reset counting as the end.
std::string first_answer(const UniqueFd& fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Local programs that pipeline requests the page would never make (no secret, another host) and never
// read the answers: each is refused at once and its connection ends, and the page's player is served
// meanwhile.
TEST(MediaServer, StrangersThatNeverReadDoNotDelayThePlayer) {
  TempDir dir;
  const std::string content(100'000, 'v');
  const auto video = dir.write("projects/p1/media/clip.mp4", content);
  MediaServer server(std::make_shared<LocalFileScope>(dir / "projects"));
  ASSERT_TRUE(server.start());
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";

  const std::vector<std::string> strangers = {
      "GET /clip.mp4 HTTP/1.1\r\n" + host + "\r\n",
      "GET /" + std::string(32, '0') + "/x HTTP/1.1\r\n" + host + "\r\n",
      "GET " + server.url_for(video).substr(origin.size()) + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
  };
  std::vector<UniqueFd> crowd;
  for (int i = 0; i < 24; ++i) {
    crowd.push_back(connect_to(server.port()));
    std::string burst;
    while (burst.size() < 1024 * 1024)
      burst += strangers[static_cast<std::size_t>(i) % strangers.size()];
    // As much as the connection takes without waiting: the server's answers are never read.
    for (std::string_view left = burst; !left.empty();) {
      const ssize_t n = ::send(crowd.back().get(), left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  const UniqueFd player = connect_to(server.port());
  send_text(player, "GET " + server.url_for(video).substr(origin.size()) + " HTTP/1.1\r\n" + host +
                        "Range: bytes=1000-1999\r\nConnection: close\r\n\r\n");
  const std::string reply = read_to_end(player);
  ASSERT_EQ(reply.rfind("HTTP/1.1 206", 0), 0u) << reply.substr(0, 200);
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), content.substr(1000, 1000));

  // Each stranger got one refusal at most (the end of a connection with requests left unread may reset it
  // before the refusal is read), then the end of its connection.
  for (std::size_t i = 0; i < crowd.size(); ++i) {
    const std::string answer = first_answer(crowd[i]);
    if (!answer.empty()) {
      EXPECT_EQ(answer.rfind(i % strangers.size() == 2 ? "HTTP/1.1 403" : "HTTP/1.1 404", 0), 0u) << answer;
    }
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "answered more than once";
  }
}

// A request head counts with its final empty line: 16 KiB is answered, one byte more ends the connection
// unanswered, whether it comes whole or the limit passes before its end.
TEST(MediaServer, RequestHeadsAreHeldToSixteenKibibytesExactly) {
  TempDir dir;
  const auto video = dir.write("projects/p1/media/clip.mp4", "0123456789");
  MediaServer server(std::make_shared<LocalFileScope>(dir / "projects"));
  ASSERT_TRUE(server.start());
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string start = "GET " + server.url_for(video).substr(origin.size()) +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                            "\r\nConnection: close\r\nX-Pad: ";
  struct Case {
    std::size_t head_size;
    bool ended;  // the empty line that ends the head is sent
    bool answered;
  };
  for (const Case c : {Case{16384, true, true}, Case{16385, true, false}, Case{16384, false, false}}) {
    SCOPED_TRACE(c.head_size);
    const std::size_t tail = c.ended ? 4 : 2;
    std::string head =
        start + std::string(c.head_size - start.size() - tail, 'p') + (c.ended ? "\r\n\r\n" : "\r\n");
    ASSERT_EQ(head.size(), c.head_size);
    const UniqueFd peer = connect_to(server.port());
    send_text(peer, head);
    const std::string reply = first_answer(peer);
    if (c.answered) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 100);
    } else {
      // Ended, not left waiting for more (the receive time-out would say so).
      EXPECT_EQ(reply, "");
      EXPECT_NE(errno, EAGAIN);
    }
  }
}

// Out of descriptors with no connection waiting to give one up, the server turns newcomers away rather
// than leaving them queued (and its listener readable, polled without end); once descriptors are back, a
// player is served again.
TEST(MediaServer, TurnsConnectionsAwayWhileDescriptorsRunOut) {
  TempDir dir;
  const auto video = dir.write("projects/p1/media/clip.mp4", "0123456789");
  MediaServer server(std::make_shared<LocalFileScope>(dir / "projects"));
  ASSERT_TRUE(server.start());
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string request = "GET " + server.url_for(video).substr(origin.size()) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                              "\r\nConnection: close\r\n\r\n";

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = entries_of("/proc/self/fd") + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<UniqueFd> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    const timeval limit{10, 0};
    ::setsockopt(peers.back().get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  std::vector<UniqueFd> filler;
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) break;
    filler.push_back(std::move(fd));
  }
  ASSERT_EQ(errno, EMFILE);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto& peer : peers) {
    ASSERT_EQ(::connect(peer.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    send_text(peer, request);
  }
  for (auto& peer : peers) {
    char byte = 0;
    errno = 0;
    const ssize_t n = ::recv(peer.get(), &byte, 1, 0);
    // Closed by the server (an end or a reset), not left queued until the receive time-out.
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);
  }

  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  const UniqueFd player = connect_to(server.port());
  send_text(player, request);
  const std::string reply = read_to_end(player);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "0123456789");
}

}  // namespace
}  // namespace trovalex
