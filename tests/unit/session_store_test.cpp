/*
 * Each case points a SessionStore at its own temporary folder, puts files there through the store
 * or directly, and compares what the store reads back with what is left on disk. Direct writes
 * stand for files from elsewhere: plain tokens, damaged ones, a token sealed under another key,
 * half-written temporaries. The order of steps within a case matters, because a successful read of
 * a plain token rewrites the file that later steps look at. The device identity case stands apart
 * and checks how the identifier is derived.
 */
#include "session/session_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/app_state.hpp"
#include "core/atomic_file.hpp"
#include "session/device_identity.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using testing::TempDir;

std::string contents(const std::filesystem::path& p) {
  return read_file(p).value();
}
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file-type bits, so a regular file whose st_mode is 0100600 compares equal to 0600.
  return st.st_mode & 0777;
}

TEST(DeviceIdentity, DigestOfMachineIdPlatformAndArchitecture) {
  // An empty machine id still gives a digest: the separators stay, so the hashed text starts with
  // a bar.
  EXPECT_EQ(device_id_for(""), sha256_hex("|windows|x86_64"));
  EXPECT_EQ(device_id_for("abc"), sha256_hex("abc|windows|x86_64"));
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  TempDir dir;
  // The id is the first line without its surrounding blanks; the second line must not get into it.
  const auto id_file = dir.write("machine-id", "  0123abcd \n second line\n");
  // Candidates are tried in order and a missing one is skipped. When none can be read the result
  // is empty, not an error.
  EXPECT_EQ(read_machine_id({dir / "missing", id_file}), "0123abcd");
  EXPECT_EQ(read_machine_id({dir / "missing"}), "");
  EXPECT_EQ(get_device_id().size(), 64u);
  // Both calls must return a reference to the same object, not to a fresh value per call.
  EXPECT_EQ(&get_device_id(), &get_device_id());
}

TEST(SessionStore, PlainTokenIsAcceptedOnceAndSealed) {
  TempDir dir;
  SessionStore store(dir / "Trovalex");
  dir.write("Trovalex/session.tok", "  tok-123+abc  \n");
  EXPECT_EQ(store.read_session_token(), "tok-123+abc");
  // The read above has already replaced the plain text on disk, so this is the sealed form.
  const std::string sealed = contents(store.token_path());
  // Searching backwards from position 0 can match at the very start only, which makes this a
  // prefix test.
  EXPECT_EQ(sealed.rfind("dpapi:", 0), 0u);
  EXPECT_EQ(sealed.find("tok-123"), std::string::npos);
  EXPECT_EQ(sealed.find('='), std::string::npos);
  // This second read takes the other path: it has to unseal what the first one wrote.
  EXPECT_EQ(store.read_session_token(), "tok-123+abc");
  EXPECT_EQ(mode_of(store.token_path()), 0600u);
  // The test never writes a key file; it exists because the store made one.
  EXPECT_EQ(mode_of(store.key_path()), 0600u);
  EXPECT_EQ(mode_of(store.folder()), 0700u);

  // A short file is always a plain token.
  dir.write("Trovalex/session.tok", "dpap");
  // These are the first four characters of the six in "dpapi:", so a partial prefix must not count
  // as a sealed token.
  EXPECT_EQ(store.read_session_token(), "dpap");
}

TEST(SessionStore, UnreadableFilesGiveNoTokenAndStayAsTheyAre) {
  TempDir dir;
  SessionStore store(dir / "Trovalex");
  // A saved token keeps its outer spaces, whereas those around a plain token found in the file are
  // trimmed.
  ASSERT_TRUE(store.save_session_token("  spaced token  "));
  EXPECT_EQ(store.read_session_token(), "  spaced token  ");  // returned as stored: callers trim
  const std::string good = contents(store.token_path());

  // The first entry is a valid sealed token spoiled by padding alone. The last differs from an
  // accepted plain token by the position of its line break: inside the text, where trimming cannot
  // remove it.
  const std::pair<const char*, std::string> cases[] = {
      {"padded", good + "=="},
      {"outside the alphabet", "dpapi:abc+/def"},
      {"too short to hold a sealed token", "dpapi:AAAA"},
      {"blank", " \n\t "},
      {"not UTF-8", "\xff\xfe"},
      {"plain with a line break inside", "abc\ndef"},
  };
  for (const auto& [name, content] : cases) {
    dir.write("Trovalex/session.tok", content);
    EXPECT_EQ(store.read_session_token(), std::nullopt) << name;
    // Comparing the bytes matters because reading a plain token rewrites the file; a rejected one
    // must not be sealed or replaced on the way.
    EXPECT_EQ(contents(store.token_path()), content) << name;
  }

  // Sealed with another user's key: no token, and the file is not overwritten.
  dir.write("Trovalex/session.tok", good);
  TempDir other;
  SessionStore foreign(other / "Trovalex");
  ASSERT_TRUE(foreign.save_session_token("theirs"));
  // Only the token file is copied. The key that sealed it stays in the other folder, so this store
  // has a well-formed token that its own key cannot open.
  std::filesystem::copy_file(foreign.token_path(), store.token_path(),
                             std::filesystem::copy_options::overwrite_existing);
  const std::string theirs = contents(store.token_path());
  EXPECT_EQ(store.read_session_token(), std::nullopt);
  EXPECT_EQ(contents(store.token_path()), theirs);

  // No file at all.
  SessionStore empty(dir / "nothing-here");
  EXPECT_EQ(empty.read_session_token(), std::nullopt);
}

TEST(SessionStore, RefusesTokensThatCouldBreakAHeader) {
  TempDir dir;
  SessionStore store(dir / "Trovalex");
  ASSERT_TRUE(store.save_session_token("ok"));
  // Carriage return, line feed, tab and bell are control characters, and the two blank entries
  // hold no token at all. Spaces around real text are accepted, as the earlier case shows.
  for (const char* bad : {"a\r\nx-evil: 1", "tab\there", "", "   ", "bell\a"}) {
    EXPECT_FALSE(store.save_session_token(bad)) << bad;
    // A refused save must leave the previous token in place.
    EXPECT_EQ(store.read_session_token(), "ok");
  }
}

TEST(SessionStore, SignOutClearsInOrder) {
  TempDir dir;
  SessionStore store(dir / "Trovalex");
  store.sign_out();  // nothing there: nothing happens
  EXPECT_FALSE(process_flags().admin_capability);
  ASSERT_TRUE(store.save_session_token("tok"));
  ASSERT_TRUE(store.save_profile(R"({"name":"Ana"})"));
  // This flag belongs to the process, not to the store, so signing out has to reset it as well as
  // remove the files.
  process_flags().admin_capability = true;
  store.sign_out();
  EXPECT_FALSE(process_flags().admin_capability);
  EXPECT_FALSE(std::filesystem::exists(store.token_path()));
  EXPECT_FALSE(std::filesystem::exists(store.profile_path()));
  EXPECT_EQ(store.read_session_token(), std::nullopt);
}

TEST(SessionStore, StartRemovesTheTemporaryFilesOfInterruptedWrites) {
  TempDir dir;
  SessionStore store(dir / "Trovalex");
  ASSERT_TRUE(store.save_session_token("tok-1"));
  ASSERT_TRUE(store.save_profile(R"({"name":"A"})"));
  // What a write killed before its rename leaves (the same names as write_file_atomic's).
  const char* left[] = {".session.tok.a1B2c3.tmp", ".profile.json.Zz9yX8.tmp", ".session.key.qQ1wW2.tmp"};
  // All three names have the same shape: a dot, the session file's name, a dot, six characters,
  // then ".tmp".
  for (const char* name : left)
    dir.write(std::string("Trovalex/") + name, "partial");
  // Files that are not temporaries of the session files stay.
  const char* kept[] = {"notes.tmp", ".other.json.abcdef.tmp", ".session.tok.tmp.keep"};
  // Each name misses one part of that shape: the first has no session file name, the second names
  // a different file, and the third does not end in ".tmp".
  for (const char* name : kept)
    dir.write(std::string("Trovalex/") + name, "x");
  // The name fits the pattern exactly, with "dir123" as its six characters, but it is a directory
  // and must survive.
  std::filesystem::create_directories(dir / "Trovalex" / ".profile.json.dir123.tmp");

  store.remove_interrupted_writes();
  for (const char* name : left)
    EXPECT_FALSE(std::filesystem::exists(dir / "Trovalex" / name)) << name;
  for (const char* name : kept)
    EXPECT_TRUE(std::filesystem::exists(dir / "Trovalex" / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Trovalex" / ".profile.json.dir123.tmp"));
  // The finished files share the folder and the start of their names with the temporaries, so they
  // are checked for loss too.
  EXPECT_EQ(store.read_session_token(), "tok-1");
  EXPECT_EQ(store.read_profile(), R"({"name":"A"})");
  // A missing folder is no error.
  SessionStore("/nonexistent/Trovalex").remove_interrupted_writes();
}

}  // namespace
}  // namespace trovalex
