// The local callback servers of a TikTok connection: HTTP servers on the loopback addresses that hand every
// request they receive to one queue, which the connection reads and answers in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "publish/connect_page.hpp"

namespace trovalex {

// One request waiting for the connection's answer.
struct PendingCallback {
  std::string target;  // the request target as received: path and query
  std::optional<CallbackAnswer> answer;
};

class CallbackQueue {
 public:
  // A server's side: queues the request target and waits until the connection answers it. A closed queue
  // answers 404 with an empty body at once.
  CallbackAnswer deliver(std::string target);

  // The connection's side: the oldest request not yet taken, waiting at most `wait` for one.
  std::shared_ptr<PendingCallback> next(std::chrono::milliseconds wait);
  void answer(PendingCallback& request, CallbackAnswer answer);

  // Takes no more requests; those still waiting get 404 with an empty body.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable answered_;
  std::deque<std::shared_ptr<PendingCallback>> waiting_;
  bool closed_ = false;
};

// One HTTP server listening on a loopback address, serving from a thread of its own. Its port closes when
// it is destroyed.
class CallbackServer {
 public:
  virtual ~CallbackServer() = default;
  virtual int port() const = 0;
};

struct CallbackListeners {
  // Starts a server on `address` ("127.0.0.1" or "::1") and `port` (0: the system picks one) that hands its
  // requests to `queue`, which must outlive it; none when nothing can listen there.
  std::function<std::unique_ptr<CallbackServer>(const std::string& address, int port, CallbackQueue& queue)>
      start;
  // Whether a listening socket can be opened on [::1] (port 0, closed again at once).
  std::function<bool()> probe_ipv6;
};

// Loopback callback servers (app/loopback_callback_server.hpp): SO_REUSEADDR only, and no slow local peer
// can hold them up.
CallbackListeners loopback_listeners();

}  // namespace trovalex
