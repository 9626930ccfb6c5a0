// The edit preview: the pipeline script, in its preview mode, writes the preview description of one
// finished clip (media/clip-NN.preview.json), which the clip editor then reads through clip_edit_state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "clips/child_env.hpp"
#include "core/child_process.hpp"
#include "core/result.hpp"
#include "core/runtime_paths.hpp"

namespace trovalex {

// A preview run that has not ended by then is stopped with everything it started.
inline constexpr std::chrono::milliseconds kPreviewTimeLimit = std::chrono::minutes(5);

// How a child's end reads in a failure text: "exit code: 3", or "0x" and lower-case hexadecimal for codes
// of 2147483648 and above.
std::string exit_status_text(std::uint32_t code);

// Stops a script child that overran its time: a termination request to its whole process group, a short
// grace, then the group is killed and the child reaped.
void stop_script_child(ChildProcess& child);

// Runs the preview mode for one clip and waits for it. Fails with "edit_invalid", "session_required",
// "install_broken", the system's text when the script engine cannot be started, "preview_failed (…)" for
// a non-zero exit, or "preview_failed (timed out after N s)".
Result<void> make_clip_preview(const std::string& project_id, std::uint32_t clip_index,
                               const RuntimePaths& paths,
                               const std::string& expected_digest = expected_pipeline_digest(),
                               std::chrono::milliseconds time_limit = kPreviewTimeLimit);

}  // namespace trovalex
