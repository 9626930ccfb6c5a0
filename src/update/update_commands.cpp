/*
 * Answers the page's four update commands through one shared updater. A check stores the offer and
 * the package's address in the updater's `pending`; the prefetch reads the offer, downloads the
 * package and records the file it kept; the install takes both out, checks the stored file again
 * or downloads afresh, swaps the tree and restarts. The download command only opens an address in
 * the browser. Each part of `pending` has its own mutex, and no command holds two of them at once,
 * so no lock order is needed.
 */
#include "update/update_commands.hpp"

#include <mutex>

#include "core/atomic_file.hpp"
#include "core/service_config.hpp"
#include "report/error_report.hpp"
#include "session/opener.hpp"
#include "update/package_install.hpp"
#include "update/package_signature.hpp"
#include "update/update_fetch.hpp"

namespace trovalex {

namespace {

std::mutex g_updater_mutex;
std::shared_ptr<Updater> g_updater;

constexpr const char* kProgressEvent = "update:progress";

json base_reply(const Updater& u, bool configured) {
  return json{{"current", u.current_version},
              {"configured", configured},
              {"available", false},
              {"package", u.installer_kind}};
}

// Downloads an offer's package with one progress event per block, then checks its signature.
Result<std::string> download_verified(const Updater& u, const UpdateOffer& offer, Host& host,
                                      bool background) {
  // The callback gets the length of one block at a time, so the sum is kept here; `total` is null
  // in the event when it is not known.
  std::uint64_t downloaded = 0;
  auto body =
      fetch_https(offer.url, u.package_limits, [&](std::uint64_t length, std::optional<std::uint64_t> total) {
        downloaded += length;
        json event{{"downloaded", downloaded}, {"total", total ? json(*total) : json(nullptr)}};
        // Present only for a prefetch, which lets the page tell the two downloads apart.
        if (background) event["background"] = true;
        host.emit(kProgressEvent, event);
      });
  if (!body) return body.error();
  if (!background) host.emit(kProgressEvent, json{{"stage", "installing"}});
  // No caller receives bytes whose signature has not been checked against the offer.
  if (auto checked = verify_package(*body, offer.signature, u.settings.pubkey, offer.version); !checked)
    return checked.error();
  return body;
}

// A kept package is read no larger than a download may be.
Result<std::string> read_whole_file(const fs::path& path) {
  auto data = read_file(path, kPackageMaxBytes);
  if (!data) return make_error("lecture impossible");
  return data;
}

// Whatever stands at the package's name (a link, another name of some file, a pipe) is replaced, never
// written into or waited on.
Result<void> write_whole_file(const fs::path& path, const std::string& data) {
  return write_file_atomic(path, data);
}

// The file system's error alone: the file helpers' errors name their path first ("<path> : <reason>"), which
// a refusal that names the path itself would then say twice.
std::string file_system_error(const std::string& message, const fs::path& path) {
  const std::string named = path.string() + " : ";
  // For /a/b, "/a/b : disk full" becomes "disk full"; a message that does not start with the path
  // is returned whole.
  return message.rfind(named, 0) == 0 ? message.substr(named.size()) : message;
}

// Installs a package whose signature the caller has checked. A build tree (no packaging marker) is never
// replaced: it is not an installation.
Result<void> install_verified(const Updater& u, const std::string& bytes) {
  if (u.installer_kind != "appimage")
    return make_error(
        "cette copie n'est pas une installation empaquetée (dossier de construction) : "
        "installez la nouvelle version à la main");
  return install_package(bytes, u.install_dir, u.executable_name);
}

}  // namespace

void set_updater(std::shared_ptr<Updater> updater) {
  std::lock_guard lock(g_updater_mutex);
  g_updater = std::move(updater);
}

std::shared_ptr<Updater> current_updater() {
  std::lock_guard lock(g_updater_mutex);
  return g_updater;
}

json update_check(Updater& u) {
  if (!updates_configured(u.settings)) return base_reply(u, false);
  json reply = base_reply(u, true);
  auto found = check_for_update(u.settings, u.current_version, u.manifest_limits);
  // A failed search is told inside the reply, next to `current` and `configured`, rather than as a
  // failed command.
  if (!found) {
    reply["error"] = found.message();
    return reply;
  }
  // Nothing to offer: the folder is cleaned, but an offer stored by an earlier check stays in
  // `pending`.
  if (!*found) {
    if (auto folder = u.update_folder()) clean_update_folder(*folder, std::nullopt);
    return reply;
  }
  const UpdateOffer& offer = **found;
  reply["available"] = true;
  reply["version"] = offer.version;
  reply["notes"] = offer.notes ? json(*offer.notes) : json(nullptr);
  reply["date"] = offer.date ? json(*offer.date) : json(nullptr);
  reply["auto"] = u.installer_kind != "deb" && u.installer_kind != "rpm";
  {
    std::lock_guard lock(u.pending->package_address_lock);
    u.pending->package_address = offer.url;
  }
  {
    std::lock_guard lock(u.pending->update_lock);
    u.pending->update = offer;
  }
  return reply;
}

Result<json> update_prefetch(Updater& u, Host& host) {
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lock(u.pending->update_lock);
    // Copied, not taken: update_install still needs it.
    offer = u.pending->update;
  }
  if (!offer) return json{{"ready", false}};
  const json ready{{"ready", true}, {"version", offer->version}};

  // Held until the return, download included: a second prefetch waits, then finds the slot filled,
  // and an install waits for the file rather than downloading it a second time.
  std::lock_guard hold(u.pending->prefetched_lock);
  auto& slot = u.pending->prefetched;
  if (slot && slot->version == offer->version) {
    std::error_code ec;
    // Only the file's presence is tested here; update_install checks its signature before use.
    if (fs::is_regular_file(slot->path, ec)) return ready;
  }
  // Emptied before the clean-up, so that a failure below does not leave a slot naming a file that
  // is gone.
  slot.reset();
  const std::string file_name = package_file_name(offer->version);
  auto folder = u.update_folder();
  if (folder) clean_update_folder(*folder, offer->version);

  auto package = download_verified(u, *offer, host, true);
  if (!package) return make_error("téléchargement en avance impossible : " + package.message());

  if (!folder) return make_error("paquet non rangé (" + file_name + ") : " + folder.message());
  const fs::path path = *folder / file_name;
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return make_error("paquet non rangé (" + path.string() + ") : " + ec.message());
  if (auto written = write_whole_file(path, *package); !written)
    return make_error("paquet non rangé (" + path.string() +
                      ") : " + file_system_error(written.message(), path));
  slot = PrefetchedPackage{offer->version, path};
  return ready;
}

Result<json> update_install(Updater& u, Host& host) {
  const std::string failure_prefix = "mise à jour impossible (" + u.installer_kind + ") : ";
  auto fail = [&](const std::string& text) -> Result<json> {
    // Failures of the install go through here: a report is written when the data folder is known,
    // and the same text goes back to the caller.
    if (auto data_dir = u.data_dir())
      write_report(*data_dir, ErrorReport{"update_failed", "update." + u.installer_kind, text, std::nullopt,
                                          std::nullopt});
    return make_error(text);
  };

  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lock(u.pending->update_lock);
    offer = std::move(u.pending->update);
    // Moving out of an optional leaves it engaged, hence the reset. Taking the offer means that a
    // second install, or one after a failure, needs a new check first.
    u.pending->update.reset();
  }
  if (!offer) return fail("aucune mise à jour à installer : relancez la recherche");

  std::optional<PrefetchedPackage> prefetched;
  {
    std::lock_guard hold(u.pending->prefetched_lock);
    prefetched = std::move(u.pending->prefetched);
    u.pending->prefetched.reset();
  }

  bool installed = false;
  if (prefetched && prefetched->version == offer->version) {
    // An unreadable or altered stored package is passed over for a fresh download.
    auto bytes = read_whole_file(prefetched->path);
    // The stored file may have changed since the prefetch, so it is verified again, on the very
    // bytes that are then installed.
    if (bytes && verify_package(*bytes, offer->signature, u.settings.pubkey, offer->version)) {
      host.emit(kProgressEvent, json{{"stage", "installing"}});
      // A failed installation ends the command; only a file that could not be read or verified
      // leads to a new download.
      if (auto done = install_verified(u, *bytes); !done) return fail(failure_prefix + done.message());
      installed = true;
    }
  }
  if (!installed) {
    auto package = download_verified(u, *offer, host, false);
    if (!package) return fail(failure_prefix + package.message());
    if (auto done = install_verified(u, *package); !done) return fail(failure_prefix + done.message());
  }

  if (auto folder = u.update_folder()) clean_update_folder(*folder, std::nullopt);
  // Asked last, when the new tree is in place and the stored package is no longer needed.
  u.restart();
  return json(nullptr);
}

Result<json> update_download(Updater& u, Host& host) {
  std::optional<std::string> address;
  {
    std::lock_guard lock(u.pending->package_address_lock);
    address = u.pending->package_address;
  }
  // Only an address on the official downloads host is opened as it is.
  const std::string endpoint = official_downloads_prefix();
  std::string url;
  // An empty prefix would match any address, hence the test for it; rfind from position 0 is a
  // starts-with.
  if (address && !endpoint.empty() && address->rfind(endpoint, 0) == 0) {
    url = *address;
  } else {
    url = get_service_base_url() + "/download";
  }
  if (auto opened = open_in_browser(host, url, "update.download"); !opened) return opened.error();
  return json(nullptr);
}

std::vector<CommandSpec> update_command_specs() {
  auto with_updater = [](auto body) {
    return [body](CommandContext& ctx) -> Result<json> {
      // The local shared_ptr keeps the updater alive for the whole call, even if set_updater
      // replaces it meanwhile; the body only gets a reference.
      auto updater = current_updater();
      if (!updater) return make_error("mises à jour indisponibles");
      return body(*updater, ctx.host);
    };
  };
  return {
      {"update_check",
       CommandKind::Async,
       {},
       StateAccess::none,
       with_updater([](Updater& u, Host&) -> Result<json> { return update_check(u); })},
      {"update_prefetch", CommandKind::Async, {}, StateAccess::none, with_updater(update_prefetch)},
      {"update_install", CommandKind::Async, {}, StateAccess::none, with_updater(update_install)},
      {"update_download", CommandKind::Sync, {}, StateAccess::none, with_updater(update_download)},
  };
}

}  // namespace trovalex
