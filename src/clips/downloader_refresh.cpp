/*
 * Refreshes the user's yt-dlp from the runtime copy, with a marker file holding the time of the
 * last attempt. start_yt_dlp_refresh queues the work on the background pool, where update_yt_dlp
 * reads the marker, compares versions and replaces the file through a temporary one.
 */
#include "clips/downloader_refresh.hpp"

#include <limits>
#include <system_error>
#include <thread>

#include "clips/yt_dlp.hpp"
#include "core/atomic_file.hpp"
#include "core/blocking_pool.hpp"
#include "core/clock.hpp"
#include "core/utf8.hpp"

namespace trovalex {

namespace {

fs::path marker_path(const fs::path& data_dir) {
  return data_dir / "bin" / "yt-dlp.checked";
}

}  // namespace

std::uint64_t read_refresh_marker(const fs::path& data_dir) {
  const auto marker = read_file(marker_path(data_dir), kSmallFileCeiling);
  if (!marker) return 0;
  const std::string& raw = *marker;
  if (!utf8::is_valid(raw)) return 0;
  std::string_view text;
  const std::string trimmed = utf8::trim(raw);
  text = trimmed;
  // One sign is dropped: "+5" reads as 5, but "++5" meets a non-digit and gives 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With
    // 1844674407370955161 so far, a next digit 5 just fits the maximum and 6 gives 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

void update_yt_dlp(const fs::path& data_dir, const fs::path& runtime_copy, std::uint64_t now) {
  const std::uint64_t last = read_refresh_marker(data_dir);
  // A marker later than `now` counts as no time elapsed, where plain subtraction would wrap to a
  // huge number. A marker of 1000 blocks the refresh at 87399 and lets it run at 87400; an
  // unreadable one reads as 0, so a refresh is due.
  const std::uint64_t elapsed = now > last ? now - last : 0;
  if (elapsed < kYtDlpRefreshIntervalSecs) return;

  // The attempt is noted before anything else, so a failing refresh waits for the next day.
  std::error_code ec;
  fs::create_directories(data_dir / "bin", ec);
  (void)write_file_atomic(marker_path(data_dir), std::to_string(now));

  const fs::path user_copy = user_yt_dlp_path(data_dir);
  if (fs::exists(user_copy, ec)) {
    // A user copy that answers stays unless the runtime copy reports a higher version.
    if (const auto user_version = probe_yt_dlp_version(user_copy)) {
      const auto runtime_version = probe_yt_dlp_version(runtime_copy);
      // Equal versions keep the user copy, as does a runtime copy that reports none.
      if (!runtime_version || !(*user_version < *runtime_version)) return;
    }
  }

  // The temporary sits in the same folder as the user copy, so the rename stays on one file system
  // and replaces it in one step.
  fs::path temporary = user_copy;
  temporary.replace_extension("copy");
  // The copy goes into a file created afresh: whatever a link at the temporary name points at keeps its
  // bytes.
  std::error_code stale;
  fs::remove(temporary, stale);
  // With copy_options::none an existing target is an error, so a leftover that could not be
  // removed ends the refresh.
  fs::copy_file(runtime_copy, temporary, fs::copy_options::none, ec);
  if (!ec) fs::rename(temporary, user_copy, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  }
}

void update_yt_dlp(const fs::path& data_dir, const fs::path& runtime_copy) {
  update_yt_dlp(data_dir, runtime_copy, unix_now_secs());
}

Result<bool> start_yt_dlp_refresh(const RuntimePaths& paths) {
  const auto runtime_copy = runtime_yt_dlp_path(paths);
  if (!runtime_copy) return false;
  try {
    // The lambda owns copies of both paths, as it may run after the caller's `paths` is gone.
    background_pool().submit(
        [data_dir = paths.data_dir, copy = *runtime_copy] { update_yt_dlp(data_dir, copy); });
  } catch (const std::system_error&) {
    return make_error("failed to spawn thread");
  }
  return true;
}

}  // namespace trovalex
