/*
 * Decides whether the update channel offers something newer, and looks after the folder that holds
 * fetched packages. A check fetches the manifest from the configured endpoint, validates it whole,
 * and compares versions last, so the result is an offer, nothing, or an error. The package
 * signature is only carried along in the offer, not verified here. The installer kind is read from
 * a marker inside the executable itself.
 */
#include "update/update_manifest.hpp"

#include "app_config.hpp"
#include "core/json_read.hpp"
#include "update/update_fetch.hpp"
#include "update/update_version.hpp"
#include "update_key.hpp"

namespace trovalex {

// The environment is consulted only in builds with the test hooks; elsewhere the parameter goes
// unused and the endpoint stays as compiled in.
UpdaterSettings updater_settings_from_build([[maybe_unused]] const EnvLookup& env) {
  UpdaterSettings settings{std::string(config::kUpdaterEndpoint), std::string(config::kUpdatePublicKey)};
#ifdef TROVALEX_TEST_HOOKS
  if (auto service = env("TROVALEX_TEST_SERVICE_URL"); service && !service->empty())
    settings.endpoint = *service + "/desktop/latest.json";
#endif
  return settings;
}

std::string official_downloads_prefix() {
  const std::string endpoint(config::kUpdaterEndpoint);
  if (endpoint.rfind("https://", 0) != 0) return {};
  // The search starts at 8, the length of the scheme, so the slash found is the one that ends the
  // host. It is kept in the result: without it, a prefix comparison would also match a longer host
  // name that begins the same way.
  const auto slash = endpoint.find('/', 8);
  return slash == std::string::npos ? endpoint + "/" : endpoint.substr(0, slash + 1);
}

bool updates_configured(const UpdaterSettings& settings) {
  return settings.pubkey.find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

namespace {

Error unreadable(const std::string& why) {
  return make_error("manifeste de mise à jour illisible : " + why);
}

Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
  const auto it = object.find(key);
  // A missing key and an explicit null both succeed with no value; another type fails the whole
  // manifest.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return unreadable(std::string("« ") + key + " » n'est pas un texte");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<std::optional<UpdateOffer>> read_manifest(std::string_view text, std::string_view current) {
  auto parsed = parse_json(text);
  if (!parsed) return unreadable(parsed.message());
  const json& m = *parsed;
  if (!m.is_object()) return unreadable("ce n'est pas un objet");
  const auto version = m.find("version");
  if (version == m.end() || !version->is_string()) return unreadable("version absente");
  const auto offered = parse_semantic_version(version->get<std::string>());
  if (!offered) return unreadable("version « " + version->get<std::string>() + " » invalide");
  const auto running = parse_semantic_version(current);
  if (!running) return unreadable("version courante invalide");

  UpdateOffer offer;
  offer.version = version->get<std::string>();
  TRY_ASSIGN(offer.notes, optional_text(m, "notes"));
  TRY_ASSIGN(const auto pub_date, optional_text(m, "pub_date"));
  if (pub_date) {
    offer.date = format_update_date(*pub_date);
    if (!offer.date) return unreadable("date de publication « " + *pub_date + " » invalide");
  }
  const auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object()) return unreadable("plateformes absentes");
  const auto entry = platforms->find(std::string(kUpdatePlatformKey));
  if (entry == platforms->end() || !entry->is_object())
    return unreadable("aucun paquet pour " + std::string(kUpdatePlatformKey));
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return unreadable("adresse ou signature du paquet absente");
  offer.url = url->get<std::string>();
  offer.signature = signature->get<std::string>();
  // A length of 8 means the scheme stands alone, with no host after it.
  if (offer.url.rfind("https://", 0) != 0 || offer.url.size() == 8)
    return unreadable("adresse du paquet refusée (https seulement)");

  // Compared only after every check above, so a malformed manifest is an error even when its
  // version is old. An equal version gives no offer, and build parts do not count: 1.2.0+5 is not
  // newer than 1.2.0.
  if (compare_versions(*offered, *running) <= 0) return std::optional<UpdateOffer>();
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<std::optional<UpdateOffer>> check_for_update(const UpdaterSettings& settings, std::string_view current,
                                                    const FetchLimits& limits) {
  if (settings.endpoint.rfind("https://", 0) != 0) return make_error("adresse du manifeste refusée");
  auto body = fetch_https(settings.endpoint, limits);
  // A failed transfer and an unreadable manifest get different texts; the second comes from
  // `read_manifest`.
  if (!body) return make_error("manifeste de mise à jour inaccessible : " + body.message());
  return read_manifest(*body, current);
}

// The packaging step overwrites the text after the tag in the packed executable (scripts/package.sh).
// Read through a volatile pointer so the compiler never folds the text it was built with.
extern "C" {
// NOLINTNEXTLINE(readability-identifier-naming): the packager finds the symbol by this name
__attribute__((used)) volatile const char trovalex_installer_marker[48] =
    "@@TROVALEX-INSTALLER-KIND@@unknown";
}

std::string installer_kind_of(std::string_view marker) {
  // The whole text must match, so a marker with extra characters counts as unknown.
  for (std::string_view kind : {"deb", "rpm", "appimage", "msi", "nsis"})
    if (marker == kind) return std::string(kind);
  return "unknown";
}

std::string installer_kind() {
  constexpr std::size_t kTagLength = 27;  // "@@TROVALEX-INSTALLER-KIND@@"
  std::string marker;
  // Starts just past the tag and stops at the first NUL or at the end of the array. The size bound
  // matters when the overwritten text fills all 21 characters after the tag and leaves no NUL.
  for (std::size_t i = kTagLength;
       i < sizeof trovalex_installer_marker && trovalex_installer_marker[i] != '\0'; ++i)
    marker.push_back(trovalex_installer_marker[i]);
  return installer_kind_of(marker);
}

Result<fs::path> update_folder_path(const EnvLookup& env) {
  TRY_ASSIGN(fs::path base, user_base_dir("XDG_CACHE_HOME", ".cache", env));
  return base / std::string(config::kIdentifier) / "update";
}

std::string package_file_name(std::string_view version) {
  return "trovalex-" + std::string(version) + ".pkg";
}

// Without `keep` no package is spared. The error codes keep the filesystem calls from throwing, so
// one file that cannot be deleted does not stop the others from being tried.
void clean_update_folder(const fs::path& folder, const std::optional<std::string>& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const std::string kept = keep ? package_file_name(*keep) : std::string();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    if (keep && entry.filename().string() == kept) continue;
    std::error_code ignored;
    // `symlink_status` does not follow links, so a link to a directory is removed as a link and
    // its target stays. Real subdirectories are left in place.
    if (!fs::is_directory(fs::symlink_status(entry, ignored))) fs::remove(entry, ignored);
  }
}

}  // namespace trovalex
