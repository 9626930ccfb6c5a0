// Fetching a video from a web address with yt-dlp: the import that feeds a clip job (into the data
// folder's "imports", with size and length limits) and the administrators' download (best quality, into
// the Downloads folder under a free name).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/child_process.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "core/runtime_paths.hpp"
#include "core/shared_slot.hpp"

namespace trovalex {

namespace fs = std::filesystem;

inline constexpr std::size_t kLinkAddressMaxBytes = 2048;
inline constexpr double kImportMaxDurationSecs = 10800;
inline constexpr std::uint64_t kImportMaxBytes = 8589934592;
// Progress is reported once per this many bytes, and at the end of every stream.
inline constexpr std::uint64_t kProgressStepBytes = 1048576;
// The most of yt-dlp's error output that is kept for classification.
inline constexpr std::size_t kErrorOutputKeep = 262144;

struct LinkRunMode {
  enum Kind { Import, Download };
  Kind kind = Import;
  // Download: the folder the video is saved in under a free name.
  fs::path folder;
};

// (downloaded, total) in bytes; total is 0 when no size is known.
using LinkProgressFn = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// The whole run: checks the address, runs yt-dlp into the mode's folder with the child held in `slot`,
// reports progress, enforces the import limits, classifies failures and names the file. Resolves with
// {"ok": true, "path", "title", "durationSec", "platform"} or {"ok": false, "code", "message": ""}. Fails
// with "busy" while another run holds the same slot.
Result<nlohmann::json> run_yt_dlp_download(const RuntimePaths& paths, const SlotHandle<ChildProcess>& slot,
                                           const std::string& url, const LinkProgressFn& progress,
                                           const LinkRunMode& mode);

// Stops the run whose child is in `slot`, with everything it started, and marks that run cancelled.
// Nothing happens when the slot holds no child.
void cancel_link_import(const SlotHandle<ChildProcess>& slot);

// The address handed to yt-dlp: the text trimmed, starting with "https://" or "http://", at most 2048
// bytes, without white space. None when it fails one of these.
std::optional<std::string> check_link_address(std::string_view url);

// yt-dlp's command line for one run (without the program). "--js-runtimes" only for a copy that knows it.
std::vector<std::string> yt_dlp_download_args(const RuntimePaths& paths, const std::string& token,
                                              const fs::path& folder, const std::string& address,
                                              LinkRunMode::Kind kind, bool js_runtimes = true);

// yt-dlp's "--js-runtimes" value: "node:<path>" when the runtime's Node is an absolute path to an existing
// file, else "node".
std::string yt_dlp_js_runtime(const RuntimePaths& paths);
// yt-dlp's cache folder: "cache/yt-dlp" in the data folder.
fs::path yt_dlp_cache_dir(const fs::path& data_dir);

// Letters, digits and "-" stay; every other character separates words; words are joined by single
// spaces and cut to 80 characters; nothing left gives "video".
std::string sanitize_title(std::string_view text);

// The short failure code that yt-dlp's error output speaks of.
std::string classify_yt_dlp_error(std::string_view error_output);

// A progress figure: a decimal number, 0 or positive and finite, truncated; none for "NA" and the like.
std::optional<std::uint64_t> parse_progress_number(std::string_view text);

// Deletes every entry of `folder` whose name starts with `token`, except `keep`. Errors are ignored.
void remove_partial_downloads(const fs::path& folder, const std::string& token,
                              const std::optional<fs::path>& keep = std::nullopt);

// The reported file when it is a regular file inside `folder` (compared component by component after
// resolving links) whose name starts with the run's token.
std::optional<fs::path> check_downloaded_file(const std::string& reported, const fs::path& folder,
                                              const std::string& token);

// How a rename that never replaces an entry ended.
enum class PlaceResult { Done, Taken, Failed };
// Renames `from` to `to` only when no entry has that name, atomically where the file system allows.
PlaceResult rename_no_replace(const fs::path& from, const fs::path& to);

// Moves `from` into `folder` under the first free name of the sequence of `unique_download_path`,
// going on past 999 when those are all taken; never replaces an entry, even one that appears meanwhile.
Result<fs::path> move_to_free_name(const fs::path& from, const fs::path& folder, const std::string& name);

// The user's Downloads folder as the desktop names it (XDG_DOWNLOAD_DIR of user-dirs.dirs), else the home
// folder. Fails when there is no home folder.
Result<fs::path> downloads_folder(const EnvLookup& env = system_env);

}  // namespace trovalex
