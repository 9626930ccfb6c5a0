#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace trovalex {

// Writes `content` to a unique temporary sibling of `path`, flushes it to disk and renames it over `path`,
// so readers see the old file or the new one, never a part. The new file gets `mode`.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               unsigned mode = 0644);

// The whole file, or an error naming it; anything but a regular file (or a link to one) is an error.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace trovalex
