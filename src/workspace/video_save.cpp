/*
 * Asks for a target path, obtains a download link from the service and streams the video into a
 * temporary file that is then renamed over the target. While the service answers that a render is
 * needed, the link request is repeated with pauses under a time budget. The dialog comes before
 * any request, so cancelling it costs no traffic. The clock and the sleep come from SaveWaits,
 * which lets the loop run without real waiting.
 */
#include "workspace/video_save.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clips/dialog_names.hpp"
#include "core/utf8.hpp"
#include "session/service_api.hpp"
#include "workspace/api_id.hpp"
#include "workspace/storage_transfer.hpp"
#include "workspace/workspace_api.hpp"

namespace trovalex {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kRenderBudget{180};
constexpr const char* kExportFailed = "export_failed";

// Status and code must both match: a 409 with another code is a final refusal, not a reason to
// wait. The contains test is false when a level of the path is missing, which guards the lookup
// after it.
bool is_render_needed(const StatusFailure& failure) {
  if (failure.status != 409 || !failure.body) return false;
  const json::json_pointer pointer("/error/code");
  return failure.body->contains(pointer) && (*failure.body)[pointer] == "render_needed";
}

// A temporary file beside the target, made under a name of its own and created exclusively, so that no
// existing file is truncated and two saves never share one. "<stem>.XXXXXX.part".
std::optional<std::pair<fs::path, int>> create_temporary(const fs::path& target) {
  // "film.mp4" gives "film.XXXXXX.part" in the same directory, which lets the later rename work
  // within one file system.
  fs::path pattern = target;
  pattern.replace_extension();
  std::string text = pattern.native() + ".XXXXXX.part";
  // The 5 is the length of ".part". mkstemps writes the real name into text and makes the file
  // private to its owner; the mode set below opens it for reading by others.
  const int fd = ::mkstemps(text.data(), 5);
  if (fd < 0) return std::nullopt;
  ::fchmod(fd, 0644);
  // The caller takes over both: it must close the descriptor and rename or remove the file.
  return std::make_pair(fs::path(text), fd);
}

Result<json> workspace_video_save(CommandContext& ctx) {
  SaveDialogRequest request;
  request.suggested_name = default_video_file_name(ctx.args.opt_text("name"));
  request.filters = {FileFilter{clean_dialog_label(ctx.args.opt_text("label")), {"mp4"}}};
  const auto target = ctx.host.save_file_dialog(request);
  // A cancelled dialog is a success with null, which the page can tell from a failed save.
  if (!target || target->empty()) return json(nullptr);
  auto saved = download_workspace_video(ctx.args.text("outputId"), ctx.args.opt_text("kind"), *target);
  if (!saved) return saved.error();
  // A path is raw bytes and may not be valid UTF-8, which JSON text requires.
  return json(utf8::sanitize(*saved));
}

}  // namespace

TransferLimits workspace_video_limits() {
  return TransferLimits(kWorkspaceVideoBytes, std::chrono::seconds(600), kNoSpeedFloor);
}

// A nested retryAfter wins over a top-level one even when its value is unusable. Examples: 2 gives
// 5, 12.0 gives 12, 90 gives 30, while 7.5 and the string "12" give 15.
std::chrono::seconds render_wait(const std::optional<json>& body) {
  const json* member = nullptr;
  if (body) {
    const json::json_pointer nested("/error/retryAfter");
    if (body->contains(nested)) {
      member = &(*body)[nested];
    } else if (body->is_object() && body->contains("retryAfter")) {
      member = &(*body)["retryAfter"];
    }
  }
  std::int64_t secs = -1;
  if (member) {
    // Tested first because is_number_integer is also true for unsigned values. The cap comes
    // before the cast, so a huge number cannot turn negative and fall to the default.
    if (member->is_number_unsigned()) {
      secs = static_cast<std::int64_t>(std::min<std::uint64_t>(member->get<std::uint64_t>(), 1000));
    } else if (member->is_number_integer()) {
      secs = member->get<std::int64_t>();
    } else if (member->is_number_float()) {
      const double d = member->get<double>();
      if (std::isfinite(d) && d >= 0 && std::floor(d) == d)
        secs = static_cast<std::int64_t>(std::min(d, 1000.0));
    }
  }
  if (secs < 0) return std::chrono::seconds(15);
  return std::chrono::seconds(std::clamp<std::int64_t>(secs, 5, 30));
}

Result<std::string> download_workspace_video(const std::string& output_id,
                                             const std::optional<std::string>& kind, const fs::path& target,
                                             const SaveWaits& waits, const TransferLimits& limits) {
  if (!is_valid_api_id(output_id)) return make_error("not_found");
  const auto started = waits.now();
  const std::string link_url = workspace_video_url("/videos/" + output_id + "/telechargement", kind);
  json data;
  // Only a "render_needed" refusal within the budget goes round again; every other outcome leaves
  // the loop.
  for (;;) {
    ApiResult result = send_api_request("GET", link_url, std::nullopt);
    if (result.ok()) {
      data = std::move(*result.data);
      break;
    }
    if (std::holds_alternative<TransportFailure>(*result.failure))
      return make_error("offline", failure_code(*result.failure));
    // A refusal carries the machine code of what happened beside its own, as every workspace call does.
    const auto& failure = std::get<StatusFailure>(*result.failure);
    if (!is_render_needed(failure))
      return make_error(workspace_error_code(failure.body), failure_code(*result.failure));
    // Tested before the pause, not after it: a refusal at 179 s with a wait of 30 s still leads to
    // one more request at about 209 s.
    if (waits.now() - started > kRenderBudget)
      return make_error("render_needed", failure_code(*result.failure));
    waits.sleep(render_wait(failure.body));
  }
  if (!data.is_object() || !data.contains("url") || !data["url"].is_string())
    return make_error(kExportFailed);
  const std::string url = data["url"].get<std::string>();
  if (url.size() < 8 || url.compare(0, 8, "https://") != 0) return make_error(kExportFailed);

  // Created only once a usable link is in hand, so the refusals above leave nothing on disk.
  auto temporary = create_temporary(target);
  if (!temporary) return make_error(kExportFailed);
  const auto& [temp_path, fd] = *temporary;
  const TransferOutcome outcome = storage_download(url, fd, limits);
  // close can report a delayed write error, so its result counts as part of the download.
  const bool closed = ::close(fd) == 0;
  std::error_code ec;
  // The status is tested as well, because an answered transfer may be a 404 that wrote nothing.
  if (!outcome.answered() || outcome.status >= 400 || !closed) {
    fs::remove(temp_path, ec);
    return make_error(kExportFailed);
  }
  // The rename replaces an existing target in one step; until then the old file is untouched.
  fs::rename(temp_path, target, ec);
  if (ec) return make_error(kExportFailed);
  return target.native();
}

std::vector<CommandSpec> video_save_specs() {
  return {
      {"workspace_video_save",
       CommandKind::Async,
       {{"outputId", convert::text},
        {"kind", convert::text, ArgPresence::optional},
        {"name", convert::text, ArgPresence::optional},
        {"label", convert::text, ArgPresence::optional}},
       StateAccess::none,
       workspace_video_save},
  };
}

}  // namespace trovalex
