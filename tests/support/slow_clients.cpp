/*
 * Opens loopback connections that never finish a request. The constructor connects the dripping
 * clients first, then the silent ones, and only then starts the thread that sends each dripping
 * client one more byte per interval. Nothing here changes the two lists after that, so all_waiting
 * reads them without the lock, which covers the stop flag.
 */
#include "support/slow_clients.hpp"

#include <cerrno>
#include <cstdint>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace trovalex::testing {

UniqueFd connect_loopback(const std::string& address, int port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // inet_pton returns 1 only for a numeric address, so a name such as "localhost" fits neither
  // family and gives a default UniqueFd.
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    return {};
  }
  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) return {};
  return fd;
}

std::string read_to_end(const UniqueFd& fd) {
  std::string out;
  char buf[4096];
  // Stops on an orderly close (0) and on an error (-1), including the 10 s receive timeout set by
  // connect_loopback.
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

void send_text(const UniqueFd& fd, const std::string& text) {
  EXPECT_EQ(::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

SlowClients::SlowClients(const std::string& address, int port, int dripping, int silent,
                         std::chrono::milliseconds interval)
    : interval_(interval) {
  for (int i = 0; i < dripping + silent; ++i) {
    UniqueFd fd = connect_loopback(address, port);
    if (!fd.valid()) continue;
    ++connected_;
    if (i < dripping) {
      // The first byte goes at once: a server may drop a connection that stays silent for a moment.
      (void)::send(fd.get(), "G", 1, MSG_NOSIGNAL);
      dripping_.push_back(std::move(fd));
    } else {
      silent_.push_back(std::move(fd));
    }
  }
  dripper_ = std::thread([this] { drip(); });
}

SlowClients::~SlowClients() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  dripper_.join();
}

bool SlowClients::all_waiting() const {
  for (const auto* group : {&dripping_, &silent_}) {
    for (const auto& fd : *group) {
      char byte = 0;
      // Peeking leaves the data unread. 1 means the server sent something and 0 that it closed;
      // only EAGAIN shows an open, quiet connection.
      if (::recv(fd.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0 || errno != EAGAIN) return false;
    }
  }
  return true;
}

void SlowClients::drip() {
  // A request line that goes on for ever: its head never ends.
  const std::string head = "GET /callback?state=";
  std::unique_lock lock(mutex_);
  // A timeout makes wait_for return false and is the tick; true means stopping. Counting starts at
  // 1 because the constructor sent the "G", so the first tick sends "E", and from index 20 on each
  // byte is 'a'.
  for (std::size_t sent = 1; !changed_.wait_for(lock, interval_, [this] { return stopping_; }); ++sent) {
    const char byte = sent < head.size() ? head[sent] : 'a';
    for (const auto& fd : dripping_)
      (void)::send(fd.get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

}  // namespace trovalex::testing
