/*
 * Runs the pipeline script as a child process to make one clip's preview, and turns the way it
 * ended into success or an error text. The id, session token and script digest are checked before
 * anything is written. A private edit file is then created, the child is spawned with it and
 * waited for, and the file is removed on every path after that. Overruns go through
 * stop_script_child, while non-zero exits are worded by exit_status_text.
 */
#include "clips/clip_preview.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <unistd.h>

#include "clips/edit_state.hpp"
#include "clips/job_runner.hpp"
#include "session/session_store.hpp"

namespace trovalex {

namespace fs = std::filesystem;

namespace {

constexpr auto kStopGrace = std::chrono::seconds(2);

// The edit file of one preview run: "{}" in a file of its own (preview-NN-XXXXXX.json), so that two
// previews of the same clip never read or remove each other's file.
std::optional<fs::path> write_edit_file(const fs::path& media, std::uint32_t clip_index) {
  char prefix[24];
  std::snprintf(prefix, sizeof prefix, "preview-%02u-", static_cast<unsigned>(clip_index));
  std::string name = (media / prefix).string();
  name += "XXXXXX.json";
  // The 5 is the length of ".json", which mkstemps keeps while it replaces the six X's inside
  // `name`. From here on `name` holds the real path, so the unlink and the return below use the
  // created file.
  const int fd = ::mkstemps(name.data(), 5);
  if (fd < 0) return std::nullopt;
  bool written = false;
  while (true) {
    const ssize_t n = ::write(fd, "{}", 2);
    if (n < 0 && errno == EINTR) continue;
    written = n == 2;
    break;
  }
  // close stands first in the condition so that the descriptor is released even after a failed
  // write.
  written = ::close(fd) == 0 && written;
  if (!written) {
    ::unlink(name.c_str());
    return std::nullopt;
  }
  return fs::path(name);
}

}  // namespace

std::string exit_status_text(std::uint32_t code) {
  // A negative status arrives here wrapped to unsigned: -1 becomes 4294967295 and reads
  // "0xffffffff", while 3 reads "exit code: 3".
  if (code < 2147483648u) return "exit code: " + std::to_string(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
  return hex;
}

void stop_script_child(ChildProcess& child) {
  child.kill_tree(SIGTERM);
  child.wait_for(kStopGrace);
  // Whatever of the group is still there (the script itself, or a tool it started) is killed.
  child.kill_tree(SIGKILL);
  child.wait();
}

Result<void> make_clip_preview(const std::string& project_id, std::uint32_t clip_index,
                               const RuntimePaths& paths, const std::string& expected_digest,
                               std::chrono::milliseconds time_limit) {
  if (!is_editable_clip(project_id, clip_index)) return make_error("edit_invalid");
  const auto token = read_session_token();
  if (!token) return make_error("session_required");
  if (!verify_pipeline_script(paths.pipeline, expected_digest)) return make_error("install_broken");

  const auto edit_file = write_edit_file(project_media_folder(paths.data_dir, project_id), clip_index);
  if (!edit_file) return make_error("edit_invalid");

  SpawnOptions spawn;
  spawn.argv = {
      paths.node.string(),        paths.pipeline.string(), "--project",   project_id,         "--edit",
      std::to_string(clip_index), "--preview-only",        "--edit-file", edit_file->string()};
  spawn.env = child_environment(ChildKind::EditPreview, paths, token, false);
  spawn.in = Stdio::Null;
  spawn.out = Stdio::Null;
  spawn.err = Stdio::Null;
  auto child = ChildProcess::spawn(spawn);

  std::optional<int> status;
  if (child) {
    status = child->wait_for(time_limit);
    // `status` stays empty after the stop, which is how the code below tells a timeout from an
    // exit.
    if (!status) stop_script_child(*child);
    // A run stopped at its time limit leaves its partial encode and captions behind.
    remove_partial_files(project_folder(paths.data_dir, project_id), child->pid());
  }
  // Removed before the outcome is looked at, so a failed spawn leaves no edit file behind either.
  std::error_code ec;
  fs::remove(*edit_file, ec);

  if (!child) return child.error();
  if (!status) {
    // The cast drops fractions: a limit of 1500 ms is reported as 1 s, the default as 300 s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time_limit).count();
    return make_error("preview_failed (timed out after " + std::to_string(seconds) + " s)");
  }
  if (*status != 0) {
    std::string text = "preview_failed (";
    text += exit_status_text(static_cast<std::uint32_t>(*status));
    text += ")";
    return make_error(std::move(text));
  }
  return {};
}

}  // namespace trovalex
