// What the clip editor reads and keeps beside a finished clip in its project's media folder: the state
// gathered in one reply (clip description, source video, draft, preview, montage layout), the saved draft,
// and the grants that let the page load the clip's videos.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "host/host.hpp"

namespace trovalex {

inline constexpr std::uint32_t kMaxEditClipIndex = 99;
// The longest draft kept, in bytes of its compact JSON text.
inline constexpr std::size_t kMaxDraftBytes = 2'000'000;
// The largest file of a project that is read whole (job.json, a clip's description, draft, preview and
// plan): a clip's words and captions over a three-hour video make a few MiB. A larger file reads as
// unreadable.
inline constexpr std::uint64_t kProjectFileCeiling = 32 * 1024 * 1024;

// <data>/projects/<id> and its "media" folder.
std::filesystem::path project_folder(const std::filesystem::path& data_dir, std::string_view project_id);
std::filesystem::path project_media_folder(const std::filesystem::path& data_dir,
                                           std::string_view project_id);

// "clip-07" followed by `suffix` for clip 7: clip files carry the index on two digits.
std::string clip_file_name(std::uint32_t clip_index, std::string_view suffix);

// Whether a project id and clip index may name the editor's files: a valid identifier and 1 … 99.
bool is_editable_clip(std::string_view project_id, std::uint32_t clip_index);

// The whole content of a regular file, or the read error (a folder, or a file larger than
// kProjectFileCeiling, fails to read).
Result<std::string> read_file_at_path(const std::filesystem::path& path);

// Whether `path` lies inside `folder` (not the folder itself) once both are made absolute and their
// symlinks resolved as far as they exist.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// The "source" of the project's job.json when it is text naming an existing regular file, which is then
// granted to the page; null otherwise.
nlohmann::json granted_job_source(const std::filesystem::path& data_dir, std::string_view project_id,
                                  Host& host);

// The clip editor's state reply.
// NOLINTNEXTLINE(bugprone-exception-escape): moving nlohmann::json is noexcept
struct ClipEditState {
  nlohmann::json clip;               // the parsed clip description (any JSON value)
  nlohmann::json source = nullptr;   // the job's source video, or null
  nlohmann::json draft = nullptr;    // the saved draft, or null
  nlohmann::json preview = nullptr;  // the preview description when its video exists, or null
  nlohmann::json layout = nullptr;   // "/inputs/plan/layout" of the montage plan, or null
  bool planned = false;              // the montage plan file exists

  nlohmann::json to_json() const;
};

// Gathers the state of one clip and grants its source video and preview files to the page. Fails with
// "edit_invalid" (bad id or index) or "edit_unavailable" (no readable clip description).
Result<ClipEditState> clip_edit_state(const std::filesystem::path& data_dir, const std::string& project_id,
                                      std::uint32_t clip_index, Host& host);

// Keeps the editor's draft (a JSON object) as clip-NN.draft.json, written whole through
// clip-NN.draft.json.tmp. Fails with "edit_invalid" (bad id or index, not an object, too long) or
// "edit_unavailable" (no clip description, or the file could not be written or moved into place).
Result<void> clip_draft_save(const std::filesystem::path& data_dir, const std::string& project_id,
                             std::uint32_t clip_index, const nlohmann::json& draft);

}  // namespace trovalex
