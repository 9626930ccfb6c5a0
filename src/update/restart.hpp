// Restarting the program after an update: the children are stopped (the clip job marked cancelled), the
// main loop ends with the restart code (the window state is saved on the way out), and the program then
// replaces itself with the executable of its install tree, which by then is the new version.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace trovalex {

class Host;
struct AppState;

// The exit code of a restart: the largest 32-bit signed integer.
inline constexpr int kRestartExitCode = 2147483647;

// Any thread. Stops the clip job, the live clipper and the downloads, waits for the job to be gone, then
// asks the main loop to end with the restart code. The close and quit rules do not see it.
void request_restart(Host& host, const AppState* state);

// After the main loop ended with the restart code (and the single-instance lock is released): replaces
// this process with `executable`, with the same arguments and environment. Returns only on failure.
Result<void> exec_again(const std::filesystem::path& executable, char** argv);

}  // namespace trovalex
