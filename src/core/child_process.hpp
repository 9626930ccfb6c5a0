// Child processes: argument vectors (never a shell), environment edits, close-on-exec pipes, a process
// group of their own so the whole tree can be stopped, and exit statuses where a signal N reads 128 + N.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/result.hpp"

namespace trovalex {

namespace fs = std::filesystem;

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Fd: the caller's descriptor (`SpawnOptions::err_fd`), duplicated onto the child's standard error.
enum class Stdio { Null, Pipe, Inherit, Fd };

struct SpawnOptions {
  // argv[0] is the program: a path, or a bare name looked up in the child's PATH.
  std::vector<std::string> argv;
  std::optional<fs::path> cwd;
  // Variables to set (a value) or remove (no value) in the inherited environment.
  std::map<std::string, std::optional<std::string>> env;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  // The descriptor given to the child as its standard error when `err` is Stdio::Fd; the caller keeps it.
  int err_fd = -1;
  // For programs that are not ours and start children of their own (the video downloader): the child is a
  // small guard of ours that runs the program and, when the program here goes away, ends the whole group.
  // Every child already gets SIGTERM when the program goes; this also reaches what it started.
  bool end_group_with_parent = false;
};

// The exit status of an ended child: its exit code, or 128 + N when signal N ended it.
int map_wait_status(int status);

class ChildProcess {
 public:
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running when its handle is dropped is stopped with its tree and reaped.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The parent's ends of the pipes; each can be taken once (for a reader thread).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Writes to the child's input, when it is still held here.
  Result<void> write_stdin(std::string_view bytes);
  void close_stdin() { stdin_.reset(); }

  // Sends a signal to the child's whole process group (the child and everything it started).
  void kill_tree(int signal_number);
  // Sends a signal to the child alone.
  void signal(int signal_number);

  // The exit status when the child has ended, without waiting.
  std::optional<int> try_wait();
  // Waits for the child to end and returns its exit status.
  int wait();
  // Waits at most `timeout`; no value when the child is still running then.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);

 private:
  ChildProcess() = default;
  void reap_or_stop();

  pid_t pid_ = -1;
  std::optional<int> status_;
  UniqueFd stdin_, stdout_, stderr_;
};

// Reads a descriptor to its end as lines: a line feed ends a line, a carriage return before it is dropped,
// invalid UTF-8 becomes U+FFFD, and a last line without a line feed still counts. Never stops at a bad line.
void read_lines(int fd, const std::function<void(std::string line)>& on_line);
// The same, ending early (the line in progress dropped) once `stop` turns.
void read_lines(int fd, std::stop_token stop, const std::function<void(std::string line)>& on_line);

struct CapturedRun {
  std::optional<int> status;  // none when the run was stopped at its time limit
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs a child to its end with its input closed and both outputs captured. At the time limit the child's
// whole tree is killed. Fails only when the child cannot be started.
Result<CapturedRun> run_captured(SpawnOptions options, std::chrono::milliseconds timeout);

}  // namespace trovalex
