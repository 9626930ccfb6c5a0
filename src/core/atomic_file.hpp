#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/regular_file.hpp"
#include "core/result.hpp"

namespace trovalex {

// Writes `content` to a unique temporary sibling of `path`, flushes it to disk and renames it over `path`,
// so readers see the old file or the new one, never a part. The new file gets `mode`.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               unsigned mode = 0644);

// Writes `content` to `path` in place (`flags`: O_TRUNC to replace what it held, O_APPEND to add to it; the
// file is created when missing), refusing at once anything but a regular file (see
// open_regular_for_writing). For files that a reader never sees half-written or that are only appended to.
Result<void> write_file_in_place(const std::filesystem::path& path, std::string_view content, int flags,
                                 unsigned mode = 0644);

// The whole file, or an error naming it; anything but a regular file (or a link to one) is an error, and
// so is a file larger than `ceiling` bytes (see read_regular_file).
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t ceiling = kNoCeiling);

}  // namespace trovalex
