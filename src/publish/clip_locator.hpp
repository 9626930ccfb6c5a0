// Finds a finished clip of the local library and checks it before it leaves the computer (publishing,
// cloud mode): finished, present, a regular non-empty file inside the data folder, small and short enough.
// Only reads: no lock, no file changed, no report. Never called on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace trovalex {

struct LocatedClip {
  std::filesystem::path path;  // canonical: the file to open when sending
  std::uint64_t size_bytes = 0;
  double duration_sec = 0;  // endSec - startSec of the clip record, never below 0
};

// The largest clip that may be sent, in bytes, and the longest, in seconds.
inline constexpr std::uint64_t kMaxClipBytes = 524'288'000;
inline constexpr double kMaxClipSeconds = 600.0;

// `entries`: the library's "projects" array as read (see read_library_projects); anything but an array
// holds no project. Fails with the first check's French text.
Result<LocatedClip> locate_finished_clip(const nlohmann::json& entries, const std::filesystem::path& data_dir,
                                         const std::string& project_id, std::uint32_t clip_index);

}  // namespace trovalex
