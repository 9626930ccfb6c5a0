/*
 * Exposes the two yt-dlp downloads as commands. Both copy the paths out of the shared state and
 * call run_yt_dlp_download, each with its own slot, progress event and mode, so an import and a
 * download can run side by side.
 */
#include "clips/link_commands.hpp"

#include "clips/link_import.hpp"
#include "core/app_state.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

// The function keeps a reference to the host and the bare event pointer; both must outlive the
// run.
LinkProgressFn emit_progress(Host& host, const char* event) {
  return [&host, event](std::uint64_t downloaded, std::uint64_t total) {
    host.emit(event, json{{"downloaded", downloaded}, {"total", total}});
  };
}

Result<json> link_fetch(CommandContext& ctx) {
  const RuntimePaths paths = clone_runtime_paths(*ctx.state);
  return run_yt_dlp_download(paths, ctx.state->link_import_slot, ctx.args.text("url"),
                             emit_progress(ctx.host, "link:progress"), LinkRunMode{LinkRunMode::Import, {}});
}

Result<json> video_download(CommandContext& ctx) {
  if (!process_flags().admin_capability.load()) return make_error("not_admin");
  const RuntimePaths paths = clone_runtime_paths(*ctx.state);
  auto folder = downloads_folder();
  // Answered as JSON with ok false, the shape that run_yt_dlp_download gives its own failures.
  if (!folder) return json{{"ok", false}, {"code", "disk_full"}, {"message", ""}};
  return run_yt_dlp_download(paths, ctx.state->video_download_slot, ctx.args.text("url"),
                             emit_progress(ctx.host, "download:progress"),
                             LinkRunMode{LinkRunMode::Download, *folder});
}

}  // namespace

std::vector<CommandSpec> link_command_specs() {
  return {
      {"link_fetch", CommandKind::Async, {{"url", convert::text}}, StateAccess::needed, link_fetch},
      {"video_download", CommandKind::Async, {{"url", convert::text}}, StateAccess::needed, video_download},
  };
}

}  // namespace trovalex
