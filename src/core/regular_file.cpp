#include "core/regular_file.hpp"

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

FileResult<std::string> read_regular_file(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return opened.failure();
  const int fd = opened->fd.get();
  // The size fstat gave is read in place (large clips get no growing buffer); a file that grew since is
  // read on to its end.
  std::string content(static_cast<std::size_t>(opened->info.st_size), '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == content.size()) content.resize(done + 64 * 1024);
    const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_fault(path, errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  content.resize(done);
  return content;
}

}  // namespace trovalex
