/*
 * Leads from a project id and a clip index to a file that may be sent, with its size and duration.
 * It searches the library's JSON, then resolves the path on disk, then applies the limits; the
 * first failing step returns its message, so the order of checks decides what the user reads. The
 * search helpers return pointers into the caller's JSON, which must stay unchanged meanwhile.
 * ClipFile::open later compares the file with the size recorded here.
 */
#include "publish/clip_locator.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/stat.h>

#include "app/local_files.hpp"

namespace trovalex {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const json* find_project(const json& entries, const std::string& project_id) {
  if (!entries.is_array()) return nullptr;
  for (const json& entry : entries) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    // get_ref throws on a value of another type, so is_string has to be tested first. If two
    // projects share an id, the first one wins.
    if (id != entry.end() && id->is_string() && id->get_ref<const std::string&>() == project_id)
      return &entry;
  }
  return nullptr;
}

// Only a JSON integer names a clip: 3.0 is not clip 3.
bool index_matches(const json& clip, std::uint32_t clip_index) {
  const auto index = clip.find("index");
  if (index == clip.end()) return false;
  // The library holds integers as either unsigned or signed, so both are accepted. A signed value
  // is checked for being negative before the cast, which would turn -1 into a huge number.
  if (index->is_number_unsigned()) return index->get<std::uint64_t>() == clip_index;
  if (index->is_number_integer()) {
    const auto value = index->get<std::int64_t>();
    return value >= 0 && static_cast<std::uint64_t>(value) == clip_index;
  }
  return false;
}

// Goes by the clip's "index" field, not by its position in the array; the first match wins.
const json* find_clip(const json& project, std::uint32_t clip_index) {
  const auto clips = project.find("clips");
  if (clips == project.end() || !clips->is_array()) return nullptr;
  for (const json& clip : *clips) {
    if (clip.is_object() && index_matches(clip, clip_index)) return &clip;
  }
  return nullptr;
}

double seconds_of(const json& clip, const char* key) {
  const auto value = clip.find(key);
  // A missing or non-numeric time counts as 0: without "startSec" the duration equals "endSec".
  if (value == clip.end() || !value->is_number()) return 0;
  return value->get<double>();
}

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

}  // namespace

Result<LocatedClip> locate_finished_clip(const json& entries, const fs::path& data_dir,
                                         const std::string& project_id, std::uint32_t clip_index) {
  const json* project = find_project(entries, project_id);
  if (project == nullptr) return make_error("projet introuvable");
  const json* clip = find_clip(*project, clip_index);
  if (clip == nullptr) return make_error("clip introuvable");

  const auto status = clip->find("status");
  if (status == clip->end() || !status->is_string() || status->get_ref<const std::string&>() != "done")
    return make_error("ce clip n'est pas terminé");
  const auto output = clip->find("output");
  if (output == clip->end() || !output->is_string()) return make_error("fichier du clip absent");

  std::error_code ec;
  const std::string& output_text = output->get_ref<const std::string&>();
  // canonical resolves symbolic links and fails if the file is missing, so the folder check below
  // compares real locations. An empty text skips the call and leaves ec unset, hence the second
  // emptiness test on the next line.
  const fs::path clip_path = output_text.empty() ? fs::path() : fs::canonical(fs::path(output_text), ec);
  if (output_text.empty() || ec) return make_error("fichier du clip introuvable sur le disque");
  // The folder is resolved too; otherwise a data folder reached through a link would make its own
  // clips look outside it.
  const fs::path folder = fs::canonical(data_dir, ec);
  if (ec) return make_error("dossier de Trovalex introuvable");
  if (!path_within(clip_path, folder)) return make_error("fichier du clip hors des dossiers de Trovalex");

  struct stat info {};
  if (::stat(clip_path.c_str(), &info) != 0) return make_error(os_error_text(errno));
  // Only a regular file with bytes in it is a clip to send: a folder or a device never is.
  if (!S_ISREG(info.st_mode)) return make_error("fichier du clip introuvable sur le disque");

  double duration = seconds_of(*clip, "endSec") - seconds_of(*clip, "startSec");
  // Written as a negated test so that NaN becomes 0 along with negative results: a start of 12 and
  // an end of 10 give -2, then 0.
  if (!(duration > 0)) duration = 0;

  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size == 0) return make_error("fichier du clip vide");
  // Both limits are inclusive: exactly 524,288,000 bytes (500 × 1024 × 1024) or exactly 600 s
  // still passes.
  if (size > kMaxClipBytes) return make_error("clip trop lourd pour la publication (500 Mo maximum)");
  if (duration > kMaxClipSeconds) return make_error("clip trop long pour la publication (10 min maximum)");
  return LocatedClip{clip_path, size, duration};
}

}  // namespace trovalex
