/*
 * Copies in two stages: the contents go block by block into a temporary file in the target's
 * folder, which then takes the target's name. The source and the temporary are held by small
 * descriptor owners that close them on early returns, and errors come back as a Result whose text
 * joins a path and the system's reason. The steps after opening run in a set order: contents,
 * permissions, flush, close, rename. A failure in one of them leaves through the same lambda,
 * which removes the temporary.
 */
#include "clips/export_copy.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/regular_file.hpp"

namespace trovalex {

namespace {

Error failure(const std::filesystem::path& path, int err) {
  std::string text = path.string();
  text += " : ";
  text += std::strerror(err);
  return make_error(std::move(text));
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int descriptor) : fd(descriptor) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> write_all(int fd, const char* data, std::size_t size, const std::filesystem::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A signal that arrived before a byte was written is no failure, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return failure(path, errno);
    }
    // write may take less than asked: with 1000 bytes given and 400 taken, the next turn starts at
    // byte 400 with 600 left.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> copy_contents(int in, int out, const std::filesystem::path& from,
                           const std::filesystem::path& to) {
  std::vector<char> buffer(1 << 20);
  while (true) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(from, errno);
    }
    if (n == 0) return {};
    if (auto written = write_all(out, buffer.data(), static_cast<std::size_t>(n), to); !written)
      return written;
  }
}

}  // namespace

Result<void> export_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A named pipe given as the source must not hang the call: only a regular file opens.
  auto source = open_regular_file(from);
  if (!source) return source.error();
  // release gives up the first owner's hold, so the descriptor is closed once, by `in`.
  Fd in{source->fd.release()};

  mode_t mode = 0644;
  struct stat existing {};
  if (::stat(to.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) mode = existing.st_mode & 0777;

  // A short hidden name of its own, so that a target name near the length limit still has a sibling.
  std::string temporary = (to.parent_path() / ".trovalex-export-XXXXXX.part").string();
  // The 5 is the length of ".part", which mkostemps must skip to find the six X it replaces in
  // place.
  Fd out{::mkostemps(temporary.data(), 5, O_CLOEXEC)};
  if (out.fd < 0) return failure(to, errno);

  auto discard = [&](Result<void> outcome) {
    ::unlink(temporary.c_str());
    return outcome;
  };
  if (auto copied = copy_contents(in.fd, out.fd, from, to); !copied) return discard(copied);
  if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0) return discard(failure(to, errno));
  // The owner is set to -1 first, so its destructor does not close the number again; closing here
  // lets a late write error stop the rename.
  const int closing = ::close(std::exchange(out.fd, -1));
  if (closing != 0) return discard(failure(to, errno));
  if (::rename(temporary.c_str(), to.c_str()) != 0) return discard(failure(to, errno));
  return {};
}

}  // namespace trovalex
