// One instance per data folder: a lock file and a UNIX socket in the data folder itself, which is what the
// lock guards. Starts that differ in anything else (their runtime folder, their display) are one instance.
// A second start pokes the first, which brings its window forward, and then ends; when the first is
// quitting, the second waits for it to end and goes on in its place.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "app/start_refusal.hpp"
#include "core/child_process.hpp"
#include "core/result.hpp"

namespace trovalex::gtk {

class SingleInstance {
 public:
  enum class Role {
    Primary,    // holds the lock
    Secondary,  // another start holds it and has brought its window forward
    Successor,  // holds the lock, taken once the start that held it ended while quitting
  };

  // Takes the instance lock of the data folder `folder` (created when missing). As the primary,
  // `on_second_start` is called (from a listener thread) each time another start pokes this one; it returns
  // false when this instance is ending, and that start then waits for the lock. As a secondary, the primary
  // has brought its window forward; a start whose primary ended while it waited comes back as its successor,
  // holding the lock. The lock is held on the file at its name (taken again when that name changed as it was
  // taken); a primary still listening when the lock was got (its lock file removed or replaced under it) is
  // poked all the same. An error means this start holds no lock and reached no primary: it must not run, and
  // `refusal` (when given) says for the user what stands in its way.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& folder,
                                                         std::function<bool()> on_second_start, Role& role,
                                                         StartRefusal* refusal = nullptr);
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

 private:
  SingleInstance() = default;
  // acquire, with what keeps this start from running said in `why` when it fails.
  static Result<std::unique_ptr<SingleInstance>> take(const std::filesystem::path& folder,
                                                      std::function<bool()> on_second_start, Role& role,
                                                      StartRefusal& why);
  UniqueFd lock_;
  UniqueFd listener_;
  // The folder, held open: a socket path too long for an address is reached through it.
  UniqueFd folder_;
  std::filesystem::path socket_path_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace trovalex::gtk
