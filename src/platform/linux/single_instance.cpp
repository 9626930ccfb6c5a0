#include "platform/linux/single_instance.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "app_config.hpp"
#include "core/atomic_file.hpp"
#include "core/paths.hpp"

namespace trovalex::gtk {

namespace {

constexpr std::string_view kPoke = "show\n";
constexpr std::string_view kAck = "ok\n";
constexpr std::string_view kEnding = "ending\n";
// How long a second start waits for the primary to connect (it may still be setting up), and for an ending
// primary to end: its children get a few seconds of grace before it goes.
constexpr auto kSetUpWait = std::chrono::seconds(5);
constexpr auto kEndingWait = std::chrono::seconds(30);

std::string os_error() {
  return std::strerror(errno);
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path)
    return make_error("chemin de socket trop long : " + path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

enum class Answer {
  Shown,        // the primary brings its window forward
  Ending,       // the primary is quitting: it says so, or closes the connection unanswered as it ends
  Unreachable,  // nobody listens (yet)
  Silent,       // connected, and no answer
};

// One poke of the primary. `error` keeps the reason of an Unreachable.
Answer poke_once(const sockaddr_un& addr, std::string& error) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error = os_error();
    return Answer::Unreachable;
  }
  if (::send(fd.get(), kPoke.data(), kPoke.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kPoke.size()))
    return Answer::Ending;
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return Answer::Silent;
  char buffer[16];
  const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
  return n > 0 && std::string_view(buffer, static_cast<size_t>(n)) == kAck ? Answer::Shown : Answer::Ending;
}

// A second start: pokes the primary until it answers. True when the primary brought its window forward;
// false when it ended meanwhile and `lock_fd` now holds the lock, so that this start takes its place.
Result<bool> poke_primary(int lock_fd, const std::filesystem::path& socket_path) {
  TRY_ASSIGN(sockaddr_un addr, socket_address(socket_path));
  const auto start = std::chrono::steady_clock::now();
  bool ending = false;
  std::string error;
  while (true) {
    switch (poke_once(addr, error)) {
      case Answer::Shown:
        return true;
      case Answer::Silent:
        return make_error("l'instance principale ne répond pas");
      case Answer::Ending:
        ending = true;
        break;
      case Answer::Unreachable:
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return false;
    if (errno != EWOULDBLOCK) return make_error("verrou d'instance : " + os_error());
    const auto waited = std::chrono::steady_clock::now() - start;
    if (ending && waited > kEndingWait) return make_error("l'instance principale ne se termine pas");
    if (!ending && waited > kSetUpWait) return make_error("instance principale injoignable : " + error);
  }
}

}  // namespace

std::filesystem::path instance_folder(const std::filesystem::path& data_dir) {
  if (auto runtime = system_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') {
    return std::filesystem::path(*runtime) / std::string(config::kIdentifier);
  }
  return data_dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& folder,
                                                                std::function<bool()> on_second_start,
                                                                Role& role) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  auto instance = std::unique_ptr<SingleInstance>(new SingleInstance());
  const auto lock_path = folder / "instance.lock";
  auto lock = open_lock_file(lock_path);
  if (!lock) return lock.error();
  instance->lock_ = std::move(lock).value();
  instance->socket_path_ = folder / "instance.sock";

  role = Role::Primary;
  if (::flock(instance->lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return make_error(lock_path.string() + " : " + os_error());
    role = Role::Secondary;
    TRY_ASSIGN(bool shown, poke_primary(instance->lock_.get(), instance->socket_path_));
    if (shown) return instance;
    // The primary was quitting and has ended: this start goes on in its place.
    role = Role::Successor;
  }
  TRY_ASSIGN(sockaddr_un addr, socket_address(instance->socket_path_));
  ::unlink(instance->socket_path_.c_str());  // left by a run that ended without cleaning up
  instance->listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!instance->listener_.valid() ||
      ::bind(instance->listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(instance->listener_.get(), 8) != 0) {
    return make_error(instance->socket_path_.string() + " : " + os_error());
  }
  ::chmod(instance->socket_path_.c_str(), 0600);
  instance->thread_ = std::thread([fd = instance->listener_.get(), stopping = instance->stopping_,
                                   on_second_start = std::move(on_second_start)] {
    while (!*stopping) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 250) <= 0) continue;
      UniqueFd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid()) continue;
      // Only the same user can reach the socket (0700 folder, 0600 socket); check the peer all the same.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid())
        continue;
      pollfd q{peer.get(), POLLIN, 0};
      char buffer[16];
      if (::poll(&q, 1, 2000) <= 0 || ::recv(peer.get(), buffer, sizeof buffer, 0) <= 0) continue;
      const std::string_view answer = on_second_start() ? kAck : kEnding;
      ::send(peer.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  });
  return instance;
}

SingleInstance::~SingleInstance() {
  *stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_.valid()) ::unlink(socket_path_.c_str());
}

}  // namespace trovalex::gtk
