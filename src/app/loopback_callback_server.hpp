// The small HTTP server on a loopback address that receives a browser's callback (sign-in, account
// connection). Any local program can connect to it, so no peer may hold it: one thread reads the request
// heads of all connections at once, each within a deadline, and only a complete request reaches the
// handler. Every connection carries one request and is closed once it is answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace trovalex {

class HttpAcceptor;

// What the server answers the browser.
struct CallbackAnswer {
  int status = 404;
  std::string body;
  std::string content_type;  // empty for an empty body
};

struct CallbackServerLimits {
  // A request head must arrive whole within this time after its connection opens.
  std::chrono::milliseconds head_deadline{std::chrono::seconds(10)};
  // Connections still sending their head; past this many, the one that has waited longest is closed to
  // make room, so that a crowd of idle connections cannot keep the browser out.
  std::size_t max_waiting = 128;
  // Complete requests in line for the handler; past this many, a newcomer is answered 503 and closed.
  std::size_t max_ready = 32;
};

class LoopbackCallbackServer {
 public:
  // Takes the request target as received (path and query). It runs on the server's own thread, one request
  // at a time, and must return promptly once the server is being destroyed.
  using Handler = std::function<CallbackAnswer(const std::string& target)>;

  // Listens on `address` ("127.0.0.1" or "::1") and `port` (0: the system picks one); none when nothing can
  // listen there. The socket takes SO_REUSEADDR only: with SO_REUSEPORT another program could listen on
  // the same port and receive the callback.
  static std::unique_ptr<LoopbackCallbackServer> start(const std::string& address, int port, Handler handler,
                                                       CallbackServerLimits limits = {});
  ~LoopbackCallbackServer();
  LoopbackCallbackServer(const LoopbackCallbackServer&) = delete;
  LoopbackCallbackServer& operator=(const LoopbackCallbackServer&) = delete;

  int port() const;

 private:
  explicit LoopbackCallbackServer(std::unique_ptr<HttpAcceptor> acceptor);
  std::unique_ptr<HttpAcceptor> acceptor_;
};

}  // namespace trovalex
