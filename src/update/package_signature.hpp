// Checking an update package against its minisign signature with the configured public key. Only
// pre-hashed signatures ("ED": Ed25519 over the BLAKE2b-512 digest of the package) are taken, and the
// trusted comment, itself signed, must name the offered version ("version:X"), so that an older signed
// package never passes for a newer one.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace trovalex {

// The standard base64 of a text.
std::string encode_base64(std::string_view bytes);
// The bytes of a standard base64 text; fails on anything else.
Result<std::string> decode_base64(std::string_view text);

// `pubkey`: the base64 of a minisign public-key file; `signature`: the base64 of a minisign signature file.
// Fails with a French text saying what does not match.
Result<void> verify_package(std::string_view package, std::string_view signature, std::string_view pubkey,
                            std::string_view version);

}  // namespace trovalex
