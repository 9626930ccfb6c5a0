#include "clips/edit_state.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/local_files.hpp"
#include "clips/child_env.hpp"
#include "core/atomic_file.hpp"
#include "core/json_read.hpp"

namespace trovalex {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

bool regular_file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The parsed content of a file; none when it cannot be read or is not JSON.
std::optional<json> read_json_file(const fs::path& path) {
  auto text = read_file_at_path(path);
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

// The text member `key` of an object naming an existing regular file.
std::optional<std::string> existing_file_member(const json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text.find('\0') != std::string::npos || !regular_file_exists(text)) return std::nullopt;
  return text;
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  fs::path out = fs::weakly_canonical(absolute, ec);
  if (ec) out = absolute.lexically_normal();
  // "a/b/" and "a/b" are one folder.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// The video of the preview first, then each of its files that lies in the data folder: the page may load
// the files the pipeline made, never a path elsewhere on the computer that a preview file names.
void grant_preview_files(const json& preview, const std::string& source, const fs::path& data_dir,
                         Host& host) {
  host.grant_local_file(source);
  auto files = preview.find("files");
  if (files == preview.end() || !files->is_array()) return;
  for (const auto& item : *files) {
    if (!item.is_string()) continue;
    const std::string text = item.get<std::string>();
    if (text.empty() || text.find('\0') != std::string::npos) continue;
    if (lies_inside(text, data_dir)) host.grant_local_file(text);
  }
}

}  // namespace

fs::path project_folder(const fs::path& data_dir, std::string_view project_id) {
  return data_dir / "projects" / std::string(project_id);
}

fs::path project_media_folder(const fs::path& data_dir, std::string_view project_id) {
  return project_folder(data_dir, project_id) / "media";
}

std::string clip_file_name(std::uint32_t clip_index, std::string_view suffix) {
  char name[24];
  std::snprintf(name, sizeof name, "clip-%02u", static_cast<unsigned>(clip_index));
  std::string out = name;
  out += suffix;
  return out;
}

bool is_editable_clip(std::string_view project_id, std::uint32_t clip_index) {
  return clip_index >= 1 && clip_index <= kMaxEditClipIndex && is_valid_id(project_id);
}

Result<std::string> read_file_at_path(const fs::path& path) {
  return read_file(path, kProjectFileCeiling);
}

bool lies_inside(const fs::path& path, const fs::path& folder) {
  const fs::path inner = resolved(path);
  const fs::path outer = resolved(folder);
  return inner != outer && path_within(inner, outer);
}

json granted_job_source(const fs::path& data_dir, std::string_view project_id, Host& host) {
  auto job = read_json_file(project_folder(data_dir, project_id) / "job.json");
  if (!job) return nullptr;
  auto source = existing_file_member(*job, "source");
  if (!source) return nullptr;
  host.grant_local_file(*source);
  return *source;
}

json ClipEditState::to_json() const {
  return json{{"clip", clip},       {"draft", draft},     {"layout", layout},
              {"planned", planned}, {"preview", preview}, {"source", source}};
}

Result<ClipEditState> clip_edit_state(const fs::path& data_dir, const std::string& project_id,
                                      std::uint32_t clip_index, Host& host) {
  if (!is_editable_clip(project_id, clip_index)) return make_error("edit_invalid");
  const fs::path media = project_media_folder(data_dir, project_id);

  auto clip = read_json_file(media / clip_file_name(clip_index, ".json"));
  if (!clip) return make_error("edit_unavailable");
  ClipEditState state;
  state.clip = std::move(*clip);
  state.source = granted_job_source(data_dir, project_id, host);
  if (auto draft = read_json_file(media / clip_file_name(clip_index, ".draft.json"))) state.draft = *draft;

  // A preview whose video is gone is dropped: the editor asks for a new one.
  if (auto preview = read_json_file(media / clip_file_name(clip_index, ".preview.json"))) {
    if (auto source = existing_file_member(*preview, "source")) {
      grant_preview_files(*preview, *source, data_dir, host);
      state.preview = std::move(*preview);
    }
  }

  const fs::path plan = media / ("plan-" + std::to_string(clip_index) + ".json");
  if (auto value = read_json_file(plan)) {
    const json* node = &*value;
    for (const char* key : {"inputs", "plan", "layout"}) {
      if (!node->is_object()) {
        node = nullptr;
        break;
      }
      auto it = node->find(key);
      if (it == node->end()) {
        node = nullptr;
        break;
      }
      node = &*it;
    }
    if (node != nullptr) state.layout = *node;
  }
  state.planned = regular_file_exists(plan);
  return state;
}

Result<void> clip_draft_save(const fs::path& data_dir, const std::string& project_id,
                             std::uint32_t clip_index, const json& draft) {
  if (!is_editable_clip(project_id, clip_index) || !draft.is_object()) return make_error("edit_invalid");
  const fs::path media = project_media_folder(data_dir, project_id);
  if (!regular_file_exists(media / clip_file_name(clip_index, ".json")))
    return make_error("edit_unavailable");

  const std::string text = draft.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > kMaxDraftBytes) return make_error("edit_invalid");

  const fs::path target = media / clip_file_name(clip_index, ".draft.json");
  const fs::path tmp = media / clip_file_name(clip_index, ".draft.json.tmp");
  // The temporary name is ours: whatever stands there (a link, another name of some file, a named pipe) is
  // removed first, and the draft goes into a file created afresh, never into what a name pointed at.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return make_error("edit_unavailable");
  auto opened = open_regular_for_writing(tmp, O_CREAT | O_EXCL | O_NOFOLLOW);
  if (!opened) return make_error("edit_unavailable");
  const int fd = opened->release();
  // Flushed before the rename, so that a crash never leaves an empty draft in place of the last one.
  bool written = write_all(fd, text) == 0 && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written) {
    ::unlink(tmp.c_str());
    return make_error("edit_unavailable");
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return make_error("edit_unavailable");
  return {};
}

}  // namespace trovalex
