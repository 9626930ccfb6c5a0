// Where the tools installed beside the program and the data live; resolved once at start.
#pragma once

#include <filesystem>
#include <optional>

namespace trovalex {

namespace fs = std::filesystem;

struct RuntimePaths {
  fs::path node;                       // the runtime folder's Node, or the bare "node" found through PATH
  fs::path pipeline;                   // the runtime folder's pipeline script, or the development tree's
  fs::path data_dir;                   // the application data folder
  std::optional<fs::path> ffmpeg_dir;  // folder holding ffmpeg and ffprobe
  std::optional<fs::path> assets_dir;  // the pipeline's assets
  std::optional<fs::path> yt_dlp;      // the video downloader
  std::optional<fs::path> whisper;     // the speech recogniser
  std::optional<fs::path> faces;       // the face finder of the pipeline's framing
};

inline constexpr const char* kBareNode = "node";

// The pipeline script built in the build tree, used only by a program run from its build tree.
fs::path build_tree_pipeline();

// The face finder built beside the development tree's pipeline (empty when the build has none).
fs::path build_tree_faces();

// Resolves the paths from the data folder and the folder of the installed executable (none when unknown).
// Each tool of `<resource_dir>/runtime` is kept only when it exists.
RuntimePaths resolve_runtime_paths(const fs::path& data_dir, const std::optional<fs::path>& resource_dir,
                                   const fs::path& fallback_pipeline = build_tree_pipeline());

}  // namespace trovalex
