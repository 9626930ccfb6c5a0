/*
 * Runs a child process under a time limit and hands back what it printed. run_with_timeout watches
 * the exit status on the calling thread while a second thread drains the pipe through
 * read_child_output; the collected output belongs to that thread until the join. An answer needs
 * both exit code 0 and a reading that its own deadline did not cut. tool_exe_path and
 * media_tool_input prepare the command line for such a run.
 */
#include "clips/media_probe.hpp"

#include <cerrno>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace trovalex {

namespace {

constexpr std::chrono::milliseconds kPollInterval{100};
// How long the reader may go on after the deadline, for the last bytes of a child that ended at it.
constexpr std::chrono::seconds kReaderGrace{2};

}  // namespace

ChildOutput read_child_output(UniqueFd fd, std::chrono::steady_clock::time_point deadline) {
  ChildOutput out;
  char buffer[65536];
  while (out.bytes.size() < kChildOutputLimit) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.ended = false;
      break;
    }
    pollfd pfd{fd.get(), POLLIN, 0};
    // A single wait is capped at 1000 ms, so a far deadline cannot overflow the int; a wait
    // without data just leads back to the clock check.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const std::size_t room = std::min(sizeof buffer, kChildOutputLimit - out.bytes.size());
    const ssize_t n = ::read(fd.get(), buffer, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  fd.reset();
  return out;
}

void terminate_child(ChildProcess& child) {
  child.signal(SIGKILL);
}

std::optional<std::string> run_with_timeout(SpawnOptions command, std::chrono::milliseconds limit,
                                            const StopChild& stop) {
  command.in = Stdio::Null;
  command.out = Stdio::Pipe;
  command.err = Stdio::Null;
  auto spawned = ChildProcess::spawn(command);
  if (!spawned) return std::nullopt;
  ChildProcess child = std::move(spawned).value();

  const auto deadline = std::chrono::steady_clock::now() + limit;
  ChildOutput output;
  // The pipe must be drained while the child runs: once it is full, the child would block in its
  // write and not exit before the limit.
  std::thread reader([&output, fd = child.take_stdout(), until = deadline + kReaderGrace]() mutable {
    output = read_child_output(std::move(fd), until);
  });

  bool succeeded = false;
  while (true) {
    if (auto status = child.try_wait()) {
      succeeded = *status == 0;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      stop(child);
      child.wait();
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Joining comes before the first look at output, which the reader fills by reference. A pipe
  // held open by a grandchild delays this to about 2 s past the deadline.
  reader.join();
  if (!succeeded || !output.ended) return std::nullopt;
  return std::move(output.bytes);
}

fs::path tool_exe_path(const RuntimePaths& paths, const std::string& name) {
  if (paths.ffmpeg_dir) {
    fs::path candidate = *paths.ffmpeg_dir / name;
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return name;
}

std::string media_tool_input(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  std::string out = "file:";
  out += absolute.string();
  return out;
}

}  // namespace trovalex
