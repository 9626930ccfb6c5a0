// What start-up prepares before the first event: the data folder, the jobs the last exit cut short, the
// runtime paths, the start time and the application state.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "core/app_state.hpp"

namespace trovalex {

// Marks the jobs cut short by the last exit as cancelled, with one "job_interrupted" report each. Never
// waits for the library lock on the calling thread: when another process holds it, the entries pending
// now are repaired on a thread of its own as soon as the lock is free.
void repair_interrupted_jobs(const std::filesystem::path& data_dir);

// The setup steps that need no window: creates the projects folder (a failure is left to later commands),
// marks the jobs cut short by the last exit as cancelled (one report each), resolves the runtime paths, notes
// the page's start time and builds the application state.
std::shared_ptr<AppState> setup_app_state(const std::filesystem::path& data_dir,
                                          const std::optional<std::filesystem::path>& resource_dir);

}  // namespace trovalex
