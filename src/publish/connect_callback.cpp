#include "publish/connect_callback.hpp"

#include <atomic>
#include <thread>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace trovalex {

CallbackAnswer CallbackQueue::deliver(std::string target) {
  auto request = std::make_shared<PendingCallback>();
  request->target = std::move(target);
  std::unique_lock lock(mutex_);
  if (closed_) return {};
  waiting_.push_back(request);
  arrived_.notify_all();
  answered_.wait(lock, [&] { return request->answer.has_value() || closed_; });
  if (request->answer) return *request->answer;
  return {};
}

std::shared_ptr<PendingCallback> CallbackQueue::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, wait, [&] { return !waiting_.empty(); })) return nullptr;
  auto request = std::move(waiting_.front());
  waiting_.pop_front();
  return request;
}

void CallbackQueue::answer(PendingCallback& request, CallbackAnswer answer) {
  std::lock_guard lock(mutex_);
  request.answer = std::move(answer);
  answered_.notify_all();
}

void CallbackQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  waiting_.clear();
  answered_.notify_all();
}

namespace {

class HttpCallbackServer : public CallbackServer {
 public:
  explicit HttpCallbackServer(CallbackQueue& queue) {
    // SO_REUSEADDR only, never the library's SO_REUSEPORT.
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // One request per connection and a short idle wait, so that stopping never waits long for a browser
    // that keeps a connection open.
    server_.set_keep_alive_max_count(1);
    server_.set_keep_alive_timeout(1);
    auto handle = [&queue](const httplib::Request& req, httplib::Response& res) {
      CallbackAnswer answer = queue.deliver(req.target);
      res.status = answer.status;
      if (!answer.body.empty() || !answer.content_type.empty())
        res.set_content(answer.body, answer.content_type.c_str());
    };
    for (auto route : {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put,
                       &httplib::Server::Delete, &httplib::Server::Options}) {
      (server_.*route)(".*", handle);
    }
    server_.Patch(".*", handle);
  }

  ~HttpCallbackServer() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool listen(const std::string& address, int port) {
    if (port == 0) {
      port_ = server_.bind_to_any_port(address);
      if (port_ <= 0) return false;
    } else {
      if (!server_.bind_to_port(address, port)) return false;
      port_ = port;
    }
    // A stop that comes before the server runs is ignored, so nothing goes on until it listens (or its loop
    // has already ended).
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      done_ = true;
    });
    while (!server_.is_running() && !done_)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

  int port() const override { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> done_ = false;
  int port_ = 0;
};

bool ipv6_loopback_listens() {
  const int sock = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = 0;
  const bool listens = ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       ::listen(sock, 1) == 0;
  ::close(sock);
  return listens;
}

}  // namespace

CallbackListeners loopback_listeners() {
  return {[](const std::string& address, int port, CallbackQueue& queue) -> std::unique_ptr<CallbackServer> {
            auto server = std::make_unique<HttpCallbackServer>(queue);
            if (!server->listen(address, port)) return nullptr;
            return server;
          },
          ipv6_loopback_listens};
}

}  // namespace trovalex
