#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/runtime_paths.hpp"

namespace trovalex {

// link_info (what yt-dlp tells of an address, without downloading) and file_preview (a local video's
// duration, first-tenth frame and title).
std::vector<CommandSpec> preview_command_specs();

// Hard time limits of the queries' children.
struct PreviewLimits {
  std::chrono::milliseconds link{15000};
  std::chrono::milliseconds probe{20000};
  std::chrono::milliseconds frame{20000};
};

// {"ok": true, "title", "durationSec", "thumbnail", "image", "platform", "live"}, or {"ok": false, "code"}
// with "link_unsupported", "downloader_missing" (no copy of yt-dlp to run) or "link_unavailable".
nlohmann::json link_info_result(const RuntimePaths& paths, const std::string& url,
                                const PreviewLimits& limits = {});

// {"ok": true, "image", "durationSec", "title"}, or {"ok": false, "code"} with "source_missing" or
// "preview_failed".
nlohmann::json file_preview_result(const RuntimePaths& paths, const std::filesystem::path& path,
                                   const PreviewLimits& limits = {});

// The seek time of the preview frame: a tenth of the duration (0 without one), with three decimals.
std::string preview_seek_time(std::optional<double> duration);

}  // namespace trovalex
