#include "core/regular_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace trovalex {

namespace {

FileError fault_of(const std::filesystem::path& path, FileFault fault, const char* reason) {
  std::string message = path.string();
  message += " : ";
  message += reason;
  return FileError{fault, std::move(message)};
}

FileError system_fault(const std::filesystem::path& path, int error) {
  const FileFault fault = error == ENOENT || error == ENOTDIR ? FileFault::missing : FileFault::unreadable;
  FileError failure = fault_of(path, fault, std::strerror(error));
  failure.system_error = error;
  return failure;
}

}  // namespace

FileResult<OpenedFile> open_regular_file(const std::filesystem::path& path) {
  OpenedFile file;
  // Without O_NONBLOCK, opening a named pipe waits until some process opens it for writing: for ever.
  // O_NOCTTY: a terminal device must not become the program's controlling terminal on the way.
  for (;;) {
    file.fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.fd.valid()) break;
    if (errno != EINTR) return system_fault(path, errno);
  }
  if (::fstat(file.fd.get(), &file.info) != 0) return system_fault(path, errno);
  if (!S_ISREG(file.info.st_mode)) return fault_of(path, FileFault::not_regular, "pas un fichier");
  // Reads of a regular file never return EAGAIN, but the descriptor may be handed on (to a transfer, a
  // library): it goes on as an ordinary blocking one.
  const int flags = ::fcntl(file.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return system_fault(path, errno);
  return file;
}

FileResult<UniqueFd> open_regular_for_writing(const std::filesystem::path& path, int flags, unsigned mode) {
  UniqueFd fd;
  for (;;) {
    fd.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | flags,
                    static_cast<mode_t>(mode)));
    if (fd.valid()) break;
    // A named pipe that no one reads.
    if (errno == ENXIO) return fault_of(path, FileFault::not_regular, "pas un fichier");
    if (errno != EINTR) return system_fault(path, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return system_fault(path, errno);
  if (!S_ISREG(info.st_mode)) return fault_of(path, FileFault::not_regular, "pas un fichier");
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return system_fault(path, errno);
  return fd;
}

FileResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t ceiling) {
  auto opened = open_regular_file(path);
  if (!opened) return opened.failure();
  const int fd = opened->fd.get();
  const auto too_large = [&] {
    FileError failure = fault_of(path, FileFault::unreadable, std::strerror(EFBIG));
    failure.system_error = EFBIG;
    return failure;
  };
  const auto size = static_cast<std::uint64_t>(opened->info.st_size);
  if (size > ceiling) return too_large();
  // The size fstat gave is read in place, with room for a little more to meet the end without growing
  // (large clips get no growing buffer); a file that grew since is read on to its end, or until it has
  // passed the ceiling.
  constexpr std::uint64_t kSlack = 4096;
  const std::uint64_t most = ceiling >= kNoCeiling - kSlack ? kNoCeiling : ceiling + kSlack;
  std::string content(static_cast<std::size_t>(std::min(std::max(size + 1, kSlack), most)), '\0');
  std::size_t done = 0;
  for (;;) {
    if (done > ceiling) return too_large();
    if (done == content.size()) {
      const std::uint64_t grown = std::max<std::uint64_t>(done * 2, done + 64 * 1024);
      content.resize(static_cast<std::size_t>(std::min(grown, most)));
    }
    const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_fault(path, errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > ceiling) return too_large();
  content.resize(done);
  return content;
}

int write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace trovalex
