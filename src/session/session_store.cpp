/*
 * Keeps the session in three files: a random key, the token sealed with it, and the profile as
 * plain text. Saving a token creates the key when there is none, seals the token under a fresh
 * nonce and writes a prefix followed by base64; reading undoes these steps and gives no value at
 * the first that fails. The process shares one optional store, handed out by copy under a mutex,
 * and the free read_session_token gives no value until set_session_store has supplied it.
 */
#include "session/session_store.hpp"

#include <mutex>
#include <vector>

#include <sodium.h>
#include <sys/stat.h>

#include "core/app_state.hpp"
#include "core/atomic_file.hpp"
#include "core/utf8.hpp"

namespace trovalex {

namespace {

constexpr std::string_view kPrefix = "dpapi:";
// The token and its key take a few hundred bytes, the profile a few kilobytes (more with a picture given
// inline); past these, a file is not one the program wrote, and it counts as unreadable.
constexpr std::uint64_t kSessionFileCeiling = 1024 * 1024;
constexpr std::uint64_t kProfileCeiling = 8 * 1024 * 1024;
constexpr int kBase64Variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

std::mutex& key_mutex() {
  static std::mutex m;
  return m;
}

bool has_control(std::string_view text) {
  for (char32_t cp : utf8::decode_lossy(text)) {
    if (utf8::is_control(cp)) return true;
  }
  return false;
}

std::optional<std::string> decode_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still succeeds;
  // comparing end with the end of the text is what rejects "abcd*".
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, &end, kBase64Variant) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), kBase64Variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), kBase64Variant);
  // The encoded length counts the closing NUL, which must not reach the file: for 140 bytes it is
  // 188, and 187 characters are kept.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

std::optional<SessionStore>& current_store() {
  static std::optional<SessionStore> store;
  return store;
}

}  // namespace

SessionStore::SessionStore(std::filesystem::path folder) : folder_(std::move(folder)) {
  // sodium_init returns 1 when it has already run, so only a negative value is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

// Sets the folder's mode on each write, so a folder that already existed with wider rights is
// narrowed before the file goes in.
Result<void> SessionStore::write_private(const std::filesystem::path& path, std::string_view content) const {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return make_error(folder_.string() + " : " + ec.message());
  ::chmod(folder_.c_str(), 0700);
  return write_file_atomic(path, content, 0600);
}

Result<std::string> SessionStore::load_or_create_key(bool create) const {
  // Held from the read to the write: two savers finding no key would otherwise each write one, and
  // a token sealed with the overwritten key could not be opened again.
  std::lock_guard lock(key_mutex());
  if (auto key = read_file(key_path(), kSessionFileCeiling); key && key->size() == crypto_secretbox_KEYBYTES)
    return *key;
  // Readers pass false, since a new key could not open the token they are after.
  if (!create) return make_error("clé de session absente");
  // A missing or damaged key opens nothing already stored: a new one serves from now on.
  std::string key(crypto_secretbox_KEYBYTES, '\0');
  randombytes_buf(key.data(), key.size());
  if (auto written = write_private(key_path(), key); !written) return written.error();
  return key;
}

std::optional<std::string> SessionStore::read_session_token() const {
  auto raw = read_file(token_path(), kSessionFileCeiling);
  if (!raw || !utf8::is_valid(*raw)) return std::nullopt;
  const std::string text = utf8::trim(*raw);
  if (text.empty()) return std::nullopt;

  if (text.size() < kPrefix.size() || text.compare(0, kPrefix.size(), kPrefix) != 0) {
    // A plain token: taken once, and sealed at once.
    if (has_control(text)) return std::nullopt;
    (void)save_session_token(text);
    // The token is returned even when the sealed copy could not be written.
    return text;
  }

  const auto sealed = decode_base64(std::string_view(text).substr(kPrefix.size()));
  // 24 bytes of nonce and 16 of authentication code are the least a sealed token holds; with
  // fewer, the subtraction below would wrap around.
  if (!sealed || sealed->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return std::nullopt;
  auto key = load_or_create_key(false);
  if (!key) return std::nullopt;
  std::string token(sealed->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed->data());
  // Opening fails when the key is not the one that sealed the token or when a byte has changed
  // since.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(token.data()),
                                 nonce + crypto_secretbox_NONCEBYTES,
                                 sealed->size() - crypto_secretbox_NONCEBYTES, nonce,
                                 reinterpret_cast<const unsigned char*>(key->data())) != 0) {
    return std::nullopt;
  }
  if (!utf8::is_valid(token) || utf8::trim(token).empty() || has_control(token)) return std::nullopt;
  return token;
}

Result<void> SessionStore::save_session_token(const std::string& token) const {
  if (!utf8::is_valid(token) || utf8::trim(token).empty()) return make_error("jeton de session vide");
  if (has_control(token)) return make_error("jeton de session refusé : caractère de contrôle");
  TRY_ASSIGN(std::string key, load_or_create_key(true));
  // The layout is nonce, authentication code, ciphertext: a 100-byte token takes 24 + 16 + 100 =
  // 140 bytes. The nonce is stored in clear because opening needs it.
  std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + token.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(token.data()), token.size(), out,
                        reinterpret_cast<const unsigned char*>(key.data()));
  return write_private(token_path(), std::string(kPrefix) + encode_base64(sealed));
}

Result<void> SessionStore::save_profile(const std::string& json_text) const {
  return write_private(profile_path(), json_text);
}

std::optional<std::string> SessionStore::read_profile() const {
  auto text = read_file(profile_path(), kProfileCeiling);
  if (!text) return std::nullopt;
  return *text;
}

// The key file stays and serves the next sign-in. A file that is already gone is no error for
// remove, so signing out twice does no harm.
void SessionStore::sign_out() const {
  process_flags().admin_capability = false;
  std::error_code ec;
  std::filesystem::remove(profile_path(), ec);
  std::filesystem::remove(token_path(), ec);
}

void SessionStore::remove_interrupted_writes() const {
  std::vector<std::string> prefixes;
  for (const auto& path : {token_path(), profile_path(), key_path()})
    prefixes.push_back("." + path.filename().string() + ".");
  std::error_code ec;
  // A missing folder sets ec and the loop does not run; increment(ec) reports a failure the same
  // way, where ++ would throw.
  for (auto it = std::filesystem::directory_iterator(folder_, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".tmp") != 0) continue;
    for (const auto& prefix : prefixes) {
      std::error_code removed;
      // At least one character must stand between prefix and suffix: for a file named "x",
      // ".x.7.tmp" is removed and ".x.tmp" stays. symlink_status does not follow links, so a link
      // is left alone.
      if (name.size() > prefix.size() + 4 && name.rfind(prefix, 0) == 0 &&
          it->symlink_status(removed).type() == std::filesystem::file_type::regular) {
        std::filesystem::remove(it->path(), removed);
      }
    }
  }
}

Result<std::filesystem::path> session_folder(const EnvLookup& env) {
  TRY_ASSIGN(std::filesystem::path base, user_base_dir("XDG_CONFIG_HOME", ".config", env));
  return base / "Trovalex";
}

void set_session_store(std::optional<SessionStore> store) {
  std::lock_guard lock(store_mutex());
  current_store() = std::move(store);
}

std::optional<SessionStore> session_store() {
  std::lock_guard lock(store_mutex());
  // A copy, so the caller can go on using it after another thread has replaced the store.
  return current_store();
}

std::optional<std::string> read_session_token() {
  auto store = session_store();
  if (!store) return std::nullopt;
  return store->read_session_token();
}

}  // namespace trovalex
