// Update packages for tests: key pairs and signatures made by Debian's minisign, and ZIP files written
// with libzip, including entries a packer would never write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace trovalex::testing {

// Runs a program with an argument vector, without input or output; its exit status.
int run_program(const std::vector<std::string>& argv);

struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string pubkey_setting;  // the base64 of the public-key file, as the settings hold it
};

// A new key pair without a password in `folder`.
MinisignKey make_minisign_key(const std::filesystem::path& folder, const std::string& name);

// Signs `file` with minisign (pre-hashed unless `legacy`) and returns the base64 of the signature file.
std::string minisign_signature(const MinisignKey& key, const std::filesystem::path& file,
                               const std::string& trusted_comment, bool legacy = false);

struct ZipEntry {
  std::string name;
  std::string content;      // a link's target for a link
  unsigned mode = 0100644;  // file type and permission bits
};

// The bytes of a ZIP holding the entries in order.
std::string make_zip(const std::vector<ZipEntry>& entries);

// `zip` with the uncompressed size that entry `name` declares (in both of its headers) set to `declared`;
// its data stays as it is.
std::string declare_size(std::string zip, const std::string& name, std::uint32_t declared);

}  // namespace trovalex::testing
