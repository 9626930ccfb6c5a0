/*
 * Replaces, appends to and locks files without writing or locking through a link at the final
 * name. Replacing a file and opening one to append share create_temp_beside: it makes a new file
 * in the same folder, and a rename then puts it over the path in one step. The lock functions
 * instead remove what stands in the way and open again, and each loop removes at most twice before
 * it reports the failure.
 */
#include "core/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/regular_file.hpp"

namespace trovalex {

namespace {

// A fresh file beside `path`, named "." + its name + six letters or digits + ".tmp", created exclusively
// (nothing that stands at a name, a link included, is ever opened) with `mode` less the process's umask, as
// every file a program makes. Holds the descriptor and the name chosen.
struct TempFile {
  UniqueFd fd;
  std::string name;
};

// For "a.txt" the name has the form ".a.txt.Xy12Zq.tmp". Staying in the folder of `path` matters,
// since rename cannot move a file to another file system.
FileResult<TempFile> create_temp_beside(const std::filesystem::path& path, unsigned mode, int extra_flags) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, so concurrent writers need no lock to draw names.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  for (int attempt = 0;; ++attempt) {
    std::string name = ".";
    name += path.filename().string();
    name += '.';
    for (int k = 0; k < 6; ++k)
      name += kLetters[pick(random)];
    name += ".tmp";
    std::string tmp = (path.parent_path() / name).string();
    UniqueFd fd(::open(tmp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | extra_flags,
                       static_cast<mode_t>(mode)));
    if (fd.valid()) return TempFile{std::move(fd), std::move(tmp)};
    const int err = errno;
    // A taken name gets six new letters on the next turn. The limit ends the loop after 101 tries.
    if ((err == EEXIST || err == EINTR) && attempt < 100) continue;
    return FileError{FileFault::unreadable, path.string() + " : " + std::strerror(err), err};
  }
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode,
                               const std::function<bool()>& may_replace, std::string_view refusal) {
  auto made = create_temp_beside(path, mode, 0);
  if (!made) return made.error();
  // The descriptor leaves its owner so that the result of close can be checked below. From here on
  // each way out has to close it and unlink the temporary by hand.
  const int fd = made->fd.release();
  const std::string& tmp = made->name;
  // The error number comes in by value because close and unlink may overwrite errno before the
  // message is built.
  auto fail = [&](int err) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return make_error(path.string() + " : " + std::strerror(err));
  };
  if (const int err = write_all(fd, content); err != 0) return fail(err);
  // The bytes must reach the disk before the rename; otherwise a crash could leave `path` naming a
  // file whose content was never stored.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return make_error(path.string() + " : " + std::strerror(errno));
  }
  // Asked after the slow writing and flushing, which keeps the gap between the answer and the
  // rename short.
  if (may_replace && !may_replace()) {
    ::unlink(tmp.c_str());
    return make_error(std::string(refusal));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return make_error(path.string() + " : " + std::strerror(err));
  }
  return {};
}

FileResult<UniqueFd> open_for_appending(const std::filesystem::path& path, unsigned mode) {
  auto opened = open_regular_for_writing(path, O_CREAT | O_APPEND | O_NOFOLLOW, mode);
  if (opened) {
    struct stat info {};
    // A link count above one means another name shares this file, so appending would change what
    // that name shows. That case falls through to the replacement below.
    if (::fstat(opened->get(), &info) == 0 && info.st_nlink == 1) return opened;
  } else if (opened.failure().system_error != ELOOP) {
    return opened;
  }
  // A link, or a file with another name: a fresh file of our own takes its name.
  auto made = create_temp_beside(path, mode, O_APPEND);
  if (!made) return made.failure();
  if (::rename(made->name.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(made->name.c_str());
    return FileError{FileFault::unreadable, path.string() + " : " + std::strerror(err), err};
  }
  // The rename moved the name, not the file, so this descriptor now writes to what `path` names.
  return std::move(made->fd);
}

// Each turn opens and then checks the type on the descriptor itself, so the file judged is the
// file returned.
FileResult<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  const auto failure = [&path](int err) {
    const FileFault fault = err == ENOENT ? FileFault::missing : FileFault::unreadable;
    return FileError{fault, path.string() + " : " + std::strerror(err), err};
  };
  for (int attempt = 0;; ++attempt) {
    // O_NONBLOCK keeps the open from waiting on a pipe or device that may stand here.
    UniqueFd fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
    if (fd.valid()) {
      struct stat info {};
      if (::fstat(fd.get(), &info) != 0) return failure(errno);
      if (S_ISREG(info.st_mode)) {
        // Once the file is known to be regular, only O_NONBLOCK is cleared and the other status
        // flags stay.
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failure(errno);
        return fd;
      }
      if (attempt >= 2) return FileError{FileFault::not_regular, path.string() + " : pas un fichier", 0};
    } else {
      const int err = errno;
      if (err == EINTR) continue;
      // ELOOP: a link; ENXIO: a socket.
      if ((err != ELOOP && err != ENXIO) || attempt >= 2) return failure(err);
    }
    fd.reset();
    // ENOENT means someone else removed it first, which serves as well: the next turn creates the
    // file.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure(errno);
  }
}

FileResult<UniqueFd> open_lock_file_over_empty_folder(const std::filesystem::path& path) {
  for (int attempt = 0;; ++attempt) {
    auto opened = open_lock_file(path);
    // Only EISDIR leads to the rmdir. The third attempt returns its result whatever it is.
    if (opened || opened.failure().system_error != EISDIR || attempt >= 2) return opened;
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      // POSIX lets rmdir report a folder that is not empty as either code; callers see just
      // ENOTEMPTY.
      const int err = errno == EEXIST ? ENOTEMPTY : errno;
      return FileError{FileFault::unreadable, path.string() + " : " + std::strerror(err), err};
    }
  }
}

bool names_lock_file(const std::filesystem::path& path, int fd) {
  struct stat held {};
  struct stat named {};
  // lstat looks at the name itself, so a link to the held file does not count as the file. While
  // `fd` is open its inode number cannot be reused, so equal numbers prove identity.
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

Result<void> append_to_file(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  auto opened = open_for_appending(path, mode);
  if (!opened) return opened.error();
  UniqueFd fd = std::move(opened).value();
  if (const int err = write_all(fd.get(), content); err != 0)
    return make_error(path.string() + " : " + std::strerror(err));
  // Closed by hand because a write error may surface only at close. Nothing is flushed with fsync
  // here, unlike in write_file_atomic.
  if (::close(fd.release()) != 0) return make_error(path.string() + " : " + std::strerror(errno));
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t ceiling) {
  auto content = read_regular_file(path, ceiling);
  if (!content) return content.error();
  return std::move(content).value();
}

}  // namespace trovalex
