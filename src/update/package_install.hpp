// Installing an update package: a ZIP of the whole install tree, unpacked into a fresh sibling of the
// running tree (same file system), then swapped in atomically; the old tree is removed. Any failure leaves
// the running tree as it was and no partial folder beside it.
#pragma once

#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "core/result.hpp"

namespace trovalex {

// Unpacks `package` into a new folder beside `tree` and returns it. Entries that are absolute, hold "..",
// pass through a link, or are links leading out of the folder refuse the package; modes are kept (without
// set-id bits). The folder must hold `executable` as an executable file. On failure nothing is left.
Result<fs::path> unpack_beside(std::string_view package, const fs::path& tree, const std::string& executable);

// Puts `fresh` in the place of `tree` in one step (the old tree then sits at `fresh`'s path), or, where the
// file system cannot exchange, by two renames put back on failure; then removes the old tree.
Result<void> swap_in(const fs::path& fresh, const fs::path& tree);

// Both, for the updater. Failure texts are French.
Result<void> install_package(std::string_view package, const fs::path& tree, const std::string& executable);

}  // namespace trovalex
