// The loopback callback server's own limits, over real sockets, with limits small enough to watch.
#include "app/loopback_callback_server.hpp"

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "support/slow_clients.hpp"

namespace trovalex {
namespace {

using testing::connect_loopback;
using testing::read_to_end;
using testing::send_text;
using namespace std::chrono_literals;

// Whether the server has closed the connection without answering, waiting at most 10 s for it. A close
// that leaves bytes of the peer unread resets the connection.
bool closed_unanswered(const UniqueFd& fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd.get(), &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Whether the connection is still open, with nothing to read.
bool still_waiting(const UniqueFd& fd) {
  char byte = 0;
  return ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

CallbackAnswer echo(const std::string& target) {
  return {200, target, "text/plain"};
}

std::string body_of(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

TEST(LoopbackCallbackServer, HeadsThatDoNotArriveInTimeAreDropped) {
  CallbackServerLimits limits;
  limits.head_deadline = 300ms;
  auto server = LoopbackCallbackServer::start("127.0.0.1", 0, echo, limits);
  ASSERT_NE(server, nullptr);

  // Silent, and dripping a byte every 50 ms: the deadline counts from the opening, not from the last byte.
  const UniqueFd silent = connect_loopback("127.0.0.1", server->port());
  const UniqueFd dripping = connect_loopback("127.0.0.1", server->port());
  const std::string head = "GET /callback?state=";
  bool closed = false;
  for (std::size_t i = 0; i < 400 && !closed; ++i) {
    (void)::send(dripping.get(), &head[i % head.size()], 1, MSG_NOSIGNAL);
    pollfd p{dripping.get(), POLLIN, 0};
    closed = ::poll(&p, 1, 50) == 1 && closed_unanswered(dripping);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(closed_unanswered(silent));

  // An unreadable request line and a head past its size are not handed on.
  const UniqueFd garbage = connect_loopback("127.0.0.1", server->port());
  send_text(garbage, "hello\r\n\r\n");
  EXPECT_EQ(read_to_end(garbage).rfind("HTTP/1.1 400 ", 0), 0u);
  const UniqueFd huge = connect_loopback("127.0.0.1", server->port());
  send_text(huge, "GET /" + std::string(20'000, 'a'));
  EXPECT_TRUE(closed_unanswered(huge));

  // A request that arrives whole is answered, and the connection closes behind it.
  const UniqueFd good = connect_loopback("127.0.0.1", server->port());
  send_text(good, "GET /callback?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string reply = read_to_end(good);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  EXPECT_EQ(body_of(reply), "/callback?x=1");
}

TEST(LoopbackCallbackServer, PastTheBoundTheLongestWaitingMakesRoom) {
  CallbackServerLimits limits;
  limits.max_waiting = 4;
  auto server = LoopbackCallbackServer::start("::1", 0, echo, limits);
  if (!server) GTEST_SKIP() << "no IPv6 loopback";
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 4; ++i)
    idle.push_back(connect_loopback("::1", server->port()));

  const UniqueFd browser = connect_loopback("::1", server->port());
  send_text(browser, "GET /callback HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(read_to_end(browser)), "/callback");
  EXPECT_TRUE(closed_unanswered(idle[0]));
  for (std::size_t i = 1; i < idle.size(); ++i)
    EXPECT_TRUE(still_waiting(idle[i])) << i;
}

TEST(LoopbackCallbackServer, RequestsInLineAreBoundedAndEachIsAnsweredOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  int taken = 0;
  bool open = false;
  CallbackServerLimits limits;
  limits.max_ready = 2;
  auto server = LoopbackCallbackServer::start(
      "127.0.0.1", 0,
      [&](const std::string& target) {
        std::unique_lock lock(mutex);
        ++taken;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        return echo(target);
      },
      limits);
  ASSERT_NE(server, nullptr);

  const UniqueFd first = connect_loopback("127.0.0.1", server->port());
  send_text(first, "GET /1 HTTP/1.1\r\n\r\n");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return taken == 1; }));
  }
  // The handler holds the first; two more wait in line, the next is turned away at once.
  const UniqueFd second = connect_loopback("127.0.0.1", server->port());
  send_text(second, "HEAD /2 HTTP/1.1\r\n\r\n");
  const UniqueFd third = connect_loopback("127.0.0.1", server->port());
  send_text(third, "POST /3 HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
  const UniqueFd fourth = connect_loopback("127.0.0.1", server->port());
  send_text(fourth, "GET /4 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_to_end(fourth).rfind("HTTP/1.1 503 ", 0), 0u);
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  changed.notify_all();

  EXPECT_EQ(body_of(read_to_end(first)), "/1");
  const std::string head_only = read_to_end(second);
  EXPECT_NE(head_only.find("\r\nContent-Length: 2\r\n"), std::string::npos) << head_only;
  EXPECT_EQ(body_of(head_only), "");
  EXPECT_EQ(body_of(read_to_end(third)), "/3");
  std::lock_guard lock(mutex);
  EXPECT_EQ(taken, 3);
}

}  // namespace
}  // namespace trovalex
