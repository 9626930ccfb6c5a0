/*
 * Works out the data folder, the download folder and a free file name for a download. Environment
 * values come through a lookup that the caller passes in. A base folder is taken from its variable
 * or else placed under the home folder, for which the account database is the last source. The
 * download folder is read from the user-dirs file and falls back to the home folder. Paths are
 * computed and checked for existence, but nothing is created on disk.
 */
#include "core/paths.hpp"

#include <cstdlib>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "app_config.hpp"
#include "core/atomic_file.hpp"

namespace trovalex {

// Copies the text, because a later change to the environment may invalidate the pointer. A
// variable set to nothing gives an empty string, not an absent value.
std::optional<std::string> system_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// \\?\UNC\server\share becomes \\server\share and \\?\C:\data becomes C:\data. Any other path
// comes back unchanged.
fs::path strip_verbatim_prefix(const fs::path& path) {
  const std::string& text = path.native();
  constexpr std::string_view kUnc = R"(\\?\UNC\)";
  constexpr std::string_view kVerbatim = R"(\\?\)";
  if (text.rfind(kUnc, 0) == 0) return fs::path(R"(\\)" + text.substr(kUnc.size()));
  if (text.rfind(kVerbatim, 0) == 0 && text.size() >= kVerbatim.size() + 2) {
    const char drive = text[kVerbatim.size()];
    const bool letter = (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
    if (letter && text[kVerbatim.size() + 1] == ':') return fs::path(text.substr(kVerbatim.size()));
  }
  return path;
}

namespace {

// An empty or relative value counts as unset, so the caller moves on to its next source.
std::optional<fs::path> absolute_from(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  fs::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> account_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, hence the fixed fallback.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing account is reported as success with a null result, so both are tested. The entry's
  // strings lie in the buffer and are copied before it goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return absolute_from(std::string(found->pw_dir ? found->pw_dir : ""));
}

std::optional<fs::path> absolute_path(const std::optional<std::string>& text) {
  if (!text || text->empty() || (*text)[0] != '/') return std::nullopt;
  return fs::path(*text);
}

// The value of one user-dirs line for `key`: KEY="value" with backslash escapes, the value beginning with
// "$HOME" (then `relative`) or "/"; trailing slashes dropped.
std::optional<std::pair<std::string, bool>> user_dirs_value(std::string_view line, std::string_view key) {
  auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
      line.remove_prefix(1);
  };
  skip_blanks();
  if (line.substr(0, key.size()) != key) return std::nullopt;
  line.remove_prefix(key.size());
  skip_blanks();
  // Requiring the equals sign here refuses a longer name that merely begins with the key, such as
  // XDG_DOWNLOAD_DIR_OLD.
  if (line.empty() || line.front() != '=') return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (line.empty() || line.front() != '"') return std::nullopt;
  line.remove_prefix(1);
  bool relative = false;
  if (line.substr(0, 5) == "$HOME") {
    line.remove_prefix(5);
    relative = true;
    // The slash is dropped because joining a path that starts with one would replace the home
    // folder. A bare "$HOME" gives an empty relative value, and "$HOMEX/a" is refused.
    if (!line.empty() && line.front() == '/') {
      line.remove_prefix(1);
    } else if (line.empty() || line.front() != '"') {
      return std::nullopt;
    }
  } else if (line.empty() || line.front() != '/') {
    return std::nullopt;
  }
  std::string value;
  while (!line.empty() && line.front() != '"') {
    // The character after a backslash is taken as it is, so an escaped quote does not end the
    // value.
    if (line.front() == '\\' && line.size() > 1) line.remove_prefix(1);
    value.push_back(line.front());
    line.remove_prefix(1);
  }
  // Stops at one character, so the root folder "/" survives.
  while (value.size() > 1 && value.back() == '/')
    value.pop_back();
  return std::make_pair(std::move(value), relative);
}

// Looks at the entry itself without following links, so a link whose target is gone still counts
// as taken.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

Result<fs::path> user_base_dir(const char* variable, const char* home_fallback, const EnvLookup& env) {
  if (auto base = absolute_from(env(variable))) return *base;
  auto home = absolute_from(env("HOME"));
  if (!home) home = account_home();
  if (!home)
    return make_error(std::string("dossier personnel introuvable (HOME et ") + variable + " absents)");
  return *home / home_fallback;
}

Result<fs::path> resolve_app_data_dir(const EnvLookup& env) {
  TRY_ASSIGN(fs::path base, user_base_dir("XDG_DATA_HOME", ".local/share", env));
  return strip_verbatim_prefix(base / std::string(config::kIdentifier));
}

std::optional<fs::path> xdg_download_dir(const fs::path& config_dir, const std::optional<fs::path>& home) {
  const auto dirs = read_file(config_dir / "user-dirs.dirs", kSmallFileCeiling);
  // An unreadable file is treated as empty and gives no folder.
  std::istringstream file(dirs ? *dirs : std::string());
  std::optional<fs::path> found;
  std::string line;
  // Reads to the end, so the last valid line wins; one that needs an unknown home clears an
  // earlier result.
  while (std::getline(file, line)) {
    auto value = user_dirs_value(line, "XDG_DOWNLOAD_DIR");
    if (!value) continue;
    if (!value->second) {
      found = fs::path(value->first);
    } else if (home) {
      found = value->first.empty() ? *home : *home / value->first;
    } else {
      found.reset();
    }
  }
  return found;
}

std::optional<fs::path> home_folder(const EnvLookup& env) {
  if (auto home = absolute_path(env("HOME"))) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* account = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &account) != 0 || account == nullptr ||
      account->pw_dir == nullptr) {
    return std::nullopt;
  }
  return absolute_path(std::string(account->pw_dir));
}

std::optional<fs::path> downloads_or_home(const EnvLookup& env) {
  auto home = home_folder(env);
  // Failing to find the configuration folder is not an error here; the home folder is used.
  if (auto config = user_base_dir("XDG_CONFIG_HOME", ".config", env)) {
    if (auto downloads = xdg_download_dir(*config, home)) return downloads;
  }
  return home;
}

fs::path unique_download_path(const fs::path& folder, const std::string& name) {
  fs::path plain = folder / name;
  if (!entry_exists(plain)) return plain;
  const std::size_t dot = name.rfind('.');
  // A leading dot starts no extension: ".notes" becomes ".notes (2)", while "a.tar.gz" becomes
  // "a.tar (2).gz".
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = stem;
    candidate += " (";
    candidate += std::to_string(n);
    candidate += ")";
    candidate += extension;
    if (!entry_exists(folder / candidate)) return folder / candidate;
  }
  // With 2 through 999 all taken, the plain path is returned although an entry exists there.
  return plain;
}

fs::path projects_dir(const fs::path& data_dir) {
  return data_dir / "projects";
}

}  // namespace trovalex
