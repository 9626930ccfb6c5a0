/*
 * Carries each browser request from an HTTP server's thread to the connection and brings the
 * answer back. deliver queues a request and blocks; the connection takes it with next and releases
 * it with answer, or releases everyone with close. One mutex guards the queue, the closed flag and
 * the answers. deliver has no time limit, so a request taken with next must be answered or the
 * queue closed.
 */
#include "publish/connect_callback.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/loopback_callback_server.hpp"

namespace trovalex {

CallbackAnswer CallbackQueue::deliver(std::string target) {
  // Shared between this call and whoever takes it with next, so it outlives its removal from the
  // queue.
  auto request = std::make_shared<PendingCallback>();
  request->target = std::move(target);
  std::unique_lock lock(mutex_);
  if (closed_) return {};
  waiting_.push_back(request);
  arrived_.notify_all();
  // notify_all wakes every blocked deliver, so each looks at its own request. An answer given
  // before close is still returned, as it is tested first.
  answered_.wait(lock, [&] { return request->answer.has_value() || closed_; });
  if (request->answer) return *request->answer;
  return {};
}

std::shared_ptr<PendingCallback> CallbackQueue::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // Gives null when the time runs out. close() does not cut this wait short, since the condition
  // looks only at the queue.
  if (!arrived_.wait_for(lock, wait, [&] { return !waiting_.empty(); })) return nullptr;
  auto request = std::move(waiting_.front());
  waiting_.pop_front();
  return request;
}

void CallbackQueue::answer(PendingCallback& request, CallbackAnswer answer) {
  std::lock_guard lock(mutex_);
  // Set under the mutex because deliver reads the answer under it.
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
  explicit HttpCallbackServer(std::unique_ptr<LoopbackCallbackServer> server) : server_(std::move(server)) {}
  int port() const override { return server_->port(); }

 private:
  std::unique_ptr<LoopbackCallbackServer> server_;
};

// True only if socket, bind and listen all succeed, so a system without IPv6 loopback gives false.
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
            // The server hands its requests over one at a time; a closed queue answers at once, so the
            // server's thread is free again before the server goes.
            auto server = LoopbackCallbackServer::start(
                address, port, [&queue](const std::string& target) { return queue.deliver(target); });
            // Null is passed on so that the caller can tell that this address is not available.
            if (!server) return nullptr;
            return std::make_unique<HttpCallbackServer>(std::move(server));
          },
          ipv6_loopback_listens};
}

}  // namespace trovalex
