#include "app/loopback_callback_server.hpp"

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include <sys/socket.h>

#include "app/http_acceptor.hpp"

namespace trovalex {

namespace {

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
void finish(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
}

void refuse(int fd, int status) {
  const std::string text = reply_text(CallbackAnswer{status, "", ""}, false);
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  finish(fd);
}

}  // namespace

std::unique_ptr<LoopbackCallbackServer> LoopbackCallbackServer::start(const std::string& address, int port,
                                                                      Handler handler,
                                                                      CallbackServerLimits limits) {
  HttpAcceptorLimits shared;
  shared.head_deadline = limits.head_deadline;
  shared.max_waiting = limits.max_waiting;
  shared.max_ready = limits.max_ready;
  // The handler is called one request at a time, as its owners expect.
  shared.max_workers = 1;
  // An answer is a few kilobytes at most and fits the socket's buffer; a peer that never reads still cannot
  // hold the worker longer than this.
  shared.send_timeout = std::chrono::seconds(5);
  shared.backlog = 128;
  shared.at_stop = AnswersAtStop::Finish;
  // A callback may name a fixed port, where connections of an earlier server may still be closing: they
  // must not keep this one from listening.
  shared.reuse_address = true;

  HttpAcceptorHandlers handlers;
  // A head whose first line is no HTTP request line never reaches the handler.
  handlers.admit = [](HttpRequestHead& request) {
    if (read_request_line(request.head)) return true;
    refuse(request.fd.get(), 400);
    return false;
  };
  handlers.busy = [](HttpRequestHead& request) { refuse(request.fd.get(), 503); };
  handlers.serve = [handler = std::move(handler)](HttpRequestHead& request) {
    const RequestLine line = *read_request_line(request.head);
    const CallbackAnswer answer = handler(line.target);
    send_all(request.fd.get(), reply_text(answer, line.method != "HEAD"));
    finish(request.fd.get());
    return false;  // one request a connection
  };
  auto acceptor = HttpAcceptor::start(address, port, shared, std::move(handlers));
  if (!acceptor) return nullptr;
  return std::unique_ptr<LoopbackCallbackServer>(new LoopbackCallbackServer(std::move(*acceptor)));
}

LoopbackCallbackServer::LoopbackCallbackServer(std::unique_ptr<HttpAcceptor> acceptor)
    : acceptor_(std::move(acceptor)) {}

// The port closes here, with every connection not yet answered.
LoopbackCallbackServer::~LoopbackCallbackServer() = default;

int LoopbackCallbackServer::port() const {
  return acceptor_->port();
}

}  // namespace trovalex
