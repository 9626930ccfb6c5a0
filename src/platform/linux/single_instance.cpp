#include "platform/linux/single_instance.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "app_config.hpp"
#include "core/paths.hpp"

namespace trovalex::gtk {

namespace {

constexpr std::string_view kPoke = "show\n";
constexpr std::string_view kAck = "ok\n";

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

// Pokes the primary and waits for its answer, retrying while it is still setting up.
Result<void> poke(const std::filesystem::path& socket_path) {
  TRY_ASSIGN(sockaddr_un addr, socket_address(socket_path));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.valid() && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      if (::send(fd.get(), kPoke.data(), kPoke.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kPoke.size())) {
        return make_error("instance principale injoignable : " + os_error());
      }
      pollfd p{fd.get(), POLLIN, 0};
      char buffer[8];
      if (::poll(&p, 1, 5000) > 0 && ::recv(fd.get(), buffer, sizeof buffer, 0) > 0) return {};
      return make_error("l'instance principale ne répond pas");
    }
    if (std::chrono::steady_clock::now() > deadline)
      return make_error("instance principale injoignable : " + os_error());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
                                                                std::function<void()> on_second_start,
                                                                Role& role) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  auto instance = std::unique_ptr<SingleInstance>(new SingleInstance());
  const auto lock_path = folder / "instance.lock";
  instance->lock_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!instance->lock_.valid()) return make_error(lock_path.string() + " : " + os_error());
  instance->socket_path_ = folder / "instance.sock";

  if (::flock(instance->lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return make_error(lock_path.string() + " : " + os_error());
    role = Role::Secondary;
    if (auto poked = poke(instance->socket_path_); !poked) return poked.error();
    return instance;
  }

  role = Role::Primary;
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
      on_second_start();
      ::send(peer.get(), kAck.data(), kAck.size(), MSG_NOSIGNAL);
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
