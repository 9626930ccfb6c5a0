// The update channel: its settings, its manifest and what a check finds in it.
//
// Manifest: {"version": "0.5.169", "notes": "…", "pub_date": "2025-03-01T00:00:00Z",
//            "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<base64 of a .minisig>"}}}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "core/result.hpp"
#include "update/update_fetch.hpp"

namespace trovalex {

// The manifest's key for this build's packages.
inline constexpr std::string_view kUpdatePlatformKey = "linux-x86_64";

struct UpdaterSettings {
  std::string endpoint;  // the manifest's address
  std::string pubkey;    // the base64 of a minisign public-key file; blank: updates are not configured
};

// The settings compiled in; in the test build the manifest is read from the fake service
// ("{TROVALEX_TEST_SERVICE_URL}/desktop/latest.json") when that variable is set.
UpdaterSettings updater_settings_from_build(const EnvLookup& env = system_env);

// Updates are configured when the public key holds something besides white space.
bool updates_configured(const UpdaterSettings& settings);

// "https://<host>/" of the official downloads host (the compiled-in manifest's host).
std::string official_downloads_prefix();

// An update offered by the manifest.
struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // the publication date in the form shown with an update
  std::string url;                  // the package's https address
  std::string signature;
};

// Reads a manifest. None when its version is not newer than `current`; fails (with a French text) on
// anything unreadable: not JSON, a version that is not a strict semantic version, a bad date, no entry for
// this platform, a package address that is not https.
Result<std::optional<UpdateOffer>> read_manifest(std::string_view text, std::string_view current);

// Fetches and reads the manifest.
Result<std::optional<UpdateOffer>> check_for_update(const UpdaterSettings& settings, std::string_view current,
                                                    const FetchLimits& limits = manifest_fetch_limits());

// "deb", "rpm", "appimage", "msi" or "nsis" as the packaging step marked the executable; "unknown" for an
// unmarked one (a build tree).
std::string installer_kind();
// The kind a marker text names.
std::string installer_kind_of(std::string_view marker);

// "<XDG cache folder>/com.trovalex.desktop/update"; fails without a home folder.
Result<fs::path> update_folder_path(const EnvLookup& env = system_env);
// "trovalex-{version}.pkg"
std::string package_file_name(std::string_view version);
// Deletes every file of the folder except the package of `keep`; a missing folder, entries that cannot be
// read and deletions that fail are passed over.
void clean_update_folder(const fs::path& folder, const std::optional<std::string>& keep);

}  // namespace trovalex
