#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/regular_file.hpp"
#include "core/result.hpp"

namespace trovalex {

// Writes `content` to a unique temporary sibling of `path`, flushes it to disk and renames it over `path`,
// so readers see the old file or the new one, never a part. The new file gets `mode` less the process's
// umask, as every file the user's programs make (0666 gives what the umask allows). Whatever stood at
// `path` is replaced, never written into: a link there is replaced by the file, its target untouched.
// `may_replace`, when given, is asked just before the rename: on false the temporary goes, `path` keeps
// what it had and the write fails with `refusal`.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               unsigned mode = 0666, const std::function<bool()>& may_replace = {},
                               std::string_view refusal = {});

// A file that is only ever added to (a log), opened to append: a descriptor that writes at its end. Never
// writes through another name: a link at `path`, or a file that has other names (a hard link), is replaced
// by a fresh empty file (its target and the file's other names keep what they hold), and anything that is
// not a regular file is refused at once without waiting on it (see open_regular_for_writing).
FileResult<UniqueFd> open_for_appending(const std::filesystem::path& path, unsigned mode = 0666);

// A lock file (flock'ed, its bytes never read or written) opened read and write, created when missing with
// mode 0600. Never opened through another name: a link at `path` (which would create or open the file it
// points at), a named pipe, a socket or a device is removed and a fresh file takes its place. A folder is
// refused (system_error EISDIR), for the caller to decide.
FileResult<UniqueFd> open_lock_file(const std::filesystem::path& path);

// open_lock_file, and an empty folder at `path` (the lock of earlier versions, or one left by hand) removed
// and a file put in its place. A folder that holds something is refused (system_error ENOTEMPTY).
FileResult<UniqueFd> open_lock_file_over_empty_folder(const std::filesystem::path& path);

// Whether `path` still names the very file open at `fd` (a regular file, same device and inode). A lock
// taken on a file that has since lost its name (removed, or replaced by a link, a pipe, another file) locks
// out no one who opens the name afresh: its holder takes the lock again on what stands there now.
bool names_lock_file(const std::filesystem::path& path, int fd);

// Adds `content` at the end of `path` (created when missing), as open_for_appending opens it.
Result<void> append_to_file(const std::filesystem::path& path, std::string_view content,
                            unsigned mode = 0666);

// The whole file, or an error naming it; anything but a regular file (or a link to one) is an error, and
// so is a file larger than `ceiling` bytes (see read_regular_file).
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t ceiling = kNoCeiling);

}  // namespace trovalex
