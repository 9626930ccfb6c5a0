/*
 * Builds a RuntimePaths in layers: defaults first, then whatever exists under the resource
 * folder's "runtime" subfolder laid over them. Optional tools are probed on disk through
 * existing(), so the result is a snapshot of the moment of the call. Node and the pipeline get a
 * value in every case, unprobed when it is the default.
 */
#include "core/runtime_paths.hpp"

#include <system_error>

#include "core/paths.hpp"

#ifndef TROVALEX_BUILT_PIPELINE
#error "TROVALEX_BUILT_PIPELINE must name the pipeline script built in the build tree"
#endif

namespace trovalex {

fs::path build_tree_pipeline() {
  return fs::path(TROVALEX_BUILT_PIPELINE);
}

fs::path build_tree_faces() {
#ifdef TROVALEX_FACES_BUILD_PATH
  return fs::path(TROVALEX_FACES_BUILD_PATH);
#else
  return {};
#endif
}

namespace {

std::optional<fs::path> existing(const fs::path& root, const char* relative) {
  fs::path candidate = root / relative;
  // Existence is the whole test, so folders such as ffmpeg pass too; a status error counts as
  // absent instead of throwing.
  std::error_code ec;
  const fs::file_status status = fs::status(candidate, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  return candidate;
}

}  // namespace

RuntimePaths resolve_runtime_paths(const fs::path& data_dir, const std::optional<fs::path>& resource_dir,
                                   const fs::path& fallback_pipeline) {
  RuntimePaths paths;
  paths.data_dir = strip_verbatim_prefix(data_dir);
  paths.node = kBareNode;
  paths.pipeline = fallback_pipeline;
  // An empty path must be skipped: its parent joined with the name would be relative, looked up in
  // the working directory.
  if (const fs::path built = build_tree_faces(); !built.empty())
    paths.faces = existing(built.parent_path(), "trovalex-faces");
  if (!resource_dir) return paths;

  const fs::path runtime = strip_verbatim_prefix(*resource_dir) / "runtime";
  if (auto node = existing(runtime, "bin/node")) paths.node = *node;
  if (auto pipeline = existing(runtime, "pipeline/pipeline.mjs")) paths.pipeline = *pipeline;
  paths.ffmpeg_dir = existing(runtime, "ffmpeg");
  paths.assets_dir = existing(runtime, "assets");
  paths.yt_dlp = existing(runtime, "yt-dlp/yt-dlp");
  paths.whisper = existing(runtime, "whisper/whisper-cli");
  // Assigned on a hit alone, so a build-tree face finder survives when the runtime folder has
  // none.
  if (auto faces = existing(runtime, "pipeline/trovalex-faces")) paths.faces = *faces;
  return paths;
}

}  // namespace trovalex
