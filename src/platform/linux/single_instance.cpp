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
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/atomic_file.hpp"
#include "core/regular_file.hpp"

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

// The address of the socket at `path`, in the folder open at `folder_fd`. A path longer than an address
// holds (a data folder deep in the tree) is reached through the folder held open, by a short path of this
// process's own that leads to the same file.
Result<sockaddr_un> socket_address(const std::filesystem::path& path, int folder_fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = path.native();
  if (name.size() >= sizeof addr.sun_path && folder_fd >= 0)
    name = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + path.filename().string();
  if (name.size() >= sizeof addr.sun_path) return make_error("chemin de socket trop long : " + path.string());
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  return addr;
}

// Removes the socket at `path`, in the folder open at `folder_fd` when it is (its path may be too long).
void remove_socket(int folder_fd, const std::filesystem::path& path) {
  if (folder_fd >= 0) {
    ::unlinkat(folder_fd, path.filename().c_str(), 0);
  } else {
    ::unlink(path.c_str());
  }
}

// The name of the user `uid`, or its number.
std::string user_name(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(4096, '\0');
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

// The process that holds a lock on the file at `path`, as the system lists its file locks; 0 when none does
// (or it cannot be told).
long lock_holder(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  auto listing = read_regular_file("/proc/locks", 4 << 20);
  if (!listing) return 0;
  const std::string& text = listing.value();
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953127 0 EOF"; a waiter's line has "->" after the number.
    char kind[16];
    char mode[16];
    char access[16];
    long pid = 0;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    unsigned long inode = 0;
    if (line.find("->") != std::string::npos) continue;
    if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid,
                    &major_number, &minor_number, &inode) != 7)
      continue;
    if (major_number == major(info.st_dev) && minor_number == minor(info.st_dev) && inode == info.st_ino &&
        pid > 0)
      return pid;
  }
  return 0;
}

// Names the process `pid` in `refusal`: its program and whether it runs as another user.
void name_process(StartRefusal& refusal, long pid) {
  refusal.pid = pid;
  if (pid <= 0) return;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (auto comm = read_regular_file(proc + "/comm", 4096)) {
    std::string name = comm.value();
    while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
      name.pop_back();
    refusal.program = name;
  }
  struct stat info {};
  refusal.pid_of_other_user = ::stat(proc.c_str(), &info) == 0 && info.st_uid != ::getuid();
}

// Why the lock file at `lock` in the data folder `folder` could not be opened (system error `err`).
StartRefusal open_refusal(const std::filesystem::path& folder, const std::filesystem::path& lock, int err,
                          const std::string& message) {
  StartRefusal refusal;
  refusal.folder = folder.string();
  refusal.path = lock.string();
  refusal.detail = err != 0 ? std::strerror(err) : message;
  if (err == ENOTEMPTY) {
    refusal.kind = StartRefusal::Kind::FolderAtLock;
    return refusal;
  }
  const uid_t me = ::getuid();
  if (err == EACCES || err == EPERM) {
    // What a start under sudo leaves: the lock, or the data folder itself, made by another user. Only these
    // two are named: a folder above the data folder belongs to whoever made the system.
    for (const auto& path : {lock, folder}) {
      struct stat info {};
      if (::lstat(path.c_str(), &info) == 0 && info.st_uid != me) {
        refusal.kind = StartRefusal::Kind::OtherUser;
        refusal.path = path.string();
        refusal.owner = user_name(info.st_uid);
        refusal.user = user_name(me);
        name_process(refusal, lock_holder(lock));
        return refusal;
      }
    }
  }
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOSPC:
    case EDQUOT:
    case ENOENT:
    case ENOTDIR:
      refusal.kind = StartRefusal::Kind::NotWritable;
      break;
    default:
      refusal.kind = StartRefusal::Kind::Other;
  }
  return refusal;
}

enum class Answer {
  Shown,        // the primary brings its window forward
  Ending,       // the primary is quitting: it says so, or closes the connection unanswered as it ends
  Unreachable,  // nobody listens (yet)
  Silent,       // connected, and no answer
};

// Where an instance lives: its data folder, and its lock there.
struct Place {
  std::filesystem::path folder;
  std::filesystem::path lock;
};

// One poke of the primary. `error` keeps the reason of an Unreachable, `peer` the process that listens
// (when the connection was made).
Answer poke_once(const sockaddr_un& addr, std::string& error, long& peer) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error = os_error();
    return Answer::Unreachable;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) peer = cred.pid;
  if (::send(fd.get(), kPoke.data(), kPoke.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kPoke.size()))
    return Answer::Ending;
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return Answer::Silent;
  char buffer[16];
  const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
  return n > 0 && std::string_view(buffer, static_cast<size_t>(n)) == kAck ? Answer::Shown : Answer::Ending;
}

// Names in `why` the process that keeps this start from running: `pid`, else the lock's holder.
void refuse_for_process(StartRefusal& why, StartRefusal::Kind kind, const Place& place, long pid) {
  why = StartRefusal{};
  why.kind = kind;
  why.folder = place.folder.string();
  why.path = place.lock.string();
  name_process(why, pid > 0 ? pid : lock_holder(place.lock));
}

// Pokes the primary until it answers. True when the primary brought its window forward; false once
// `gone` (asked after each poke with its answer) says it is gone, and then `was_ending` tells whether it
// said it was ending first. A primary that does not answer, or does not end, fails the start: `why` says
// which process it is.
Result<bool> poke_primary(const sockaddr_un& addr, const std::function<Result<bool>(Answer)>& gone,
                          bool& was_ending, const Place& place, StartRefusal& why) {
  const auto start = std::chrono::steady_clock::now();
  bool ending = false;
  std::string error;
  long peer = 0;
  while (true) {
    const Answer answer = poke_once(addr, error, peer);
    switch (answer) {
      case Answer::Shown:
        return true;
      case Answer::Silent:
        refuse_for_process(why, StartRefusal::Kind::NotAnswering, place, peer);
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
    if (ending && waited > kEndingWait) {
      refuse_for_process(why, StartRefusal::Kind::NotEnding, place, peer);
      return make_error("l'instance principale ne se termine pas");
    }
    if (!ending && waited > kSetUpWait) {
      refuse_for_process(why, StartRefusal::Kind::NotAnswering, place, 0);
      return make_error("instance principale injoignable : " + error);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The lock file, opened as open_lock_file opens it, an empty folder at its name replaced. One that holds
// something is refused with the way out: nothing of this program puts anything there.
Result<UniqueFd> open_instance_lock(const Place& place, StartRefusal& why) {
  auto opened = open_lock_file_over_empty_folder(place.lock);
  if (opened) return std::move(opened).value();
  why = open_refusal(place.folder, place.lock, opened.failure().system_error, opened.message());
  if (opened.failure().system_error == ENOTEMPTY)
    return make_error(place.lock.string() + " est un dossier, qui n'est pas vide : retirez-le pour démarrer");
  return opened.error();
}

// How many times a lock whose file lost its name as soon as it was locked is taken again.
constexpr int kRetakes = 8;

// Takes the lock without waiting, on the file at the lock's name (opened into `fd` when `fd` holds none).
// True when held; false when another start holds it, `fd` then kept to try again. A lock taken on a file
// that has lost its name meanwhile (removed, or replaced by a link or another file) locks no one out: it is
// taken again on what stands at the name now.
Result<bool> try_lock(UniqueFd& fd, const Place& place, StartRefusal& why) {
  const auto refuse = [&](const std::string& detail) {
    why = StartRefusal{};
    why.folder = place.folder.string();
    why.path = place.lock.string();
    why.detail = detail;
  };
  for (int retake = 0;; ++retake) {
    if (!fd.valid()) {
      TRY_ASSIGN(fd, open_instance_lock(place, why));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) {
        // The file waited on may have lost its name meanwhile: the next try opens what stands there.
        if (!names_lock_file(place.lock, fd.get())) fd.reset();
        return false;
      }
      refuse(os_error());
      return make_error("verrou d'instance : " + os_error());
    }
    if (names_lock_file(place.lock, fd.get())) return true;
    if (retake >= kRetakes) {
      refuse("remplacé à chaque prise du verrou");
      return make_error(place.lock.string() + " : remplacé à chaque prise du verrou");
    }
    fd.reset();
  }
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& folder,
                                                                std::function<bool()> on_second_start,
                                                                Role& role, StartRefusal* refusal) {
  StartRefusal why;
  auto taken = take(folder, std::move(on_second_start), role, why);
  if (!taken && refusal != nullptr) *refusal = std::move(why);
  return taken;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::take(const std::filesystem::path& folder,
                                                             std::function<bool()> on_second_start,
                                                             Role& role, StartRefusal& why) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const Place place{folder, folder / "instance.lock"};
  why.folder = folder.string();
  why.path = place.lock.string();

  auto instance = std::unique_ptr<SingleInstance>(new SingleInstance());
  instance->folder_.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  instance->socket_path_ = folder / "instance.sock";
  const auto addr = socket_address(instance->socket_path_, instance->folder_.get());
  bool was_ending = false;

  role = Role::Primary;
  auto locked = try_lock(instance->lock_, place, why);
  if (!locked) {
    // No lock to hold: this start never runs as the first one. A primary that listens is poked, as a
    // second start pokes it; else the start fails with the reason.
    role = Role::Secondary;
    if (addr) {
      auto shown = poke_primary(
          *addr, [](Answer answer) -> Result<bool> { return answer != Answer::Ending; }, was_ending, place,
          why);
      if (shown && *shown) return instance;
    }
    return make_error("verrou d'instance non pris, " + locked.message());
  }
  if (!*locked) {
    role = Role::Secondary;
    if (!addr) {
      why.detail = addr.message();
      return addr.error();
    }
    TRY_ASSIGN(bool shown, poke_primary(
                               *addr, [&](Answer) { return try_lock(instance->lock_, place, why); },
                               was_ending, place, why));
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
  TRY_ASSIGN(bool shown,
             poke_primary(
                 *addr, [](Answer answer) -> Result<bool> { return answer == Answer::Unreachable; },
                 was_ending, place, why));
  if (shown) {
    role = Role::Secondary;
    instance->lock_.reset();
    return instance;
  }
  if (was_ending) role = Role::Successor;
  remove_socket(instance->folder_.get(),
                instance->socket_path_);  // left by a run that ended without cleaning up
  instance->listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!instance->listener_.valid() ||
      ::bind(instance->listener_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(instance->listener_.get(), 8) != 0) {
    const std::string reason = os_error();
    instance->listener_.reset();
    return unreachable(reason);
  }
  if (instance->folder_.valid()) {
    ::fchmodat(instance->folder_.get(), instance->socket_path_.filename().c_str(), 0600, 0);
  } else {
    ::chmod(instance->socket_path_.c_str(), 0600);
  }
  instance->thread_ = std::thread([fd = instance->listener_.get(), stopping = instance->stopping_,
                                   on_second_start = std::move(on_second_start)] {
    while (!*stopping) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 250) <= 0) continue;
      UniqueFd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid()) continue;
      // Only the same user can reach the socket (0600); check the peer all the same.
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
  if (listener_.valid()) remove_socket(folder_.get(), socket_path_);
}

}  // namespace trovalex::gtk
