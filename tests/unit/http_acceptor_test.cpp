// The loopback acceptor when the system has no thread to give: the request is answered as busy and the
// acceptor goes on serving.
#include "app/http_acceptor.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "support/slow_clients.hpp"

namespace trovalex {
namespace {

using testing::connect_loopback;
using testing::read_to_end;

// With MSG_NOSIGNAL, a client that has already gone makes send return an error instead of ending
// the process with SIGPIPE.
void answer(const HttpRequestHead& request, const std::string& status) {
  const std::string text = "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(request.fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
}

// Sends one request on a new connection and returns only the status line, without its line break.
// An empty reply gives an empty string.
std::string ask(int port) {
  const UniqueFd fd = connect_loopback("127.0.0.1", port);
  const std::string head = "GET /media HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_EQ(::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string reply = read_to_end(fd);
  return reply.substr(0, reply.find("\r\n"));
}

TEST(HttpAcceptor, AWorkerThreadThatCannotStartGivesABusyAnswerAndServingGoesOn) {
  // Atomic because the test thread uses both while the acceptor may call start_worker from a
  // thread of its own.
  std::atomic<bool> threads_left{false};
  std::atomic<int> refused{0};
  HttpAcceptorHandlers handlers;
  handlers.busy = [](HttpRequestHead& request) { answer(request, "503 Service Unavailable"); };
  handlers.serve = [](HttpRequestHead& request) {
    answer(request, "200 OK");
    return false;
  };
  handlers.start_worker = [&](std::function<void()> body) {
    // Throws the error std::thread itself throws when the system has no thread to give.
    if (!threads_left) {
      ++refused;
      throw std::system_error(EAGAIN, std::generic_category(), "thread");
    }
    return std::thread(std::move(body));
  };
  // Port 0 lets the system pick a free one, which is read back below.
  auto acceptor = HttpAcceptor::start("127.0.0.1", 0, HttpAcceptorLimits{}, std::move(handlers));
  ASSERT_TRUE(acceptor) << acceptor.message();
  const int port = (*acceptor)->port();

  EXPECT_EQ(ask(port), "HTTP/1.1 503 Service Unavailable");
  // The second busy answer shows that the first failure did not end the acceptor.
  EXPECT_EQ(ask(port), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(refused, 2);
  threads_left = true;
  EXPECT_EQ(ask(port), "HTTP/1.1 200 OK");
  (*acceptor)->stop();
}

}  // namespace
}  // namespace trovalex
