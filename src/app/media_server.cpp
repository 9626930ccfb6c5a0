#include "app/media_server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/http_acceptor.hpp"
#include "app_config.hpp"
#include "core/child_process.hpp"
#include "core/regular_file.hpp"

namespace trovalex {

namespace {

// The page plays a few files at once (a preview's video and its sounds, a list's previews), and a player
// may hold its connection for as long as it plays: more workers than that, so that a request the page waits
// on does not queue behind a paused player.
HttpAcceptorLimits media_limits() {
  HttpAcceptorLimits limits;
  // Counted from the moment the connection starts waiting for a head: when it opens, or when the previous
  // answer on a kept-alive connection ends.
  limits.head_deadline = std::chrono::seconds(30);
  limits.max_head = 16 * 1024;
  // Connections waiting for a request head cost a descriptor and nothing else.
  limits.max_waiting = 256;
  limits.max_ready = 64;
  limits.max_workers = 16;
  // An answer streams a file: a peer that stops reading for this long ends the connection.
  limits.send_timeout = std::chrono::seconds(30);
  limits.backlog = 64;
  limits.at_stop = AnswersAtStop::Cut;
  return limits;
}

struct Request {
  std::string method;
  std::string target;
  std::string version;
  std::map<std::string, std::string> headers;  // lower-case names
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool send_whole(int fd, std::string_view data) {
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

// The acceptor reads request heads for all connections at once; a worker answers one complete request at a
// time, and a kept-alive connection goes back to the acceptor between requests.
struct MediaServer::Shared {
  std::shared_ptr<const LocalFileScope> scope;
  // Known once the port is bound, after the acceptor has started: a request that comes before it is refused
  // like one for another host.
  std::atomic<int> port{0};
  std::string secret;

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
    return send_whole(fd, head(status, {{"Content-Length", "0"}}, keep_alive));
  }

  // The refusal of a request that does not come from our page (another host, no secret), or none when it
  // may go to a worker. Only the page knows the secret: anyone else is answered at once, without waiting
  // on them, and their connection ends.
  std::optional<int> refusal(const Request& request) const {
    auto host = request.headers.find("host");
    if (host == request.headers.end() || host->second != "127.0.0.1:" + std::to_string(port)) return 403;
    const std::string prefix = "/" + secret + "/";
    if (request.target.rfind(prefix, 0) != 0) return 404;
    return std::nullopt;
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
      return send_whole(fd, head(416, {{"Content-Range", plan.content_range}, {"Content-Length", "0"}},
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
    if (!send_whole(fd, head(plan.status, headers, keep_alive))) return false;
    if (request.method == "HEAD") return keep_alive;

    std::vector<char> chunk(64 * 1024);
    for (const auto& part : plan.parts) {
      if (plan.multipart && !send_whole(fd, multipart_part_head(boundary, type, part, size))) return false;
      std::uint64_t offset = part.first;
      std::uint64_t left = part.length();
      while (left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        ssize_t n = ::pread(file.get(), chunk.data(), want, static_cast<off_t>(offset));
        if (n <= 0) return false;  // the file shrank: the length sent can no longer be met
        if (!send_whole(fd, std::string_view(chunk.data(), static_cast<std::size_t>(n)))) return false;
        offset += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
      }
    }
    if (plan.multipart && !send_whole(fd, multipart_tail(boundary))) return false;
    return keep_alive;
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

MediaServer::MediaServer(std::shared_ptr<const LocalFileScope> scope) : shared_(std::make_unique<Shared>()) {
  shared_->scope = std::move(scope);
}

MediaServer::~MediaServer() {
  stop();
}

Result<void> MediaServer::start() {
  shared_->secret = random_hex(16);
  Shared* shared = shared_.get();
  HttpAcceptorHandlers handlers;
  handlers.admit = [shared](HttpRequestHead& request) {
    const auto parsed = parse_head(request.head);
    if (!parsed) return false;
    const auto status = shared->refusal(*parsed);
    if (!status) return true;
    const std::string refused = shared->head(*status, {{"Content-Length", "0"}}, false);
    (void)::send(request.fd.get(), refused.data(), refused.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return false;
  };
  handlers.busy = [shared](HttpRequestHead& request) {
    const std::string busy = shared->head(503, {{"Content-Length", "0"}}, false);
    (void)::send(request.fd.get(), busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  };
  handlers.serve = [shared](HttpRequestHead& request) {
    return shared->answer(request.fd.get(), *parse_head(request.head));
  };
  auto acceptor = HttpAcceptor::start("127.0.0.1", 0, media_limits(), std::move(handlers));
  if (!acceptor) return make_error("serveur média : " + acceptor.message());
  acceptor_ = std::move(*acceptor);
  shared_->port = acceptor_->port();
  return {};
}

void MediaServer::stop() {
  if (acceptor_) acceptor_->stop();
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
