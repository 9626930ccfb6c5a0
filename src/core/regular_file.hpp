// Reading the program's own files. A named pipe opened the ordinary way waits for a writer, and a
// device or a folder is not what any caller expects: every file is opened without waiting, looked at,
// and read only when it is a regular file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <sys/stat.h>

#include "core/child_process.hpp"
#include "core/result.hpp"

namespace trovalex {

// Why a file could not be read, for callers whose recovery depends on it (a missing file often means
// "start empty", one that exists but cannot be read must be left alone).
// NOLINTBEGIN(readability-identifier-naming): lower_case values older than the linter, used across core/
enum class FileFault {
  missing,      // nothing at the path (or a link to nothing)
  not_regular,  // a folder, a named pipe, a socket or a device
  unreadable,   // the system refused to open or read it
};
// NOLINTEND(readability-identifier-naming)

struct FileError {
  FileFault fault;
  std::string message;   // "<path> : <reason>"
  int system_error = 0;  // the errno behind a missing or unreadable file
};

// A value or a FileError.
template <typename T>
class [[nodiscard]] FileResult {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor)
  FileResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  FileResult(FileError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }

  const FileError& failure() const { return std::get<1>(v_); }
  FileFault fault() const { return failure().fault; }
  const std::string& message() const { return failure().message; }
  Error error() const { return make_error(failure().message); }

 private:
  std::variant<T, FileError> v_;
};

// A regular file opened for reading, its descriptor back in blocking mode, with what fstat told of it.
struct OpenedFile {
  UniqueFd fd;
  struct stat info {};
};

// Links are followed (a data folder or a file may be a link to a regular file); a link to anything but a
// regular file is refused like that thing.
FileResult<OpenedFile> open_regular_file(const std::filesystem::path& path);

// Opens a file for writing (O_WRONLY with the given O_CREAT, O_TRUNC, O_APPEND, O_EXCL, O_NOFOLLOW) without
// ever waiting: a named pipe without a reader fails at once, and anything that is not a regular file once
// opened (a pipe with a reader, a device, a socket) is refused before a byte is written. The descriptor goes
// on in blocking mode.
FileResult<UniqueFd> open_regular_for_writing(const std::filesystem::path& path, int flags,
                                              unsigned mode = 0644);

// Writes the whole of `content` to `fd` (again after a signal or a short write): 0, or the errno that
// stopped it.
int write_all(int fd, std::string_view content);

// No ceiling: for the files whose size the caller bounds itself (media handed on whole).
inline constexpr std::uint64_t kNoCeiling = UINT64_MAX;
// For files of a few lines (markers, identifiers, settings): far above what any of them holds.
inline constexpr std::uint64_t kSmallFileCeiling = 1024 * 1024;

// The whole content of a regular file (read into a buffer of its size, then to its real end). A file
// larger than `ceiling` bytes, or one that grows past it while it is read, is unreadable (EFBIG): no more
// than a few kilobytes past the ceiling are ever read or held, however long a writer goes on.
FileResult<std::string> read_regular_file(const std::filesystem::path& path,
                                          std::uint64_t ceiling = kNoCeiling);

}  // namespace trovalex
