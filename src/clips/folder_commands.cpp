/*
 * Answers three page commands: one names the projects folder, two ask the host to open something
 * through a percent-encoded file address. A path sent by the page is resolved, compared with the
 * resolved data folder, then judged by its kind before the host sees it. The downloads folder
 * comes from the program itself, so it skips those checks. Outcomes without a value are turned
 * into a JSON null, and refusals pass through as errors.
 */
#include "clips/folder_commands.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <system_error>

#include "app/local_files.hpp"
#include "clips/dialog_commands.hpp"
#include "core/app_state.hpp"
#include "core/atomic_file.hpp"
#include "core/utf8.hpp"

namespace trovalex {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Entries must be lower case and without a dot, the form lower_extension returns.
constexpr std::array<std::string_view, 5> kPictureExtensions = {"jpg", "jpeg", "png", "webp", "gif"};

std::string lower_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  // path::extension keeps the dot, so "Photo.JPG" gives ".JPG", then "JPG", then "jpg"; a name
  // without an extension stays empty.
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

}  // namespace

std::string file_uri(const fs::path& path) {
  std::string uri = "file://";
  uri += percent_encode_path(path.native());
  return uri;
}

Result<void> open_data_path(Host& host, const fs::path& data_dir, const std::string& path) {
  std::error_code ec;
  // canonical fails on a path that does not exist, so a missing file gets the same refusal as one
  // outside the folder.
  const fs::path target = fs::canonical(fs::path(path), ec);
  if (ec || path.empty()) return make_error(kOutsideFoldersText);
  const fs::path folder = fs::canonical(data_dir, ec);
  // Both sides are canonical here, so a link inside the data folder is judged by where it leads,
  // not by where it stands.
  if (ec || !path_within(target, folder)) return make_error(kOutsideFoldersText);
  // A type query that fails answers false, which ends in the refusal below; `ec` needs no check of
  // its own.
  const bool openable =
      fs::is_directory(target, ec) || (fs::is_regular_file(target, ec) && is_openable_media(target));
  if (!openable) return make_error(kNotMediaText);
  return host.open_uri(file_uri(target));
}

Result<void> open_downloads(Host& host, const std::optional<fs::path>& folder) {
  if (!folder) return make_error("no_folder");
  return host.open_uri(file_uri(*folder));
}

// The two commands that read ctx.state ask for StateAccess::needed; downloads_open does not touch
// it and can do without.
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
         // A file name may hold bytes that are not UTF-8, while JSON text must be UTF-8.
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
