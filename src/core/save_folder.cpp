/*
 * Picks a save dialog's starting folder by probing candidates in order of preference, and
 * remembers where the last save went. saved() feeds start_folder() through one mutex-guarded field
 * that lasts as long as the object.
 */
#include "core/save_folder.hpp"

namespace trovalex {

namespace fs = std::filesystem;

std::optional<fs::path> save_dialog_folder(const std::optional<fs::path>& last_used,
                                           const std::optional<fs::path>& videos,
                                           const std::optional<fs::path>& home) {
  for (const auto* candidate : {&last_used, &videos, &home}) {
    if (!*candidate || !(*candidate)->is_absolute()) continue;
    // With an error code, a folder that is gone or unreadable is passed over instead of throwing.
    std::error_code ec;
    if (fs::is_directory(**candidate, ec)) return **candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> SaveFolders::start_folder(const std::optional<fs::path>& videos,
                                                  const std::optional<fs::path>& home) const {
  std::optional<fs::path> last;
  {
    // The lock covers just the copy, so a slow disk probe never holds up saved().
    std::lock_guard guard(lock_);
    last = last_;
  }
  return save_dialog_folder(last, videos, home);
}

void SaveFolders::saved(const fs::path& target) {
  if (!target.is_absolute() || !target.has_parent_path()) return;
  std::lock_guard guard(lock_);
  last_ = target.parent_path();
}

}  // namespace trovalex
