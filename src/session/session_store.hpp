// The signed-in session at rest: session.tok and profile.json in the user's "Trovalex" configuration
// folder. The token is sealed with a random key kept in a file only this user can read; the file keeps
// the "dpapi:" form (prefix, then URL-safe unpadded Base64 of nonce and sealed bytes).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/paths.hpp"
#include "core/result.hpp"

namespace trovalex {

class SessionStore {
 public:
  explicit SessionStore(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path token_path() const { return folder_ / "session.tok"; }
  std::filesystem::path profile_path() const { return folder_ / "profile.json"; }
  std::filesystem::path key_path() const { return folder_ / "session.key"; }

  // The stored token, or none. A plain-text token is accepted once and sealed at once. A file that cannot
  // be opened with this user's key is left as it is. A token with control characters is never returned.
  std::optional<std::string> read_session_token() const;

  // Seals and stores the token. Refuses a token that is blank or holds a control character.
  Result<void> save_session_token(const std::string& token) const;

  // Stores the account's profile (compact JSON text).
  Result<void> save_profile(const std::string& json_text) const;
  std::optional<std::string> read_profile() const;

  // Clears the admin capability, then deletes profile.json and session.tok.
  void sign_out() const;

  // Deletes the temporary files of writes that were cut short (".session.tok.*.tmp" and the like, left
  // when the program was killed between writing and renaming). Called at start, before any write.
  void remove_interrupted_writes() const;

 private:
  Result<std::string> load_or_create_key(bool create) const;
  Result<void> write_private(const std::filesystem::path& path, std::string_view content) const;

  std::filesystem::path folder_;
};

// The folder of the session files: the XDG configuration folder joined with "Trovalex".
Result<std::filesystem::path> session_folder(const EnvLookup& env = system_env);

// The process's session store (set once at start; tests set their own).
void set_session_store(std::optional<SessionStore> store);
std::optional<SessionStore> session_store();

// Reads the token of the process's store; none when there is no store or no token.
std::optional<std::string> read_session_token();

}  // namespace trovalex
