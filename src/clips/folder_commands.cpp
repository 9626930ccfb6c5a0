#include "clips/folder_commands.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <sstream>
#include <string_view>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

#include "app/local_files.hpp"
#include "clips/dialog_commands.hpp"
#include "core/app_state.hpp"
#include "core/atomic_file.hpp"
#include "core/utf8.hpp"

namespace trovalex {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kPictureExtensions = {"jpg", "jpeg", "png", "webp", "gif"};

std::string lower_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// Videos, sounds and still pictures: what the system's handler shows or plays without running anything.
bool is_openable_media(const fs::path& path) {
  if (is_media_file(path)) return true;
  const std::string extension = lower_extension(path);
  auto listed = [&](const auto& list) {
    return std::find(list.begin(), list.end(), extension) != list.end();
  };
  return listed(kVideoExtensions) || listed(kPictureExtensions);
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
  if (line.empty() || line.front() != '=') return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (line.empty() || line.front() != '"') return std::nullopt;
  line.remove_prefix(1);
  bool relative = false;
  if (line.substr(0, 5) == "$HOME") {
    line.remove_prefix(5);
    relative = true;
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
    if (line.front() == '\\' && line.size() > 1) line.remove_prefix(1);
    value.push_back(line.front());
    line.remove_prefix(1);
  }
  while (value.size() > 1 && value.back() == '/')
    value.pop_back();
  return std::make_pair(std::move(value), relative);
}

}  // namespace

std::string file_uri(const fs::path& path) {
  std::string uri = "file://";
  uri += percent_encode_path(path.native());
  return uri;
}

Result<void> open_data_path(Host& host, const fs::path& data_dir, const std::string& path) {
  std::error_code ec;
  const fs::path target = fs::canonical(fs::path(path), ec);
  if (ec || path.empty()) return make_error(kOutsideFoldersText);
  const fs::path folder = fs::canonical(data_dir, ec);
  if (ec || !path_within(target, folder)) return make_error(kOutsideFoldersText);
  const bool openable =
      fs::is_directory(target, ec) || (fs::is_regular_file(target, ec) && is_openable_media(target));
  if (!openable) return make_error(kNotMediaText);
  return host.open_uri(file_uri(target));
}

std::optional<fs::path> xdg_download_dir(const fs::path& config_dir, const std::optional<fs::path>& home) {
  const auto dirs = read_file(config_dir / "user-dirs.dirs");
  std::istringstream file(dirs ? *dirs : std::string());
  std::optional<fs::path> found;
  std::string line;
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
  if (auto config = user_base_dir("XDG_CONFIG_HOME", ".config", env)) {
    if (auto downloads = xdg_download_dir(*config, home)) return downloads;
  }
  return home;
}

Result<void> open_downloads(Host& host, const std::optional<fs::path>& folder) {
  if (!folder) return make_error("no_folder");
  return host.open_uri(file_uri(*folder));
}

std::vector<CommandSpec> folder_command_specs() {
  auto done = [](const Result<void>& outcome) -> Result<json> {
    if (!outcome) return outcome.error();
    return json(nullptr);
  };
  return {
      {"projects_path",
       CommandKind::Sync,
       {},
       StateAccess::needed,
       [](CommandContext& ctx) -> Result<json> {
         return json(utf8::sanitize(projects_dir(ctx.state->paths.data_dir).native()));
       }},
      {"open_path",
       CommandKind::Sync,
       {{"path", convert::text}},
       StateAccess::needed,
       [done](CommandContext& ctx) -> Result<json> {
         return done(open_data_path(ctx.host, ctx.state->paths.data_dir, ctx.args.text("path")));
       }},
      {"downloads_open",
       CommandKind::Sync,
       {},
       StateAccess::none,
       [done](CommandContext& ctx) -> Result<json> {
         return done(open_downloads(ctx.host, downloads_or_home()));
       }},
  };
}

}  // namespace trovalex
