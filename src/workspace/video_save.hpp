// Saving a video of the online workspace to the computer: a save dialog, the signed link (waiting while
// the service renders the video), the file streamed into a temporary sibling and renamed over the target.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/result.hpp"
#include "net/transfer.hpp"

namespace trovalex {

// The clock and the sleep of the render waits, replaceable by tests.
struct SaveWaits {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::seconds)> sleep = [](std::chrono::seconds s) {
    std::this_thread::sleep_for(s);
  };
};

// The wait asked by a "render_needed" refusal's body: its retry-after as whole seconds from 5 to 30, or
// 15 when it is missing, not a whole number or negative.
std::chrono::seconds render_wait(const std::optional<nlohmann::json>& body);

// A video of the workspace is a short clip: a few hundred megabytes at most (the program's own clips stop at
// 500 MiB). An answer beyond this is no video.
inline constexpr std::uint64_t kWorkspaceVideoBytes = 4ull << 30;

// The file's download: 600 s for the whole exchange (the connection in its first 30 s) and nothing stricter
// (no speed floor: the storage may pause within that time), up to kWorkspaceVideoBytes.
TransferLimits workspace_video_limits();

// Fetches the video `output_id` into `target`. Fails with "not_found", "offline", "render_needed",
// "export_failed" or the service's code; the target is replaced only by a complete download.
Result<std::string> download_workspace_video(const std::string& output_id,
                                             const std::optional<std::string>& kind,
                                             const std::filesystem::path& target, const SaveWaits& waits = {},
                                             const TransferLimits& limits = workspace_video_limits());

// workspace_video_save.
std::vector<CommandSpec> video_save_specs();

}  // namespace trovalex
