// Bounded runs of outside tools (ffprobe, ffmpeg, yt-dlp) whose standard output is the answer, and the
// lookup of the media tools.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/child_process.hpp"
#include "core/runtime_paths.hpp"

namespace trovalex {

namespace fs = std::filesystem;

// At most this much of a child's standard output is read; the rest meets a closed pipe.
inline constexpr std::size_t kChildOutputLimit = 8388608;

// What the reader of a child's standard output collected.
struct ChildOutput {
  std::string bytes;
  // False when the reading was cut short because the pipe stayed open past the deadline (a process the
  // child started still holds it).
  bool ended = true;
};

// Reads at most 8 MiB from `fd` until its end or `deadline`, retrying interrupted reads; another read
// error ends the reading and keeps what was read. Closes the descriptor.
ChildOutput read_child_output(UniqueFd fd, std::chrono::steady_clock::time_point deadline);

// How a child is ended at its time limit.
using StopChild = std::function<void(ChildProcess&)>;

// Plain termination of the child process alone.
void terminate_child(ChildProcess& child);

// Runs `command` with its input connected to nothing, its output piped and its error output discarded.
// Gives the output only when the child ended by itself with exit code 0 within `limit`; at the limit the
// child is ended with `stop` and waited for. The child's state is asked every 100 ms.
std::optional<std::string> run_with_timeout(SpawnOptions command, std::chrono::milliseconds limit,
                                            const StopChild& stop);

// The media tool `name` ("ffmpeg", "ffprobe") of the runtime's ffmpeg folder when it is there, else the
// bare name found through the search path.
fs::path tool_exe_path(const RuntimePaths& paths, const std::string& name);

// A local path as ffmpeg and ffprobe must be given it: absolute and behind the "file:" protocol, so that
// neither a leading "-" nor a "name:" prefix can make it an option or another protocol.
std::string media_tool_input(const fs::path& path);

}  // namespace trovalex
