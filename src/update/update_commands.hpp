// The update commands: update_check, update_prefetch, update_install and update_download, and the
// "update:progress" event.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "update/pending.hpp"
#include "update/update_fetch.hpp"
#include "update/update_manifest.hpp"

namespace trovalex {

// What the update commands work with; the program makes one at start, tests their own.
struct Updater {
  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  UpdaterSettings settings;
  std::string current_version;
  std::string installer_kind;
  // The install tree (the folder of the executable) and the executable's name in it.
  fs::path install_dir;
  std::string executable_name;
  // How long the manifest's and the packages' transfers may take.
  FetchLimits manifest_limits = manifest_fetch_limits();
  FetchLimits package_limits = package_fetch_limits();
  std::function<Result<fs::path>()> update_folder;
  std::function<Result<fs::path>()> data_dir;
  // Ends the program and starts the new version; in the program it does not return.
  std::function<void()> restart;
};

void set_updater(std::shared_ptr<Updater> updater);
std::shared_ptr<Updater> current_updater();

// The command bodies, for the table and for tests.
nlohmann::json update_check(Updater& updater);
Result<nlohmann::json> update_prefetch(Updater& updater, Host& host);
Result<nlohmann::json> update_install(Updater& updater, Host& host);
Result<nlohmann::json> update_download(Updater& updater, Host& host);

std::vector<CommandSpec> update_command_specs();

}  // namespace trovalex
