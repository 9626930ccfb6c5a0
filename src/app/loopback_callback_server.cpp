#include "app/loopback_callback_server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/child_process.hpp"

namespace trovalex {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHead = 16 * 1024;
// An answer is a few kilobytes at most and fits the socket's buffer; a peer that never reads still cannot
// hold the handler's thread longer than this.
constexpr int kSendTimeoutSecs = 5;

// A connection still sending its request head.
struct Waiting {
  UniqueFd fd;
  std::string buffer;
  Clock::time_point deadline;
};

// A complete request in line for the handler.
struct Ready {
  UniqueFd fd;
  std::string method;
  std::string target;
};

struct RequestLine {
  std::string method;
  std::string target;
};

// The method and target of a head's first line; none when it is no HTTP request line.
std::optional<RequestLine> read_request_line(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == 0 || sp2 <= sp1 + 1) return std::nullopt;
  if (line.substr(sp2 + 1).rfind("HTTP/", 0) != 0) return std::nullopt;
  return RequestLine{std::string(line.substr(0, sp1)), std::string(line.substr(sp1 + 1, sp2 - sp1 - 1))};
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

std::string reply_text(const CallbackAnswer& answer, bool with_body) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
  if (!answer.content_type.empty()) out += "Content-Type: " + answer.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (with_body) out += answer.body;
  return out;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // an answer the browser cannot take is dropped
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ends a connection after its answer. What the peer sent beyond its head (a small body) is read away first:
// closing a socket with unread input resets the connection, and the peer could lose the answer.
void finish(UniqueFd fd) {
  ::shutdown(fd.get(), SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd.get(), sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
}

std::optional<std::pair<sockaddr_storage, socklen_t>> loopback_address(const std::string& address, int port) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    return std::make_pair(storage, static_cast<socklen_t>(sizeof(sockaddr_in)));
  }
  storage = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    return std::make_pair(storage, static_cast<socklen_t>(sizeof(sockaddr_in6)));
  }
  return std::nullopt;
}

}  // namespace

// Two threads: the acceptor takes connections and reads the heads of all of them at once, and the worker
// answers complete requests one at a time through the handler. A peer that sends its head slowly, or never,
// costs a descriptor until its deadline and holds no thread.
struct LoopbackCallbackServer::State {
  LoopbackCallbackServer::Handler handler;
  CallbackServerLimits limits;
  UniqueFd listener;
  UniqueFd wake;  // an eventfd: stopping rouses the acceptor
  int port = 0;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Ready> ready;

  std::thread acceptor;
  std::thread worker;

  void work() {
    for (;;) {
      Ready request;
      {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return stopping || !ready.empty(); });
        if (stopping) return;
        request = std::move(ready.front());
        ready.pop_front();
      }
      const CallbackAnswer answer = handler(request.target);
      send_all(request.fd.get(), reply_text(answer, request.method != "HEAD"));
      finish(std::move(request.fd));
    }
  }

  void refuse(UniqueFd fd, int status) {
    const std::string text = reply_text(CallbackAnswer{status, "", ""}, false);
    (void)::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    finish(std::move(fd));
  }

  // Hands the connection's request on once its head is whole. True when the connection leaves the waiting
  // list: its request went to the worker, or it sent something unreadable or too long.
  bool advance(Waiting& waiting) {
    const auto end = waiting.buffer.find("\r\n\r\n");
    if (end == std::string::npos) return waiting.buffer.size() > kMaxHead;
    auto line = read_request_line(std::string_view(waiting.buffer).substr(0, end));
    if (!line) {
      refuse(std::move(waiting.fd), 400);
      return true;
    }
    std::lock_guard lock(mutex);
    if (ready.size() >= limits.max_ready) {
      refuse(std::move(waiting.fd), 503);
      return true;
    }
    ready.push_back(Ready{std::move(waiting.fd), std::move(line->method), std::move(line->target)});
    arrived.notify_one();
    return true;
  }

  // Reads what a waiting connection sent; true when it leaves the waiting list.
  bool receive(Waiting& waiting) {
    char chunk[4096];
    const ssize_t n = ::recv(waiting.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    if (n == 0) return true;  // the peer closed
    waiting.buffer.append(chunk, static_cast<std::size_t>(n));
    return advance(waiting);
  }

  void accept_all(std::deque<Waiting>& waiting) {
    for (;;) {
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) {
        if (errno == ECONNABORTED || errno == EINTR) continue;
        // Out of descriptors: the connection that has waited longest gives its own up.
        if ((errno == EMFILE || errno == ENFILE) && !waiting.empty()) {
          waiting.pop_front();
          continue;
        }
        return;  // none left: the listener does not block
      }
      const timeval send_timeout{kSendTimeoutSecs, 0};
      ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
      if (waiting.size() >= limits.max_waiting) waiting.pop_front();
      waiting.push_back(Waiting{std::move(connection), {}, Clock::now() + limits.head_deadline});
    }
  }

  void accept_and_read() {
    // In order of deadline, since every connection gets the same delay when it opens.
    std::deque<Waiting> waiting;
    std::vector<pollfd> polled;
    while (!stopping) {
      const auto now = Clock::now();
      while (!waiting.empty() && waiting.front().deadline <= now)
        waiting.pop_front();
      int timeout = -1;
      if (!waiting.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(waiting.front().deadline - now).count();
        timeout = static_cast<int>(std::min<long long>(left + 1, 60'000));
      }
      polled.assign({pollfd{wake.get(), POLLIN, 0}, pollfd{listener.get(), POLLIN, 0}});
      for (const auto& w : waiting)
        polled.push_back(pollfd{w.fd.get(), POLLIN, 0});
      if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) break;
      if (stopping) break;

      std::size_t kept = 0;
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        const bool leaves = polled[i + 2].revents != 0 && receive(waiting[i]);
        if (!leaves) {
          if (kept != i) waiting[kept] = std::move(waiting[i]);
          ++kept;
        }
      }
      waiting.resize(kept);
      if (polled[1].revents != 0) accept_all(waiting);
    }
  }
};

std::unique_ptr<LoopbackCallbackServer> LoopbackCallbackServer::start(const std::string& address, int port,
                                                                      Handler handler,
                                                                      CallbackServerLimits limits) {
  auto where = loopback_address(address, port);
  if (!where) return nullptr;
  auto& [addr, addr_len] = *where;
  UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return nullptr;
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0 ||
      ::listen(fd.get(), 128) != 0)
    return nullptr;
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return nullptr;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return nullptr;

  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  state->limits = limits;
  state->listener = std::move(fd);
  state->wake = std::move(wake);
  state->port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&bound)->sin_port
                                                 : reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
  State* s = state.get();
  // The listening socket already queues connections; the threads take them from there.
  s->acceptor = std::thread([s] { s->accept_and_read(); });
  s->worker = std::thread([s] { s->work(); });
  return std::unique_ptr<LoopbackCallbackServer>(new LoopbackCallbackServer(std::move(state)));
}

LoopbackCallbackServer::LoopbackCallbackServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

LoopbackCallbackServer::~LoopbackCallbackServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->arrived.notify_all();
  const std::uint64_t one = 1;
  (void)!::write(state_->wake.get(), &one, sizeof one);
  state_->acceptor.join();
  state_->worker.join();
  // The port closes here, with every connection not yet answered.
  state_->listener.reset();
}

int LoopbackCallbackServer::port() const {
  return state_->port;
}

}  // namespace trovalex
