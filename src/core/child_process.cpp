#include "core/child_process.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/utf8.hpp"
#include "core/worker.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): unistd.h has it only with _GNU_SOURCE

namespace trovalex {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int map_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return make_error(os_error(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    merged.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (auto& [name, value] : merged)
    out.push_back(name + "=" + value);
  return out;
}

// Finds a bare program name in the child's PATH, as a shell would, without running one.
std::optional<std::string> find_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path_value = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.rfind("PATH=", 0) == 0) path_value = entry.substr(5);
  }
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    // An empty entry means the current folder.
    std::string candidate = end > start ? path_value.substr(start, end - start) : std::string(1, '.');
    candidate += '/';
    candidate += name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Every child is forked from this one thread, which lives as long as the process: the kernel sends a child
// its parent-death signal when the thread that forked it ends, so children forked from pool threads (which
// leave when idle) would be stopped long before the program ends. The thread is joined when the process
// exits normally; a program that ends with _Exit takes it down with everything else.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner spawner;
    return spawner;
  }

  template <typename Fn>
  auto run(Fn&& fn) {
    using R = decltype(fn());
    std::optional<R> result;
    bool done = false;
    std::unique_lock lock(mutex_);
    tasks_.push_back([&] {
      R value = fn();
      std::lock_guard inner(mutex_);
      result.emplace(std::move(value));
      done = true;
      finished_.notify_all();
    });
    ready_.notify_one();
    finished_.wait(lock, [&] { return done; });
    return std::move(*result);
  }

 private:
  Spawner()
      : thread_([this](const std::stop_token& stop) { loop(stop); },
                [this] {
                  std::lock_guard lock(mutex_);
                  ready_.notify_all();
                }) {}

  // A stop leaves no caller waiting: what is queued is still run.
  void loop(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !tasks_.empty() || stop.stop_requested(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_, finished_;
  std::deque<std::function<void()>> tasks_;
  Worker thread_;  // last: it stops and joins before the rest goes
};

// The guard, in a forked child of the program (async-signal-safe calls only): it runs `exec` in a child of
// its own and forwards SIGTERM, SIGINT and SIGHUP (the parent-death signal among them) once to its whole
// process group. When the program ends with the parent gone, the group is killed; otherwise the guard ends
// as the program did, so its exit status reads the same.
template <typename Exec>
[[noreturn]] void guard_group(pid_t parent, int report_fd, Exec&& exec) {
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
    sigaddset(&watched, sig);
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);
  const pid_t worker = ::fork();
  if (worker < 0) {
    const int err = errno;
    (void)!::write(report_fd, &err, sizeof err);
    ::_exit(127);
  }
  if (worker == 0) exec();
  // The guard never execs, so it would keep every descriptor it inherited: the child's own pipes (no end of
  // output while it lives), the report (a failed exec is the worker's to tell) and whatever the program had
  // open when it forked, locks included. It needs none of them.
  (void)report_fd;
  for (int fd = 0; fd < 3; ++fd)
    ::close(fd);
  if (::close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < 65536; ++fd)
      ::close(fd);
  }
  bool forwarded[3] = {false, false, false};
  for (;;) {
    const int sig = ::sigwaitinfo(&watched, nullptr);
    if (sig == SIGCHLD) {
      int status = 0;
      if (::waitpid(worker, &status, WNOHANG) != worker) continue;
      if (::getppid() != parent) ::kill(0, SIGKILL);  // nobody is left to stop the rest
      if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
      const int ended_by = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
      ::signal(ended_by, SIG_DFL);
      ::kill(::getpid(), ended_by);
      sigset_t all;
      sigfillset(&all);
      ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
      ::_exit(128 + ended_by);
    }
    const int slot = sig == SIGTERM ? 0 : sig == SIGINT ? 1 : sig == SIGHUP ? 2 : -1;
    if (slot >= 0 && !forwarded[slot]) {
      forwarded[slot] = true;
      ::kill(0, sig);
    }
  }
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return make_error("programme absent");

  const std::vector<std::string> env = child_environment(options);
  const auto program = find_program(options.argv[0], env);
  if (!program) return make_error(os_error(ENOENT));

  ChildProcess child;
  UniqueFd child_ends[3];
  const Stdio modes[3] = {options.in, options.out, options.err};
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] != Stdio::Pipe) continue;
    TRY_ASSIGN(Pipe pipe, make_pipe());
    if (fd == 0) {
      child_ends[fd] = std::move(pipe.read);
      child.stdin_ = std::move(pipe.write);
    } else {
      child_ends[fd] = std::move(pipe.write);
      (fd == 1 ? child.stdout_ : child.stderr_) = std::move(pipe.read);
    }
  }
  // The child reports a failed exec through this pipe; it closes unread when the exec succeeds.
  TRY_ASSIGN(Pipe report, make_pipe());

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& arg : options.argv)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& entry : env)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
  const pid_t parent = ::getpid();
  const bool group_guard = options.end_group_with_parent;
  const int err_fd = options.err_fd;

  const auto forked = Spawner::get().run([&]() -> std::pair<pid_t, int> {
    const pid_t pid = ::fork();
    if (pid != 0) return {pid, pid < 0 ? errno : 0};
    // The child: only async-signal-safe calls until the exec.
    auto fail = [&](int err) {
      (void)!::write(report.write.get(), &err, sizeof err);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    // The program going away, even killed outright, ends the child (which ends what it started).
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(128 + SIGTERM);
    for (int fd = 0; fd < 3; ++fd) {
      if (modes[fd] == Stdio::Pipe) {
        // dup2 clears close-on-exec on the copy the child keeps.
        if (::dup2(child_ends[fd].get(), fd) < 0) fail(errno);
      } else if (modes[fd] == Stdio::Fd) {
        if (fd != 2 || err_fd < 0) fail(EBADF);
        if (::dup2(err_fd, fd) < 0) fail(errno);
      } else if (modes[fd] == Stdio::Null) {
        const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd < 0) fail(errno);
        if (null_fd != fd) {
          if (::dup2(null_fd, fd) < 0) fail(errno);
          ::close(null_fd);
        }
      }
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) fail(errno);
    // Default signal handling and an empty mask, whatever the parent set.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGQUIT})
      ::signal(sig, SIG_DFL);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    if (group_guard)
      guard_group(parent, report.write.get(), [&] {
        ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
        ::execve(program->c_str(), argv.data(), envp.data());
        fail(errno);
      });
    ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
    ::execve(program->c_str(), argv.data(), envp.data());
    fail(errno);
    return {-1, 0};
  });
  if (forked.first < 0) return make_error(os_error(forked.second));
  const pid_t pid = forked.first;
  ::setpgid(pid, pid);  // also from here, so the group exists before any signal is sent to it
  child.pid_ = pid;
  report.write.reset();
  for (auto& end : child_ends)
    end.reset();
  int exec_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report.read.get(), &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    child.wait();
    child.pid_ = -1;
    return make_error(os_error(exec_error));
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reap_or_stop();
    pid_ = other.pid_;
    status_ = other.status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  reap_or_stop();
}

void ChildProcess::reap_or_stop() {
  if (pid_ <= 0 || status_) return;
  stdin_.reset();
  if (!try_wait()) {
    kill_tree(SIGKILL);
    wait();
  }
}

Result<void> ChildProcess::write_stdin(std::string_view bytes) {
  if (!stdin_.valid()) return make_error("entrée du processus fermée");
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void ChildProcess::kill_tree(int signal_number) {
  if (pid_ > 0) ::kill(-pid_, signal_number);
}

void ChildProcess::signal(int signal_number) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
}

std::optional<int> ChildProcess::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = map_wait_status(status);
  return status_;
}

int ChildProcess::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(-1);
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? map_wait_status(status) : -1;
  return *status_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (auto status = try_wait()) return status;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

namespace {

void read_lines_waiting(int fd, StopWake* wake, const std::function<void(std::string line)>& on_line) {
  std::string pending;
  char buffer[8192];
  auto flush_line = [&](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    on_line(utf8::sanitize(raw));
  };
  while (true) {
    if (wake && wake->wait_readable(fd) < 0) return;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl = 0; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      flush_line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) flush_line(pending);
}

}  // namespace

void read_lines(int fd, const std::function<void(std::string line)>& on_line) {
  read_lines_waiting(fd, nullptr, on_line);
}

void read_lines(int fd, std::stop_token stop, const std::function<void(std::string line)>& on_line) {
  StopWake wake(std::move(stop));
  read_lines_waiting(fd, &wake, on_line);
}

Result<CapturedRun> run_captured(SpawnOptions options, std::chrono::milliseconds timeout) {
  options.in = Stdio::Null;
  options.out = Stdio::Pipe;
  options.err = Stdio::Pipe;
  TRY_ASSIGN(ChildProcess child, ChildProcess::spawn(options));
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();
  CapturedRun run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[8192];
  while (out.valid() || err.valid()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        (i == 0 ? out : err).reset();
      }
    }
  }
  if (!run.timed_out) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    run.status = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    run.timed_out = !run.status;
  }
  if (run.timed_out) {
    child.kill_tree(SIGKILL);
    child.wait();
    run.status.reset();
  }
  return run;
}

}  // namespace trovalex
