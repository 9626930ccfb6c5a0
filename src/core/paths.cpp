#include "core/paths.hpp"

#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "app_config.hpp"

namespace trovalex {

std::optional<std::string> system_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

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

std::optional<fs::path> absolute_from(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  fs::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> account_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return absolute_from(std::string(found->pw_dir ? found->pw_dir : ""));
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

fs::path projects_dir(const fs::path& data_dir) {
  return data_dir / "projects";
}

}  // namespace trovalex
