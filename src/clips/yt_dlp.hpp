// Where the video downloader is, which copy runs, and how it is stopped.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/child_process.hpp"
#include "core/runtime_paths.hpp"

namespace trovalex {

namespace fs = std::filesystem;

inline constexpr const char* kBareYtDlp = "yt-dlp";
// Time given to "yt-dlp --version"; a copy that does not answer by then counts as giving no version.
inline constexpr std::chrono::milliseconds kYtDlpVersionLimit{10000};

// The program's own copy: "bin/yt-dlp" in the data folder.
fs::path user_yt_dlp_path(const fs::path& data_dir);

// The runtime folder's copy, when it is known and the file exists now.
std::optional<fs::path> runtime_yt_dlp_path(const RuntimePaths& paths);

// The trimmed answer of "exe --version" when the program ran to its end within `limit` with exit code 0
// and said something. Answers are kept per file (path, identity, size and modification time), so each
// copy is asked once until it is replaced; a run stopped at the limit is not kept.
std::optional<std::string> probe_yt_dlp_version(const fs::path& exe,
                                                std::chrono::milliseconds limit = kYtDlpVersionLimit);

// Whether a yt-dlp that reports `version` ("2025.11.12", "2025.11.01.073148") knows "--js-runtimes", which
// came with the 2025.11 releases; older copies (a distribution's package) refuse the whole command line
// with it. An unknown version is taken to know it.
bool yt_dlp_knows_js_runtimes(const std::optional<std::string>& version);

// The copy to run: the one of the user copy and the runtime copy that reports the higher version (the
// runtime copy when the user copy's version text is smaller byte by byte, or gives none), the user copy
// when there is no runtime copy, else "yt-dlp" from the search path.
fs::path choose_yt_dlp(const RuntimePaths& paths);

// Whether some copy of the downloader can run: the user copy, the runtime copy, or "yt-dlp" on the
// search path (PATH, else the system's default folders). Looks at files only; runs nothing.
bool yt_dlp_installed(const RuntimePaths& paths);

// Ends the child and everything it started (its whole process group), then the child itself. Errors are
// ignored. The child is not waited for.
void kill_process_tree(ChildProcess& child);

}  // namespace trovalex
