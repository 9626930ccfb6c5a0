// Saving a video of the online workspace to the computer: a save dialog, the signed link (waiting while
// the service renders the video), the file streamed into a temporary sibling and renamed over the target.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/result.hpp"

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

// Fetches the video `output_id` into `target`. Fails with "not_found", "offline", "render_needed",
// "export_failed" or the service's code; the target is replaced only by a complete download.
Result<std::string> download_workspace_video(const std::string& output_id,
                                             const std::optional<std::string>& kind,
                                             const std::filesystem::path& target,
                                             const SaveWaits& waits = {});

// workspace_video_save.
std::vector<CommandSpec> video_save_specs();

}  // namespace trovalex
