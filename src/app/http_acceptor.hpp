// What the program's loopback HTTP servers (the media server, the browser's callback) share. Any local
// program can connect to them, so no peer may hold one: one thread takes the connections and reads the
// request heads of all of them at once, each within a deadline and a size cap, and only a complete request
// reaches a worker thread. A peer that sends its head slowly, or never, costs a descriptor until its
// deadline and holds no thread. Every thread is joined when the acceptor stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/child_process.hpp"
#include "core/result.hpp"

namespace trovalex {

// A connection whose request head has arrived whole.
struct HttpRequestHead {
  UniqueFd fd;
  std::string head;  // without its final empty line
  std::string rest;  // what the peer sent after it
};

// What stop() does to the answers being sent when it comes.
enum class AnswersAtStop {
  // They end first: answers small enough to fit the socket's buffer, which the owner may just have decided
  // (the page that tells the browser its sign-in worked); the send timeout still bounds a peer that does not
  // read.
  Finish,
  // They end where they are: answers that stream a file, which a peer that stops reading would otherwise
  // hold for as long as it likes.
  Cut,
};

struct HttpAcceptorLimits {
  // A head must arrive whole within this time, counted from the moment its connection starts waiting for
  // it: when it opens, or when the previous answer on a kept-alive connection ends.
  std::chrono::milliseconds head_deadline{std::chrono::seconds(10)};
  // A head longer than this, its final empty line included, ends its connection unanswered.
  std::size_t max_head = 16 * 1024;
  // Connections waiting for a head; past this many, the one that has waited longest is closed to make room,
  // so that a crowd of idle connections cannot keep a legitimate client out.
  std::size_t max_waiting = 128;
  // Complete requests in line for a worker; past this many, a newcomer gets the owner's busy answer.
  std::size_t max_ready = 32;
  // Worker threads, started as requests come and ended when none is in line.
  std::size_t max_workers = 1;
  // An answer that the peer stops reading for this long ends the connection.
  std::chrono::seconds send_timeout{5};
  int backlog = 128;
  AnswersAtStop at_stop = AnswersAtStop::Finish;
  // SO_REUSEADDR, so that a fixed port can be taken again at once. Never SO_REUSEPORT: another program
  // could then listen on the same port and receive what is meant for us.
  bool reuse_address = false;
};

struct HttpAcceptorHandlers {
  // On the acceptor thread, with a complete head: whether it goes in line. A refused request may be answered
  // here, without blocking; its connection closes afterwards. Requests that a stranger can make are best
  // refused here: a worker answering them would wait on a peer that does not read.
  std::function<bool(HttpRequestHead&)> admit;
  // On the acceptor thread, for a request that finds the line full: its answer, sent without blocking. The
  // connection closes afterwards.
  std::function<void(HttpRequestHead&)> busy;
  // On a worker thread: answers the request. True keeps the connection for its next request, whose first
  // bytes may already be in `rest`; false closes it.
  std::function<bool(HttpRequestHead&)> serve;
  // Starts a worker thread running its argument; empty: an ordinary std::thread. When no thread can start
  // (std::system_error: the system's threads have run out), a request that no worker at work will take
  // gets the `busy` answer, and the acceptor goes on.
  std::function<std::thread(std::function<void()>)> start_worker;
};

class HttpAcceptor {
 public:
  // Listens on `address` ("127.0.0.1" or "::1") and `port` (0: the system picks one) and starts taking
  // connections; the error is the system's reason when nothing can listen there, or no thread can take the
  // connections.
  static Result<std::unique_ptr<HttpAcceptor>> start(const std::string& address, int port,
                                                     HttpAcceptorLimits limits,
                                                     HttpAcceptorHandlers handlers);
  ~HttpAcceptor();
  HttpAcceptor(const HttpAcceptor&) = delete;
  HttpAcceptor& operator=(const HttpAcceptor&) = delete;

  // Ends every connection (the ones being answered as `at_stop` says), joins every thread and closes the
  // port. Requests still in line are closed unanswered.
  void stop();

  int port() const;

  struct State;

 private:
  explicit HttpAcceptor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace trovalex
