// Keeping the program's own copy of the video downloader ("bin/yt-dlp" in the data folder) at least as
// new as the copy installed with the program, at most once a day.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.hpp"
#include "core/runtime_paths.hpp"

namespace trovalex {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kYtDlpRefreshIntervalSecs = 86400;

// The marker "bin/yt-dlp.checked" read as whole seconds since 1970 (digits, one leading "+" allowed);
// 0 when it is missing, empty, not a number or too large.
std::uint64_t read_refresh_marker(const fs::path& data_dir);

// One refresh, when 86400 s have passed since the marker's time: writes the marker first, then copies the
// runtime copy over the user copy when the user copy is missing, gives no version, or reports a smaller
// version. The copy goes through "yt-dlp.copy" and a rename, so the user copy is never half written.
// yt-dlp's own "-U" self-update is never run: it would run code fetched from the network that nothing here
// has checked against a signature. Every failure is silent.
void update_yt_dlp(const fs::path& data_dir, const fs::path& runtime_copy, std::uint64_t now);
void update_yt_dlp(const fs::path& data_dir, const fs::path& runtime_copy);

// Start-up: when the runtime's yt-dlp exists, runs `update_yt_dlp` on the background pool.
// True when the thread was started; fails with "failed to spawn thread" when it cannot be.
Result<bool> start_yt_dlp_refresh(const RuntimePaths& paths);

}  // namespace trovalex
