/*
 * Decides whether a downloaded package may be installed, from three texts: the key, the signature
 * and the version on offer. The outer base64 of the key and of the signature is decoded to a small
 * text file, which is cut into lines whose own base64 gives fixed-length binary records.
 * verify_package then goes from the cheap comparisons to the two signature checks and ends with
 * the version, read from a comment whose own signature has by then been checked.
 */
#include "update/package_signature.hpp"

#include <array>
#include <cstring>
#include <vector>

#include <sodium.h>

namespace trovalex {

namespace {

constexpr std::size_t kKeyIdBytes = 8;

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  std::string algorithm;
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// The lines of a text, without their ends ("\r\n" or "\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. A final line end adds no empty line:
  // "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

Result<PublicKey> parse_public_key(std::string_view pubkey_base64) {
  const Error unreadable = make_error("clé publique des mises à jour illisible");
  auto file = decode_base64(pubkey_base64);
  if (!file) return unreadable;
  const auto lines = lines_of(*file);
  if (lines.size() < 2 || !std::string_view(lines[0]).starts_with("untrusted comment:")) return unreadable;
  auto raw = decode_base64(lines[1]);
  // 2 letters, the 8-byte id and the 32-byte key: 42 bytes exactly, so the copies below stay
  // within the record.
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed")
    return unreadable;
  PublicKey key;
  std::memcpy(key.id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, key.key.size());
  return key;
}

Result<Signature> parse_signature(std::string_view signature_base64) {
  const Error unreadable = make_error("signature du paquet illisible");
  auto file = decode_base64(signature_base64);
  if (!file) return unreadable;
  const auto lines = lines_of(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !std::string_view(lines[0]).starts_with("untrusted comment:") ||
      !std::string_view(lines[2]).starts_with(kTrusted))
    return unreadable;
  auto raw = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES)
    return unreadable;
  Signature sig;
  // Kept without judging it, so that verify_package can refuse another algorithm with a text of
  // its own.
  sig.algorithm = raw->substr(0, 2);
  std::memcpy(sig.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(sig.signature.data(), raw->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
  // Without its prefix: the second signature covers only what follows it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), crypto_sign_BYTES);
  return sig;
}

// Compares whole words between blanks, so a comment naming version:1.2.10 does not pass for 1.2.1.
bool names_version(std::string_view comment, std::string_view version) {
  const std::string wanted = "version:" + std::string(version);
  std::size_t at = 0;
  while (at < comment.size()) {
    while (at < comment.size() && (comment[at] == ' ' || comment[at] == '\t'))
      ++at;
    std::size_t end = at;
    while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t')
      ++end;
    if (comment.substr(at, end - at) == wanted) return true;
    at = end;
  }
  return false;
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the closing zero byte, which is cut off here: 2 bytes give 4
  // characters in a buffer of 5.
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<std::string> decode_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // With `end` given, libsodium stops at the first character it cannot take and may still succeed,
  // so `end` must be compared with the end of the text; a trailing line break is therefore
  // refused.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return make_error("base64 illisible");
  out.resize(length);
  return out;
}

Result<void> verify_package(std::string_view package, std::string_view signature, std::string_view pubkey,
                            std::string_view version) {
  // 1 means already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) return make_error("vérification de signature indisponible");
  TRY_ASSIGN(const PublicKey key, parse_public_key(pubkey));
  TRY_ASSIGN(const Signature sig, parse_signature(signature));
  if (sig.algorithm != "ED")
    return make_error("signature refusée : seules les signatures pré-hachées (ED) sont acceptées");
  // The id only tells one key from another and gives a clearer message; the proof is in the checks
  // below.
  if (sig.key_id != key.id)
    return make_error("signature faite avec une autre clé que celle des mises à jour");

  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(package.data()),
                     package.size(), nullptr, 0);
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
    return make_error("signature du paquet invalide : le fichier a été modifié");

  // The second signature covers the 64 raw signature bytes followed by the comment, which ties the
  // comment to this package: one taken from another signature fails.
  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return make_error("commentaire de confiance de la signature modifié");
  if (!names_version(sig.trusted_comment, version))
    return make_error("le paquet signé n'est pas celui de la version " + std::string(version));
  return {};
}

}  // namespace trovalex
