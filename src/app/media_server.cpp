#include "app/media_server.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "app_config.hpp"
#include "core/child_process.hpp"
#include "core/regular_file.hpp"

namespace trovalex {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHead = 16 * 1024;
// A request head must arrive whole within this time, counted from the moment the connection starts waiting
// for it: when it opens, or when the previous answer on a kept-alive connection ends.
constexpr auto kHeadDeadline = std::chrono::seconds(30);
// An answer that the peer stops reading for this long ends the connection.
constexpr int kSendTimeoutSecs = 30;
// Connections waiting for a request head cost a descriptor and nothing else; past this many, the one that
// has waited longest makes room for a newcomer.
constexpr std::size_t kMaxWaiting = 256;
// Threads that answer complete requests, and complete requests in line for one of them.
constexpr int kMaxWorkers = 16;
constexpr std::size_t kMaxQueued = 64;

struct Request {
  std::string method;
  std::string target;
  std::string version;
  std::map<std::string, std::string> headers;  // lower-case names
};

// A connection waiting for its next request head.
struct Waiting {
  UniqueFd fd;
  std::string buffer;
  Clock::time_point deadline;
};

// A complete request waiting for a thread to answer it, with what the peer sent after its head.
struct Ready {
  UniqueFd fd;
  Request request;
  std::string rest;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads a request head (without its final empty line); none when it cannot be read.
std::optional<Request> parse_head(const std::string& head) {
  Request request;
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  request.version = first.substr(sp2 + 1);
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    request.headers[lower(line.substr(0, colon))] = value;
  }
  return request;
}

std::string status_text(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    case 503:
      return "Service Unavailable";
    default:
      return "Bad Request";
  }
}

}  // namespace

// One thread (the acceptor) takes connections and reads request heads for all of them at once; only a
// complete request is handed to a worker thread. A peer that sends its head slowly, or never, holds a
// descriptor until its deadline and no thread; a kept-alive connection goes back to the acceptor between
// requests.
struct MediaServer::Shared : std::enable_shared_from_this<MediaServer::Shared> {
  std::shared_ptr<const LocalFileScope> scope;
  UniqueFd listener;
  UniqueFd wake;  // an eventfd: workers and stop() rouse the acceptor
  int port = 0;
  std::string secret;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::deque<Ready> ready;        // complete requests in line for a worker
  std::vector<Waiting> returned;  // kept-alive connections handed back by the workers
  int workers = 0;

  void rouse() const {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  std::string head(int status, const std::vector<std::pair<std::string, std::string>>& extra,
                   bool keep_alive) const {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
    out += "Access-Control-Allow-Origin: " + std::string(config::kAppOrigin) + "\r\n";
    out += "Accept-Ranges: bytes\r\nCache-Control: no-store\r\n";
    out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    for (const auto& [k, v] : extra)
      out += k + ": " + v + "\r\n";
    return out + "\r\n";
  }

  bool answer_error(int fd, int status, bool keep_alive) const {
    return send_all(fd, head(status, {{"Content-Length", "0"}}, keep_alive));
  }

  // Answers one request; false when the connection must end.
  bool answer(int fd, const Request& request) const {
    const bool http11 = request.version == "HTTP/1.1";
    auto connection = request.headers.find("connection");
    const bool keep_alive =
        http11 ? !(connection != request.headers.end() && lower(connection->second) == "close")
               : (connection != request.headers.end() && lower(connection->second) == "keep-alive");

    auto host = request.headers.find("host");
    if (host == request.headers.end() || host->second != "127.0.0.1:" + std::to_string(port)) {
      answer_error(fd, 403, false);
      return false;
    }
    if (request.method != "GET" && request.method != "HEAD")
      return answer_error(fd, 405, keep_alive) && keep_alive;

    std::string target = request.target.substr(0, request.target.find_first_of("?#"));
    const std::string prefix = "/" + secret + "/";
    if (target.rfind(prefix, 0) != 0) return answer_error(fd, 404, keep_alive) && keep_alive;
    const auto decoded = percent_decode_path(target.substr(prefix.size() - 1));
    if (!decoded) return answer_error(fd, 404, keep_alive) && keep_alive;
    const std::filesystem::path path(*decoded);
    if (!scope->allows(path)) return answer_error(fd, 403, keep_alive) && keep_alive;

    // A named pipe or a device under the folder would otherwise hold the thread until someone writes to
    // it. Only a regular file is served.
    auto opened = open_regular_file(path);
    if (!opened) return answer_error(fd, 404, keep_alive) && keep_alive;
    const UniqueFd file = std::move(opened->fd);
    const auto size = static_cast<std::uint64_t>(opened->info.st_size);
    std::optional<std::string> range;
    if (auto r = request.headers.find("range"); r != request.headers.end()) range = r->second;
    const RangePlan plan = plan_range(range, size);
    const std::string type = local_content_type(path);

    if (plan.status == 416) {
      return send_all(fd, head(416, {{"Content-Range", plan.content_range}, {"Content-Length", "0"}},
                               keep_alive)) &&
             keep_alive;
    }
    const std::string boundary = plan.multipart ? random_hex(12) : std::string();
    std::uint64_t length = 0;
    for (const auto& part : plan.parts) {
      length += part.length();
      if (plan.multipart) length += multipart_part_head(boundary, type, part, size).size();
    }
    if (plan.multipart) length += multipart_tail(boundary).size();

    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("Content-Type",
                         plan.multipart ? "multipart/byteranges; boundary=" + boundary : type);
    headers.emplace_back("Content-Length", std::to_string(length));
    if (!plan.multipart && plan.status == 206) headers.emplace_back("Content-Range", plan.content_range);
    if (!send_all(fd, head(plan.status, headers, keep_alive))) return false;
    if (request.method == "HEAD") return keep_alive;

    std::vector<char> chunk(64 * 1024);
    for (const auto& part : plan.parts) {
      if (plan.multipart && !send_all(fd, multipart_part_head(boundary, type, part, size))) return false;
      std::uint64_t offset = part.first;
      std::uint64_t left = part.length();
      while (left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        ssize_t n = ::pread(file.get(), chunk.data(), want, static_cast<off_t>(offset));
        if (n <= 0) return false;  // the file shrank: the length sent can no longer be met
        if (!send_all(fd, std::string_view(chunk.data(), static_cast<std::size_t>(n)))) return false;
        offset += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
      }
    }
    if (plan.multipart && !send_all(fd, multipart_tail(boundary))) return false;
    return keep_alive;
  }

  // Answers the requests in line, then ends; a kept-alive connection goes back to the acceptor.
  void work() {
    for (;;) {
      Ready job;
      {
        std::lock_guard lock(mutex);
        if (ready.empty()) {
          --workers;
          return;
        }
        job = std::move(ready.front());
        ready.pop_front();
      }
      const bool keep_alive = !stopping && answer(job.fd.get(), job.request);
      if (!keep_alive || stopping) continue;
      {
        std::lock_guard lock(mutex);
        returned.push_back(Waiting{std::move(job.fd), std::move(job.rest), {}});
      }
      rouse();
    }
  }

  // Puts a complete request in line, with a worker for it when fewer than the most are at work.
  void hand_over(Ready job) {
    std::lock_guard lock(mutex);
    if (ready.size() >= kMaxQueued) {
      const std::string busy = head(503, {{"Content-Length", "0"}}, false);
      (void)::send(job.fd.get(), busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      return;
    }
    ready.push_back(std::move(job));
    if (workers >= kMaxWorkers) return;
    ++workers;
    std::thread([self = shared_from_this()] { self->work(); }).detach();
  }

  // Takes the next request out of what the connection sent so far. True when the connection leaves the
  // waiting list: its request went to a worker, or it sent something unreadable or too long.
  bool advance(Waiting& waiting) {
    const auto end = waiting.buffer.find("\r\n\r\n");
    if (end == std::string::npos) return waiting.buffer.size() > kMaxHead;
    auto request = parse_head(waiting.buffer.substr(0, end));
    if (!request) return true;
    hand_over(Ready{std::move(waiting.fd), std::move(*request), waiting.buffer.substr(end + 4)});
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
      if (waiting.size() >= kMaxWaiting) waiting.pop_front();
      waiting.push_back(Waiting{std::move(connection), {}, Clock::now() + kHeadDeadline});
    }
  }

  void run_acceptor() {
    // In order of deadline: new and returned connections join at the back with the same delay.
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
        const short events = polled[i + 2].revents;
        const bool leaves = events != 0 && receive(waiting[i]);
        if (!leaves) {
          if (kept != i) waiting[kept] = std::move(waiting[i]);
          ++kept;
        }
      }
      waiting.resize(kept);

      if (polled[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake.get(), &count, sizeof count);
        std::vector<Waiting> back;
        {
          std::lock_guard lock(mutex);
          back.swap(returned);
        }
        for (auto& w : back) {
          if (advance(w)) continue;
          w.deadline = Clock::now() + kHeadDeadline;
          if (waiting.size() >= kMaxWaiting) waiting.pop_front();
          waiting.push_back(std::move(w));
        }
      }
      if (polled[1].revents != 0) accept_all(waiting);
    }
    std::lock_guard lock(mutex);
    ready.clear();
    returned.clear();
  }
};

std::string random_hex(std::size_t bytes) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();
  return hex;
}

MediaServer::MediaServer(std::shared_ptr<const LocalFileScope> scope) : shared_(std::make_shared<Shared>()) {
  shared_->scope = std::move(scope);
}

MediaServer::~MediaServer() {
  stop();
}

Result<void> MediaServer::start() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return make_error(std::string("serveur média : ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 64) != 0) {
    return make_error(std::string("serveur média : ") + std::strerror(errno));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return make_error(std::string("serveur média : ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  shared_->port = ntohs(addr.sin_port);
  shared_->secret = random_hex(16);
  shared_->listener = std::move(fd);
  shared_->wake = std::move(wake);

  acceptor_ = std::thread([shared = shared_] { shared->run_acceptor(); });
  return {};
}

void MediaServer::stop() {
  if (!acceptor_.joinable()) return;
  shared_->stopping = true;
  shared_->rouse();
  acceptor_.join();
  shared_->listener.reset();
}

int MediaServer::port() const {
  return shared_->port;
}

std::string MediaServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(shared_->port) + "/" + shared_->secret;
}

std::string MediaServer::url_for(const std::filesystem::path& file) const {
  return base_url() + percent_encode_path(file.string());
}

}  // namespace trovalex
