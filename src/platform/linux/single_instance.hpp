// One instance per user and data folder: a lock file and a UNIX socket in the user's runtime folder. A
// second start pokes the first, which brings its window forward, and then ends.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "core/child_process.hpp"
#include "core/result.hpp"

namespace trovalex::gtk {

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // Takes the instance lock in `folder` (created 0700). As the primary, `on_second_start` is called (from a
  // listener thread) each time another start pokes this one. As a secondary, the primary has been poked.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& folder,
                                                         std::function<void()> on_second_start, Role& role);
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

 private:
  SingleInstance() = default;
  UniqueFd lock_;
  UniqueFd listener_;
  std::filesystem::path socket_path_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// The folder for the instance lock: $XDG_RUNTIME_DIR/com.trovalex.desktop, else the data folder.
std::filesystem::path instance_folder(const std::filesystem::path& data_dir);

}  // namespace trovalex::gtk
