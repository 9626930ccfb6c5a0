// Copying a finished clip onto the file the user chose.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace trovalex {

// Copies the regular file `from` to `to`, replacing what is there. The copy is written to a temporary
// sibling of `to`, flushed to disk and renamed over it, so `to` is always either its old content or the
// whole copy: a failed copy leaves an existing file untouched and no temporary file behind. A replaced
// file keeps its permissions; a new one is readable by all. Fails with a description.
Result<void> export_copy(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace trovalex
