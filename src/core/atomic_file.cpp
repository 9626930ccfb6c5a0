#include "core/atomic_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/regular_file.hpp"

namespace trovalex {

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  std::string name = ".";
  name += path.filename().string();
  name += ".XXXXXX.tmp";
  std::string tmp = (path.parent_path() / name).string();
  int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) return make_error(path.string() + " : " + std::strerror(errno));
  auto fail = [&](int err) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return make_error(path.string() + " : " + std::strerror(err));
  };
  std::string_view left = content;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return make_error(path.string() + " : " + std::strerror(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return make_error(path.string() + " : " + std::strerror(err));
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto content = read_regular_file(path);
  if (!content) return content.error();
  return std::move(content).value();
}

}  // namespace trovalex
