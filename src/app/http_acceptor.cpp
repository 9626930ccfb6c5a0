#include "app/http_acceptor.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace trovalex {

namespace {

using Clock = std::chrono::steady_clock;

// How long the listener is left alone when descriptors ran out and no spare one was left to turn a
// connection away with.
constexpr std::chrono::milliseconds kListenerRest{200};

// A connection waiting for its next request head.
struct Waiting {
  UniqueFd fd;
  std::string buffer;
  Clock::time_point deadline;
};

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

Error system_error() {
  return make_error(std::strerror(errno));
}

}  // namespace

// The acceptor thread owns the waiting connections; the line of complete requests, the connections handed
// back between two requests and the workers are shared under `mutex`.
struct HttpAcceptor::State {
  HttpAcceptorLimits limits;
  HttpAcceptorHandlers handlers;
  UniqueFd listener;
  UniqueFd wake;   // an eventfd: workers and stop() rouse the acceptor
  UniqueFd spare;  // kept to turn a connection away when descriptors run out
  int port = 0;
  std::thread acceptor;

  struct Worker {
    std::thread thread;
    bool done = false;
  };

  std::mutex mutex;
  bool stopping = false;
  std::deque<HttpRequestHead> ready;      // complete requests in line for a worker
  std::vector<HttpRequestHead> returned;  // kept-alive connections handed back by the workers
  std::list<Worker> workers;              // a list: each worker keeps its own entry's address
  std::vector<int> serving;               // connections a worker is answering, which stop() may cut

  void rouse() const {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  std::size_t at_work() const {
    return static_cast<std::size_t>(
        std::count_if(workers.begin(), workers.end(), [](const Worker& w) { return !w.done; }));
  }

  // Answers the requests in line, then ends; a kept-alive connection goes back to the acceptor. A
  // connection leaves `serving` before it closes, so that stop() never cuts a descriptor that the system
  // has since given to someone else.
  void work(Worker& self) {
    for (;;) {
      HttpRequestHead request;
      {
        std::lock_guard lock(mutex);
        if (stopping || ready.empty()) {
          self.done = true;
          return;
        }
        request = std::move(ready.front());
        ready.pop_front();
        serving.push_back(request.fd.get());
      }
      const bool keep_alive = handlers.serve(request);
      std::lock_guard lock(mutex);
      serving.erase(std::find(serving.begin(), serving.end(), request.fd.get()));
      if (keep_alive && !stopping) {
        returned.push_back(std::move(request));
        rouse();
      }
    }
  }

  // Puts a complete request in line, with a worker for it when fewer than the most are at work.
  void hand_over(HttpRequestHead request) {
    if (handlers.admit && !handlers.admit(request)) return;
    std::lock_guard lock(mutex);
    if (stopping) return;
    if (ready.size() >= limits.max_ready) {
      handlers.busy(request);
      return;
    }
    ready.push_back(std::move(request));
    if (at_work() >= limits.max_workers) return;
    // Workers that found the line empty are ending, or have ended: joining them costs no wait.
    for (auto it = workers.begin(); it != workers.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = workers.erase(it);
    }
    Worker& worker = workers.emplace_back();
    try {
      std::function<void()> body = [this, &worker] { work(worker); };
      worker.thread =
          handlers.start_worker ? handlers.start_worker(std::move(body)) : std::thread(std::move(body));
    } catch (const std::system_error&) {
      workers.pop_back();
      // A worker at work takes the line in its turn. With none, nothing would ever answer it: each request
      // in line has the busy answer now, and its connection closes.
      if (at_work() > 0) return;
      while (!ready.empty()) {
        HttpRequestHead waiting = std::move(ready.front());
        ready.pop_front();
        handlers.busy(waiting);
      }
    }
  }

  // Takes the next request out of what the connection sent so far. True when the connection leaves the
  // waiting list: its request went on, or it sent something unreadable or too long.
  bool advance(Waiting& waiting) {
    // The head counts with its final empty line; one that cannot end within the limit is dropped as soon
    // as that is certain.
    const auto end = waiting.buffer.find("\r\n\r\n");
    if (end == std::string::npos) return waiting.buffer.size() >= limits.max_head;
    if (end + 4 > limits.max_head) return true;
    hand_over(HttpRequestHead{std::move(waiting.fd), waiting.buffer.substr(0, end),
                              waiting.buffer.substr(end + 4)});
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

  void make_room(std::deque<Waiting>& waiting) const {
    if (waiting.size() >= limits.max_waiting) waiting.pop_front();
  }

  // Out of descriptors with no waiting connection to give one up, a connection stays queued and the
  // listener stays readable: polled again at once, it would keep the thread busy for as long as the
  // shortage lasts. The spare descriptor kept for this takes the connection and closes it.
  void turn_away() {
    spare.reset();
    const UniqueFd turned(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }

  // False when the listener must rest a while: descriptors are short and none could be given up.
  bool accept_all(std::deque<Waiting>& waiting) {
    for (;;) {
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) {
        if (errno == ECONNABORTED || errno == EINTR) continue;
        if (errno != EMFILE && errno != ENFILE) return true;  // none left: the listener does not block
        // Out of descriptors: the connection that has waited longest gives its own up.
        if (!waiting.empty()) {
          waiting.pop_front();
          continue;
        }
        if (!spare.valid()) return false;
        turn_away();
        continue;
      }
      const timeval send_timeout{static_cast<time_t>(limits.send_timeout.count()), 0};
      ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
      make_room(waiting);
      waiting.push_back(Waiting{std::move(connection), {}, Clock::now() + limits.head_deadline});
    }
  }

  // Kept-alive connections start waiting for their next head now, behind the others.
  void take_back(std::deque<Waiting>& waiting) {
    std::uint64_t count = 0;
    (void)!::read(wake.get(), &count, sizeof count);
    std::vector<HttpRequestHead> back;
    {
      std::lock_guard lock(mutex);
      back.swap(returned);
    }
    for (auto& request : back) {
      Waiting w{std::move(request.fd), std::move(request.rest), {}};
      if (advance(w)) continue;
      w.deadline = Clock::now() + limits.head_deadline;
      make_room(waiting);
      waiting.push_back(std::move(w));
    }
  }

  void run() {
    // In order of deadline: every connection joins at the back with the same delay.
    std::deque<Waiting> waiting;
    std::vector<pollfd> polled;
    // When descriptors ran short and no spare was left, the listener is not polled until then.
    std::optional<Clock::time_point> listener_rests;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
      }
      const auto now = Clock::now();
      while (!waiting.empty() && waiting.front().deadline <= now)
        waiting.pop_front();
      if (listener_rests && *listener_rests <= now) {
        listener_rests.reset();
        if (!spare.valid()) spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      }
      std::optional<Clock::time_point> next;
      if (!waiting.empty()) next = waiting.front().deadline;
      if (listener_rests && (!next || *listener_rests < *next)) next = listener_rests;
      int timeout = -1;
      if (next) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count();
        timeout = static_cast<int>(std::min<long long>(left + 1, 60'000));
      }
      // A resting listener is left out of the poll (a negative descriptor is skipped).
      polled.assign({pollfd{wake.get(), POLLIN, 0}, pollfd{listener_rests ? -1 : listener.get(), POLLIN, 0}});
      for (const auto& w : waiting)
        polled.push_back(pollfd{w.fd.get(), POLLIN, 0});
      if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) return;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
      }

      std::size_t kept = 0;
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        const bool leaves = polled[i + 2].revents != 0 && receive(waiting[i]);
        if (!leaves) {
          if (kept != i) waiting[kept] = std::move(waiting[i]);
          ++kept;
        }
      }
      waiting.resize(kept);
      if (polled[0].revents != 0) take_back(waiting);
      if (polled[1].revents != 0 && !accept_all(waiting)) listener_rests = Clock::now() + kListenerRest;
    }
  }
};

Result<std::unique_ptr<HttpAcceptor>> HttpAcceptor::start(const std::string& address, int port,
                                                          HttpAcceptorLimits limits,
                                                          HttpAcceptorHandlers handlers) {
  auto where = loopback_address(address, port);
  if (!where) return make_error(std::strerror(EAFNOSUPPORT));
  auto& [addr, addr_len] = *where;
  UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return system_error();
  if (limits.reuse_address) {
    const int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0 ||
      ::listen(fd.get(), limits.backlog) != 0)
    return system_error();
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return system_error();
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return system_error();

  auto state = std::make_unique<State>();
  state->limits = limits;
  state->handlers = std::move(handlers);
  state->listener = std::move(fd);
  state->wake = std::move(wake);
  state->spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  state->port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&bound)->sin_port
                                                 : reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
  // The listening socket already queues connections; the thread takes them from there.
  State* s = state.get();
  try {
    s->acceptor = std::thread([s] { s->run(); });
  } catch (const std::system_error& failure) {
    return make_error(failure.code().message());
  }
  return std::unique_ptr<HttpAcceptor>(new HttpAcceptor(std::move(state)));
}

HttpAcceptor::HttpAcceptor(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpAcceptor::~HttpAcceptor() {
  stop();
}

void HttpAcceptor::stop() {
  State& s = *state_;
  if (!s.acceptor.joinable()) return;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    // A worker blocked on a peer that does not read returns at once; its answer ends there.
    if (s.limits.at_stop == AnswersAtStop::Cut) {
      for (const int fd : s.serving)
        ::shutdown(fd, SHUT_RDWR);
    }
  }
  s.rouse();
  s.acceptor.join();
  // Only the acceptor starts workers: none starts from here on.
  std::list<State::Worker> workers;
  {
    std::lock_guard lock(s.mutex);
    workers.swap(s.workers);
  }
  for (auto& worker : workers)
    worker.thread.join();
  s.ready.clear();
  s.returned.clear();
  // The port closes here, with every connection not yet taken.
  s.listener.reset();
}

int HttpAcceptor::port() const {
  return state_->port;
}

}  // namespace trovalex
