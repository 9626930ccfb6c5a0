// Installing an update package: a ZIP of the whole install tree, unpacked into a fresh sibling of the
// running tree (same file system), then swapped in atomically; the old tree is removed. Any failure leaves
// the running tree as it was and no partial folder beside it. A kill cuts that clean-up short: the next
// start removes what such an install left (`remove_interrupted_installs`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "core/result.hpp"

namespace trovalex {

// The most a package may hold once unpacked. The packed tree is about 60 MB today and a download may be
// 1 GiB; a ZIP can expand a thousandfold, so a signed package that goes wrong could otherwise fill the disk
// of the install. 2 GiB leaves a tree thirty times today's room to grow.
inline constexpr std::uint64_t kMaxUnpackedBytes = 2ull * 1024 * 1024 * 1024;

struct UnpackLimits {
  std::uint64_t max_total_bytes = kMaxUnpackedBytes;
};

// Unpacks `package` into a new folder beside `tree` and returns it. Entries that are absolute, hold "..",
// pass through a link, or are links leading out of the folder refuse the package; modes are kept (without
// set-id bits). So does a package whose entries add up to more than the ceiling or the free space of the
// tree's file system (both judged on the sizes the entries declare, before anything is written), and an
// entry whose data is shorter or longer than it declares. The folder must hold `executable` as an
// executable file. On failure nothing is left.
Result<fs::path> unpack_beside(std::string_view package, const fs::path& tree, const std::string& executable,
                               const UnpackLimits& limits = {});

// Puts `fresh` in the place of `tree` in one step (the old tree then sits at `fresh`'s path), or, where the
// file system cannot exchange, by two renames put back on failure; then removes the old tree.
Result<void> swap_in(const fs::path& fresh, const fs::path& tree);

// Both, for the updater. The new folder stays locked (see below) from its creation to the swap. Failure
// texts are French.
Result<void> install_package(std::string_view package, const fs::path& tree, const std::string& executable,
                             const UnpackLimits& limits = {});

// Removes the folders a killed install left beside `tree`: only real folders (never through a link) named
// as an install names them for this tree and owned by this user, and only when no install holds their
// lock, so an install of another copy of the program running from the same tree is left alone. Returns the
// names removed; failures are passed over.
std::vector<std::string> remove_interrupted_installs(const fs::path& tree);

}  // namespace trovalex
