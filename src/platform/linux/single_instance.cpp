#include "platform/linux/single_instance.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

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

// Pokes the primary until it answers. True when the primary brought its window forward; false once
// `gone` (asked after each poke with its answer) says it is gone, and then `was_ending` tells whether it
// said it was ending first.
Result<bool> poke_primary(const sockaddr_un& addr, const std::function<Result<bool>(Answer)>& gone,
                          bool& was_ending) {
  const auto start = std::chrono::steady_clock::now();
  bool ending = false;
  std::string error;
  while (true) {
    const Answer answer = poke_once(addr, error);
    switch (answer) {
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
    TRY_ASSIGN(const bool over, gone(answer));
    if (over) {
      was_ending = ending;
      return false;
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (ending && waited > kEndingWait) return make_error("l'instance principale ne se termine pas");
    if (!ending && waited > kSetUpWait) return make_error("instance principale injoignable : " + error);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The lock file, opened as open_lock_file opens it, an empty folder at its name replaced. One that holds
// something is refused with the way out: nothing of this program puts anything there.
Result<UniqueFd> open_instance_lock(const std::filesystem::path& path) {
  auto opened = open_lock_file_over_empty_folder(path);
  if (opened) return std::move(opened).value();
  if (opened.failure().system_error == ENOTEMPTY)
    return make_error(path.string() + " est un dossier, qui n'est pas vide : retirez-le pour démarrer");
  return opened.error();
}

// How many times a lock whose file lost its name as soon as it was locked is taken again.
constexpr int kRetakes = 8;

// Takes the lock without waiting, on the file at `path` (opened into `fd` when `fd` holds none). True when
// held; false when another start holds it, `fd` then kept to try again. A lock taken on a file that has lost
// its name meanwhile (removed, or replaced by a link or another file) locks no one out: it is taken again on
// what stands at the name now.
Result<bool> try_lock(UniqueFd& fd, const std::filesystem::path& path) {
  for (int retake = 0;; ++retake) {
    if (!fd.valid()) {
      TRY_ASSIGN(fd, open_instance_lock(path));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) {
        // The file waited on may have lost its name meanwhile: the next try opens what stands there.
        if (!names_lock_file(path, fd.get())) fd.reset();
        return false;
      }
      return make_error("verrou d'instance : " + os_error());
    }
    if (names_lock_file(path, fd.get())) return true;
    if (retake >= kRetakes) return make_error(path.string() + " : remplacé à chaque prise du verrou");
    fd.reset();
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
  instance->socket_path_ = folder / "instance.sock";
  const auto addr = socket_address(instance->socket_path_);
  bool was_ending = false;

  role = Role::Primary;
  auto locked = try_lock(instance->lock_, lock_path);
  if (!locked) {
    // No lock to hold: this start never runs as the first one. A primary that listens is poked, as a
    // second start pokes it; else the start fails with the reason.
    role = Role::Secondary;
    if (addr) {
      auto shown = poke_primary(
          *addr, [](Answer answer) -> Result<bool> { return answer != Answer::Ending; }, was_ending);
      if (shown && *shown) return instance;
    }
    return make_error("verrou d'instance non pris, " + locked.message());
  }
  if (!*locked) {
    role = Role::Secondary;
    if (!addr) return addr.error();
    TRY_ASSIGN(bool shown,
               poke_primary(
                   *addr, [&](Answer) { return try_lock(instance->lock_, lock_path); }, was_ending));
    if (shown) return instance;
    // The primary was quitting and has ended: this start goes on in its place.
    role = Role::Successor;
  }
  // This start holds the lock and runs as the first one from here on, even when its socket cannot be set
  // up (later starts then cannot reach it, and end).
  const auto unreachable = [&instance](const std::string& reason) {
    std::fprintf(stderr, "[app] instance unique : %s : %s\n", instance->socket_path_.c_str(), reason.c_str());
    return std::move(instance);
  };
  if (!addr) return unreachable(addr.message());
  // The lock is ours, yet a primary may still run: one whose lock file lost its name (removed, or replaced
  // under it) still listens at its socket. It is poked as a second start pokes it; one that is ending is
  // waited for.
  TRY_ASSIGN(
      bool shown,
      poke_primary(
          *addr, [](Answer answer) -> Result<bool> { return answer == Answer::Unreachable; }, was_ending));
  if (shown) {
    role = Role::Secondary;
    instance->lock_.reset();
    return instance;
  }
  if (was_ending) role = Role::Successor;
  ::unlink(instance->socket_path_.c_str());  // left by a run that ended without cleaning up
  instance->listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!instance->listener_.valid() ||
      ::bind(instance->listener_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(instance->listener_.get(), 8) != 0) {
    const std::string reason = os_error();
    instance->listener_.reset();
    return unreachable(reason);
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
