// Where save dialogs open: the folder of the last save, else the user's videos folder, else the home
// folder. Left to itself the toolkit's save dialog opens in the program's working directory.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

namespace trovalex {

// The first of the three that is an absolute path to an existing folder; none when no candidate is one.
std::optional<std::filesystem::path> save_dialog_folder(const std::optional<std::filesystem::path>& last_used,
                                                        const std::optional<std::filesystem::path>& videos,
                                                        const std::optional<std::filesystem::path>& home);

// The folder of the last save for the program's run; dialogs on several threads may share it.
class SaveFolders {
 public:
  // Where the next save dialog opens, given the desktop's videos and home folders.
  std::optional<std::filesystem::path> start_folder(const std::optional<std::filesystem::path>& videos,
                                                    const std::optional<std::filesystem::path>& home) const;
  // Notes the folder of a saved file.
  void saved(const std::filesystem::path& target);

 private:
  mutable std::mutex lock_;
  std::optional<std::filesystem::path> last_;
};

}  // namespace trovalex
