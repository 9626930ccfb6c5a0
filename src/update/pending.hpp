// What update checks found, carried to the prefetch and the install. Created empty at start-up.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "update/update_manifest.hpp"

namespace trovalex {

struct PrefetchedPackage {
  std::string version;
  std::filesystem::path path;
};

struct Pending {
  std::mutex update_lock;
  std::optional<UpdateOffer> update;  // the update the last check that found one found
  std::mutex package_address_lock;
  std::optional<std::string> package_address;
  // Held across a whole background download, so waiters queue behind it.
  std::mutex prefetched_lock;
  std::optional<PrefetchedPackage> prefetched;
};

}  // namespace trovalex
