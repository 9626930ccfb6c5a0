/*
 * Finds the copies of yt-dlp, picks the one to run, and remembers what each reported as its
 * version. choose_yt_dlp compares versions only when both a user copy and a runtime copy exist,
 * and asks for them through probe_yt_dlp_version. That function runs the copy under a time limit
 * and keeps the answer in a process-wide map guarded by a mutex. The lock is held for the lookup
 * and the store but not for the run, so two threads may ask the same copy at once.
 */
#include "clips/yt_dlp.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clips/media_probe.hpp"
#include "core/utf8.hpp"

namespace trovalex {

namespace {

// What identifies one version of a file: a replaced or rewritten copy differs in one of these.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

struct KnownVersion {
  FileIdentity identity;
  // Empty is a remembered answer too: a copy that failed quickly is not run again until its file
  // changes.
  std::optional<std::string> version;
};

std::mutex g_versions_mutex;
std::map<std::string, KnownVersion> g_versions;

bool file_exists(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec);
}

}  // namespace

fs::path user_yt_dlp_path(const fs::path& data_dir) {
  return data_dir / "bin" / kBareYtDlp;
}

std::optional<fs::path> runtime_yt_dlp_path(const RuntimePaths& paths) {
  if (!paths.yt_dlp || !file_exists(*paths.yt_dlp)) return std::nullopt;
  return *paths.yt_dlp;
}

bool yt_dlp_installed(const RuntimePaths& paths) {
  if (file_exists(user_yt_dlp_path(paths.data_dir)) || runtime_yt_dlp_path(paths)) return true;
  const char* from_env = std::getenv("PATH");
  const std::string search = from_env != nullptr ? from_env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The bound includes the size itself so that a trailing colon yields one last empty entry. An
  // empty entry means the current folder: "/usr/bin:" has size 9, and the pass at start 9 looks in
  // ".".
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    const fs::path folder = end > start ? fs::path(search.substr(start, end - start)) : fs::path(".");
    const fs::path candidate = folder / kBareYtDlp;
    std::error_code ec;
    // The file type is checked as well because access with X_OK also succeeds for a folder that
    // may be entered.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

void kill_process_tree(ChildProcess& child) {
  // The group goes first, then the child by itself in case the group could not be signalled. The
  // caller still has to reap the child, as run_with_timeout does after its stop call.
  child.kill_tree(SIGKILL);
  child.signal(SIGKILL);
}

std::optional<std::string> probe_yt_dlp_version(const fs::path& exe, std::chrono::milliseconds limit) {
  const auto before = identity_of(exe);
  if (before) {
    std::lock_guard lock(g_versions_mutex);
    auto found = g_versions.find(exe.string());
    if (found != g_versions.end() && found->second.identity == *before) return found->second.version;
  }

  SpawnOptions command;
  command.argv = {exe.string(), "--version"};
  const auto start = std::chrono::steady_clock::now();
  auto output = run_with_timeout(command, limit, kill_process_tree);
  std::optional<std::string> version;
  if (output) {
    std::string text = utf8::trim(utf8::sanitize(*output));
    if (!text.empty()) version = std::move(text);
  }

  // An answer is kept only for the file that gave it, and not when the run was cut at the limit (a busy
  // machine may answer next time).
  const bool cut = !output && std::chrono::steady_clock::now() - start >= limit;
  // The file is looked at again because it may be replaced during the run, and the old version
  // would then be stored for the new file.
  const auto after = identity_of(exe);
  if (before && after && *before == *after && !cut) {
    std::lock_guard lock(g_versions_mutex);
    g_versions[exe.string()] = KnownVersion{*after, version};
  }
  return version;
}

bool yt_dlp_knows_js_runtimes(const std::optional<std::string>& version) {
  if (!version) return true;
  // The first version with the option: 2025.11.01 (its nightly builds), then every later date.
  constexpr long kFirst[3] = {2025, 11, 1};
  std::string_view text(*version);
  // Parts are compared as numbers and the first difference decides: "2025.11.12" passes on 12 > 1,
  // "2025.9.5" fails on 9 < 11, and "2025.11.01.073148" is equal in all three and passes.
  for (long first : kFirst) {
    long value = 0;
    std::size_t digits = 0;
    // At most nine digits are read, which keeps the value within a 32-bit long.
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 9) {
      value = value * 10 + (text[digits] - '0');
      ++digits;
    }
    if (digits == 0) return true;  // not a date: let the copy decide
    if (value != first) return value > first;
    text.remove_prefix(digits);
    if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  }
  return true;
}

fs::path choose_yt_dlp(const RuntimePaths& paths) {
  fs::path user = user_yt_dlp_path(paths.data_dir);
  const bool user_exists = file_exists(user);
  const auto runtime = runtime_yt_dlp_path(paths);
  if (!runtime) return user_exists ? user : fs::path(kBareYtDlp);
  if (!user_exists) return *runtime;

  const auto user_version = probe_yt_dlp_version(user);
  if (!user_version) return *runtime;
  const auto runtime_version = probe_yt_dlp_version(*runtime);
  if (!runtime_version) return user;
  // This compares text, which orders dates correctly while months and days have two digits:
  // "2025.10.22" is below "2025.11.12". Equal versions keep the user copy.
  return *user_version < *runtime_version ? *runtime : user;
}

}  // namespace trovalex
