/*
 * Hashes the machine identifier, the platform name and "x86_64", joined by bars, into the
 * hexadecimal string that the process then reads from one cached value.
 */
#include "session/device_identity.hpp"

#include <mutex>
#include <sstream>

#include <sodium.h>

#include "app_config.hpp"
#include "core/atomic_file.hpp"

namespace trovalex {

std::string sha256_hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::string device_id_for(const std::string& machine_id) {
  return sha256_hex(machine_id + "|" + std::string(config::kPlatform) + "|x86_64");
}

std::string read_machine_id(const std::vector<std::filesystem::path>& sources) {
  for (const auto& source : sources) {
    const auto text = read_file(source, kSmallFileCeiling);
    if (!text) continue;
    std::istringstream in(*text);
    std::string line;
    if (!std::getline(in, line)) continue;
    // A line of blanks counts as no identifier and the next source is tried; " ab12\r" gives first
    // 1 and last 4, hence "ab12".
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const auto last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
  }
  return {};
}

const std::string& get_device_id() {
  // Initialised once even when first calls run at the same time; an empty machine identifier still
  // gives a hash, kept until exit.
  static const std::string id = device_id_for(read_machine_id());
  return id;
}

}  // namespace trovalex
