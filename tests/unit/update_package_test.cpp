/*
 * Checks an update's path from manifest to disk: versions are parsed and ordered, a manifest is
 * turned into an offer, a package's signature is tied to the offered version, and a zip then
 * replaces an install tree. The parsing tests run tables of good and bad input. The install tests
 * work on a small tree in a temporary folder and judge a refusal by two things, the tree itself
 * and the names beside it, since a failed install must leave both as they were. The last test
 * kills a real install in a forked child and checks that cleanup removes what it left and nothing
 * else.
 */
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"
#include "support/update_packages.hpp"
#include "update/package_install.hpp"
#include "update/package_signature.hpp"
#include "update/update_manifest.hpp"
#include "update/update_version.hpp"

namespace trovalex {
namespace {

using testing::TempDir;
using testing::ZipEntry;

TEST(UpdateVersion, StrictSemanticVersionsOnly) {
  for (const char* good : {"0.5.169", "0.5.168", "0.5.2", "1.0.0-rc.1", "1.0.0+build.7", "10.20.30-alpha-1"})
    EXPECT_TRUE(parse_semantic_version(good)) << good;
  // A numeric part may not start with a zero, even in a pre-release ("1.2.3-01"), and an empty
  // identifier is refused. The entries with slashes matter because a version becomes part of a
  // package's file name, as in trovalex-0.5.169.pkg: "../x" must never get that far.
  for (const char* bad : {"0.5", "v0.5.170", "../x", "0.5.170/..", "01.2.3", "1.2.3-", "1.2.3-01",
                          "1.2.3-a..b", "1.2.3+", "1..3", "", "1.2.3 ", "1.2.3-a/b"})
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

TEST(UpdateVersion, PrecedenceTable) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // Numeric identifiers compare as numbers (rc.2 before rc.10) and rank below alphabetic ones, a
  // longer pre-release beats its own prefix, and build data after "+" plays no part. The last pair
  // has 21 and 20 digits, both beyond 64 bits, so the comparison can't go through a machine
  // integer without giving a wrong order.
  for (const Case& c : std::vector<Case>{{"0.5.169", "0.5.168", 1},
                                         {"0.5.168", "0.5.168", 0},
                                         {"0.5.2", "0.5.168", -1},  // numbers, not texts
                                         {"1.0.0-rc.1", "0.5.169", 1},
                                         {"1.0.0-rc.1", "1.0.0", -1},
                                         {"1.0.0-rc.2", "1.0.0-rc.10", -1},
                                         {"1.0.0-alpha", "1.0.0-alpha.1", -1},
                                         {"1.0.0-1", "1.0.0-alpha", -1},
                                         {"1.0.0+a", "1.0.0+b", 0},
                                         {"100000000000000000000.0.0", "99999999999999999999.0.0", 1}}) {
    const int got = compare_versions(*parse_semantic_version(c.a), *parse_semantic_version(c.b));
    // Reduces the result to -1, 0 or 1, so that compare_versions is held to the sign of its answer
    // and not to a particular value.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(UpdateVersion, PublicationDates) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The local time is kept and its offset written beside it, with no conversion to UTC:
  // 14:05:09+02:00 stays 14:05:09. The hour loses its leading zero, the fraction loses trailing
  // zeros (.250 gives .25) but keeps at least one digit, and digits past the ninth are cut, not
  // rounded. An offset of -00:00 comes out as +00:00.
  for (const Case& c :
       std::vector<Case>{{"2025-03-01T00:00:00Z", "2025-03-01 0:00:00.0 +00:00:00"},
                         {"2025-03-01T14:05:09+02:00", "2025-03-01 14:05:09.0 +02:00:00"},
                         {"2025-12-31t23:59:59.250z", "2025-12-31 23:59:59.25 +00:00:00"},
                         {"2024-02-29T08:30:00.123456789123-05:30", "2024-02-29 8:30:00.123456789 -05:30:00"},
                         {"2025-03-01T00:00:00.000-00:00", "2025-03-01 0:00:00.0 +00:00:00"}}) {
    EXPECT_EQ(format_update_date(c.in).value_or("none"), c.out) << c.in;
  }
  // Shape alone is not enough: 2025 is no leap year, so its 29 February fails, and so does hour
  // 24. An offset is required with two-digit hours, and a dot must be followed by digits.
  for (const char* bad : {"2025-02-29T00:00:00Z", "2025-03-01", "2025-03-01T24:00:00Z", "2025-03-01T00:00:00",
                          "2025-03-01T00:00:00.Z", "2025-03-01T00:00:00+2:00", "yesterday"})
    EXPECT_FALSE(format_update_date(bad)) << bad;
}

TEST(UpdateManifest, ReadsOffersAndRefusesWhatItCannotRead) {
  const std::string entry =
      R"("platforms":{"linux-x86_64":{"url":"https://dl.example/p.zip","signature":"c2ln"}})";
  auto newer = read_manifest(
      R"({"version":"0.5.169","notes":"Corrections","pub_date":"2025-03-01T00:00:00Z",)" + entry + "}",
      "0.5.168");
  ASSERT_TRUE(newer) << newer.message();
  // There are two levels to the answer: the outer one says whether the manifest could be read, the
  // inner one whether it offers anything. Both must be tested before the offer's fields are used.
  ASSERT_TRUE(*newer);
  EXPECT_EQ((*newer)->version, "0.5.169");
  EXPECT_EQ((*newer)->notes.value_or(""), "Corrections");
  EXPECT_EQ((*newer)->date.value_or(""), "2025-03-01 0:00:00.0 +00:00:00");
  EXPECT_EQ((*newer)->url, "https://dl.example/p.zip");

  auto bare = read_manifest(R"({"version":"0.5.169",)" + entry + "}", "0.5.168");
  ASSERT_TRUE(bare && *bare);
  EXPECT_FALSE((*bare)->notes);
  EXPECT_FALSE((*bare)->date);

  // The version already running is a readable manifest without an offer, so it must not be
  // reported as an error.
  auto same = read_manifest(R"({"version":"0.5.168",)" + entry + "}", "0.5.168");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);

  // One flaw is enough to refuse the whole manifest, even in an optional field: "hier" as a date
  // fails where a missing date is accepted. A manifest without an entry for linux-x86_64 is
  // refused too, as is a plain http address.
  for (const std::string& bad :
       {std::string(R"({"version":"v0.5.170",)") + entry + "}",
        std::string(R"({"version":"../x",)") + entry + "}", std::string(R"({"version":"0.5",)") + entry + "}",
        std::string(R"({"version":"0.5.169","pub_date":"hier",)") + entry + "}",
        std::string(
            R"({"version":"0.5.169","platforms":{"windows-x86_64":{"url":"https://a/b","signature":"x"}}})"),
        std::string(
            R"({"version":"0.5.169","platforms":{"linux-x86_64":{"url":"http://a/b","signature":"x"}}})"),
        std::string("<html>")}) {
    auto read = read_manifest(bad, "0.5.168");
    EXPECT_FALSE(read) << bad;
    if (!read) {
      // Searching backwards from position 0 can match only at the start, so this tests a prefix
      // and leaves the detail after it free.
      EXPECT_EQ(read.message().rfind("manifeste de mise à jour illisible : ", 0), 0u) << read.message();
    }
  }
}

TEST(UpdateManifest, CleaningKeepsOnlyTheNamedPackageAndFolders) {
  TempDir dir;
  dir.write("update/trovalex-0.5.169.pkg", "a");
  dir.write("update/trovalex-0.5.170.pkg", "b");
  dir.write("update/TROVALEX-0.5.169.pkg", "c");
  dir.write("update/sub/kept.txt", "d");
  // The version picks the one package to keep, and the match is case-sensitive:
  // TROVALEX-0.5.169.pkg goes although its version is the right one. Subfolders are not entered.
  clean_update_folder(dir / "update", std::string("0.5.169"));
  EXPECT_TRUE(std::filesystem::exists(dir / "update/trovalex-0.5.169.pkg"));
  EXPECT_FALSE(std::filesystem::exists(dir / "update/trovalex-0.5.170.pkg"));
  EXPECT_FALSE(std::filesystem::exists(dir / "update/TROVALEX-0.5.169.pkg"));
  EXPECT_TRUE(std::filesystem::exists(dir / "update/sub/kept.txt"));
  // Without a version no package is spared, so the one kept by the previous call goes as well.
  clean_update_folder(dir / "update", std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "update/trovalex-0.5.169.pkg"));
  clean_update_folder(dir / "missing", std::nullopt);  // nothing to do, nothing thrown
}

TEST(UpdateManifest, InstallerKindAndUpdateFolder) {
  EXPECT_EQ(installer_kind(), "unknown");  // the tests run unpacked
  EXPECT_EQ(installer_kind_of("appimage"), "appimage");
  EXPECT_EQ(installer_kind_of("deb"), "deb");
  EXPECT_EQ(installer_kind_of("zip"), "unknown");
  // The environment is passed in as a lookup function, so the expected path does not depend on the
  // account that runs the tests.
  auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "XDG_CACHE_HOME") return "/home/u/.cache-x";
    return std::nullopt;
  };
  EXPECT_EQ(update_folder_path(env).value(), "/home/u/.cache-x/com.trovalex.desktop/update");
  // A key made only of white space counts as no key, which leaves updates unconfigured even though
  // an address is given.
  EXPECT_FALSE(updates_configured({"https://x/latest.json", " \t\n"}));
  EXPECT_TRUE(updates_configured({"https://x/latest.json", "RWQ"}));
}

// Holds two minisign key pairs, one playing the release key and one a stranger's. They are static
// and made once for the suite, while `dir` is fresh for every test.
class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys = new TempDir();
    key = new testing::MinisignKey(testing::make_minisign_key(keys->path(), "release"));
    other = new testing::MinisignKey(testing::make_minisign_key(keys->path(), "other"));
  }
  static void TearDownTestSuite() {
    // The key files were made inside the folder that `keys` owns, so that folder is released last.
    delete key;
    delete other;
    delete keys;
  }
  static TempDir* keys;
  static testing::MinisignKey* key;
  static testing::MinisignKey* other;
  TempDir dir;
};
TempDir* SignatureTest::keys = nullptr;
testing::MinisignKey* SignatureTest::key = nullptr;
testing::MinisignKey* SignatureTest::other = nullptr;

TEST_F(SignatureTest, SignaturesMadeByMinisign) {
  const std::string package = testing::make_zip({{"trovalex-desktop", "B", 0100755}});
  const auto file = dir / "p.zip";
  testing::write_file(file, package);
  const std::string good = testing::minisign_signature(*key, file, "timestamp:1 version:0.5.169");
  EXPECT_TRUE(verify_package(package, good, key->pubkey_setting, "0.5.169"));

  std::string changed = package;
  // Flips a single bit in the middle, so the length stays the same and only a check of the content
  // can notice.
  changed[changed.size() / 2] ^= 0x01;
  auto altered = verify_package(changed, good, key->pubkey_setting, "0.5.169");
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.message(), "signature du paquet invalide : le fichier a été modifié");

  const std::string by_other = testing::minisign_signature(*other, file, "version:0.5.169");
  EXPECT_EQ(verify_package(package, by_other, key->pubkey_setting, "0.5.169").message(),
            "signature faite avec une autre clé que celle des mises à jour");

  // The final `true` asks for the older signature form, made with the right key and naming the
  // right version, so the form alone explains the refusal.
  const std::string legacy = testing::minisign_signature(*key, file, "version:0.5.169", true);
  EXPECT_EQ(verify_package(package, legacy, key->pubkey_setting, "0.5.169").message(),
            "signature refusée : seules les signatures pré-hachées (ED) sont acceptées");

  // The trusted comment is signed too: naming another version in it breaks the global signature.
  std::string text = decode_base64(good).value();
  const auto at = text.find("version:0.5.169");
  std::string edited = text;
  // The 15 is the length of "version:0.5.169", and the replacement is just as long. The call below
  // then asks for 0.5.170, which the edited comment does name: the version check would be
  // satisfied, and only the signature over the comment can refuse it.
  edited.replace(at, 15, "version:0.5.170");
  EXPECT_EQ(verify_package(package, encode_base64(edited), key->pubkey_setting, "0.5.170").message(),
            "commentaire de confiance de la signature modifié");

  // A genuine signature of an older release does not pass for the offered version.
  const std::string older = testing::minisign_signature(*key, file, "timestamp:1 version:0.5.168");
  EXPECT_EQ(verify_package(package, older, key->pubkey_setting, "0.5.169").message(),
            "le paquet signé n'est pas celui de la version 0.5.169");
  // "version:0.5.16" is not "version:0.5.169".
  const std::string prefix = testing::minisign_signature(*key, file, "version:0.5.16");
  // The version in the comment has to match as a whole word. Looking for the shorter text inside
  // the longer one, or the reverse, would let 0.5.16 stand for 0.5.169.
  EXPECT_FALSE(verify_package(package, prefix, key->pubkey_setting, "0.5.169"));

  EXPECT_EQ(verify_package(package, "pas du base64", key->pubkey_setting, "0.5.169").message(),
            "signature du paquet illisible");
  EXPECT_EQ(verify_package(package, good, "", "0.5.169").message(),
            "clé publique des mises à jour illisible");
}

std::string read_or(const std::filesystem::path& p) {
  // A missing file gives a marker text, so it shows up as an ordinary failed comparison that names
  // what was found.
  return std::filesystem::exists(p) ? testing::read_file(p) : std::string("<absent>");
}

// Every file, folder and link under `root` with its content (a link's target) and mode.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // lstat describes a link itself where stat would describe its target, so a link replaced by a
    // copy of its target changes the snapshot.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // The full mode is stored, file type bits included. A folder contributes just its mode, as its
    // children have entries of their own.
    std::string what = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode)) {
      what += std::filesystem::read_symlink(e.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      what += testing::read_file(e.path());
    }
    // Paths relative to the root make two snapshots comparable with ==, which then detects added,
    // removed and altered entries alike.
    out[e.path().lexically_relative(root).string()] = what;
  }
  return out;
}

class InstallTreeTest : public ::testing::Test {
 protected:
  // Builds the "old" install: an executable holding "A" and one nested file. The tree sits inside
  // apps/ so that tests can list apps/ and catch any work folder left next to it.
  void SetUp() override {
    dir.write("apps/trovalex/trovalex-desktop", "A");
    dir.write("apps/trovalex/runtime/pipeline/pipeline.mjs", "old pipeline");
    ::chmod((dir / "apps/trovalex/trovalex-desktop").c_str(), 0755);
  }
  std::filesystem::path tree() const { return dir / "apps/trovalex"; }
  TempDir dir;
};

TEST_F(InstallTreeTest, SwapsTheWholeTreeKeepingModesAndInnerLinks) {
  const std::string package = testing::make_zip({
      {"runtime/", "", 040755},
      {"trovalex-desktop", "B", 0100755},
      {"runtime/pipeline/pipeline.mjs", "new pipeline", 0100644},
      {"runtime/pipeline/current.mjs", "pipeline.mjs", 0120777},
      {"runtime/bin/tool", "#!/bin/sh\n", 0104750},
  });
  ASSERT_TRUE(install_package(package, tree(), "trovalex-desktop"));
  EXPECT_EQ(read_or(tree() / "trovalex-desktop"), "B");
  // This name is a link in the package, so reading the new text proves both that the link was
  // created and that it resolves inside the swapped tree.
  EXPECT_EQ(read_or(tree() / "runtime/pipeline/current.mjs"), "new pipeline");
  struct stat st {};
  ASSERT_EQ(::stat((tree() / "trovalex-desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((tree() / "runtime/bin/tool").c_str(), &st), 0);
  // The entry was packed as 04750. The mask 07777 keeps the set-id bits in the comparison, so a
  // mode copied unfiltered would show as 04750 instead of 0750.
  EXPECT_EQ(st.st_mode & 07777, 0750u);  // no set-id bit from a package
  EXPECT_EQ(testing::names_in(dir / "apps"),
            std::vector<std::string>{"trovalex"});  // no old or temporary folder
}

TEST_F(InstallTreeTest, RefusedPackagesLeaveTheTreeAndNoFolder) {
  const ZipEntry exe{"trovalex-desktop", "B", 0100755};
  // Except in the last two cases the package carries a valid executable, so the other entry is
  // what gets it refused. In the chained case a/b/s leads to a, so a/b/t, read as s/../.., climbs
  // from a to the root and then above it, although by its text alone it would end at a.
  const std::vector<std::vector<ZipEntry>> refused{
      {exe, {"../x", "escaped"}},
      {exe, {"runtime/../../x", "escaped"}},
      {exe, {"/tmp/trovalex-absolute-entry", "escaped"}},
      {exe, {"runtime/out", "../../..", 0120777}},
      {exe, {"etc", "/etc", 0120777}},
      {exe, {"up", "..", 0120777}},
      // A link that stays inside on its own but leads out through another one.
      {exe, {"a/b/s", "..", 0120777}, {"a/b/t", "s/../..", 0120777}},
      {exe, {"inner", "runtime", 0120777}, {"inner/file", "through a link"}},
      {{"runtime/pipeline/pipeline.mjs", "no executable"}},
      {{"trovalex-desktop", "not executable", 0100644}},
  };
  // The same tree serves for all the cases, so each one relies on the previous refusal having
  // changed nothing.
  for (const auto& entries : refused) {
    const auto result = install_package(testing::make_zip(entries), tree(), "trovalex-desktop");
    EXPECT_FALSE(result) << entries.back().name;
    EXPECT_EQ(read_or(tree() / "trovalex-desktop"), "A");
    EXPECT_EQ(read_or(tree() / "runtime/pipeline/pipeline.mjs"), "old pipeline");
    EXPECT_EQ(testing::names_in(dir / "apps"), std::vector<std::string>{"trovalex"}) << entries.back().name;
  }
  // An absolute name must not be written where it points either; the checks on the tree would not
  // see that.
  EXPECT_FALSE(std::filesystem::exists("/tmp/trovalex-absolute-entry"));
  EXPECT_FALSE(install_package("not a zip", tree(), "trovalex-desktop"));
  EXPECT_EQ(read_or(tree() / "trovalex-desktop"), "A");
}

TEST_F(InstallTreeTest, AReadOnlyParentFailsWithTheTreeIntact) {
  const auto parent = dir / "apps";
  ::chmod(parent.c_str(), 0555);
  // Asks the system instead of trusting the chmod, because root may write in spite of the mode
  // bits.
  bool read_only = ::access(parent.c_str(), W_OK) != 0;
  // An account that writes anywhere (root) is stopped by the immutable flag where the file system has it.
  bool immutable = false;
  // The comparison is made first and its result goes into both variables. `immutable` separately
  // remembers that the flag was set here and has to be taken off again.
  if (!read_only) read_only = immutable = testing::run_program({"chattr", "+i", parent.string()}) == 0;
  const auto result =
      install_package(testing::make_zip({{"trovalex-desktop", "B", 0100755}}), tree(), "trovalex-desktop");
  // The flag must come off before the mode is restored, since an immutable folder refuses chmod
  // too. Both are undone ahead of the first assertion or skip, which leave the function and would
  // otherwise leave a folder that can't be deleted.
  if (immutable) (void)testing::run_program({"chattr", "-i", parent.string()});
  ::chmod(parent.c_str(), 0755);
  if (!read_only) GTEST_SKIP() << "no way to make a folder read-only for this account here";
  ASSERT_FALSE(result);
  EXPECT_NE(result.message().find("dossier de mise à jour impossible à créer"), std::string::npos)
      << result.message();
  EXPECT_EQ(read_or(tree() / "trovalex-desktop"), "A");
  EXPECT_EQ(testing::names_in(parent), std::vector<std::string>{"trovalex"});
}

// Data of `length` bytes that no block of repeats: every buffer boundary falls inside real content.
std::string varied(std::size_t length) {
  std::string out(length, '\0');
  // A xorshift generator with a fixed start, so the bytes are the same on every run. The start
  // must not be zero: shifts and exclusive-ors of zero stay zero, and the whole text would be null
  // bytes.
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

TEST_F(InstallTreeTest, AnEntryWhoseDataIsNotItsDeclaredSizeIsRefused) {
  const std::string data = varied(200'000);
  const std::string zip = testing::make_zip(
      {{"trovalex-desktop", "B", 0100755}, {"runtime/pipeline/pipeline.mjs", data, 0100644}});
  const auto before = snapshot(tree());
  struct Case {
    std::uint32_t declared;
    const char* why;
  };
  // The real content is 200,000 bytes, so the first two cases are off by one byte in either
  // direction. 300,000,000 is still under the default ceiling of 2,147,483,648, so it is the
  // missing data that is reported and not the total.
  for (const Case& c : {Case{199'999, "contenu plus long qu'annoncé"}, Case{200'001, "contenu tronqué"},
                        Case{0, "contenu plus long qu'annoncé"}, Case{1, "contenu plus long qu'annoncé"},
                        Case{300'000'000, "contenu tronqué"}}) {
    const auto result = install_package(
        testing::declare_size(zip, "runtime/pipeline/pipeline.mjs", c.declared), tree(), "trovalex-desktop");
    ASSERT_FALSE(result) << c.declared;
    EXPECT_EQ(result.message(), std::string("entrée illisible « runtime/pipeline/pipeline.mjs » : ") + c.why)
        << c.declared;
    EXPECT_EQ(snapshot(tree()), before) << c.declared;
    EXPECT_EQ(testing::names_in(dir / "apps"), std::vector<std::string>{"trovalex"}) << c.declared;
  }
  // The same entry told truthfully goes in whole, across many copy buffers.
  ASSERT_TRUE(install_package(zip, tree(), "trovalex-desktop"));
  EXPECT_EQ(read_or(tree() / "runtime/pipeline/pipeline.mjs"), data);
}

// The highest resident memory of this process so far, in KiB on Linux. It never falls, so it's
// useful only as a difference between two readings.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(InstallTreeTest, AnEntryDeclaredPastTheCeilingIsRefusedWithoutTakingItsSize) {
  // The declared size is above the 2,147,483,648 ceiling yet still fits the 32-bit field, while
  // the real content is five bytes. A refusal must therefore come from the declaration.
  const std::string zip = testing::declare_size(
      testing::make_zip({{"trovalex-desktop", "B", 0100755}, {"runtime/big.bin", "small", 0100644}}),
      "runtime/big.bin", 3'500'000'000u);
  const auto before = snapshot(tree());
  const long peak_before = peak_rss_kib();
  const auto result = install_package(zip, tree(), "trovalex-desktop");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.message(), "paquet refusé : plus de 2147483648 octets une fois décompressé");
  // 64 * 1024 KiB is 64 MiB, where reserving the declared size and touching it would add about 3.4
  // million KiB.
  EXPECT_LT(peak_rss_kib() - peak_before, 64 * 1024);  // KiB: nothing near the declared size was taken
  EXPECT_EQ(snapshot(tree()), before);
  EXPECT_EQ(testing::names_in(dir / "apps"), std::vector<std::string>{"trovalex"});
}

TEST_F(InstallTreeTest, TheTotalIsHeldToTheCeilingAndTheFreeSpace) {
  const ZipEntry exe{"trovalex-desktop", "B", 0100755};
  const std::string zip =
      testing::make_zip({exe, {"a", std::string(600, 'a')}, {"b", std::string(399, 'b')}});
  const auto before = snapshot(tree());
  // The entries hold 1,000 bytes in all: within a ceiling of 1,000, past one of 999.
  const auto over = install_package(zip, tree(), "trovalex-desktop", UnpackLimits{999});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.message(), "paquet refusé : plus de 999 octets une fois décompressé");
  EXPECT_EQ(snapshot(tree()), before);
  EXPECT_EQ(testing::names_in(dir / "apps"), std::vector<std::string>{"trovalex"});

  // More than the disk holds, in entries each of which would pass.
  struct statvfs disk {};
  ASSERT_EQ(::statvfs((dir / "apps").c_str(), &disk), 0);
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize. One factor is widened
  // first so that the product is computed in 64 bits.
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  std::vector<ZipEntry> entries{exe};
  const std::uint32_t each = 4'000'000'000u;
  // The division rounds down, so one extra entry passes the free space and a second gives some
  // margin. With 10,000,000,000 bytes free it gives 2 + 2 = 4 entries, declaring 16,000,000,000
  // bytes.
  for (std::uint64_t i = 0; i < free_bytes / each + 2; ++i)
    entries.push_back({"part" + std::to_string(i), "x"});
  std::string huge = testing::make_zip(entries);
  // Starts at 1 to leave the executable's size true; the others hold one byte and merely claim
  // more.
  for (std::size_t i = 1; i < entries.size(); ++i)
    huge = testing::declare_size(huge, entries[i].name, each);
  // The largest possible ceiling can't be what refuses the package, which leaves the free space as
  // the reason.
  const auto full = install_package(huge, tree(), "trovalex-desktop", UnpackLimits{UINT64_MAX});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.message().rfind("place insuffisante dans " + (dir / "apps").string() + " : ", 0), 0u)
      << full.message();
  EXPECT_EQ(snapshot(tree()), before);
  EXPECT_EQ(testing::names_in(dir / "apps"), std::vector<std::string>{"trovalex"});

  // The ceiling is inclusive: 1 + 600 + 399 bytes against a limit of 1,000 goes in.
  ASSERT_TRUE(install_package(zip, tree(), "trovalex-desktop", UnpackLimits{1000}));
  EXPECT_EQ(read_or(tree() / "b"), std::string(399, 'b'));
}

// The install folders beside `tree` that process `pid` holds a flock on, from /proc/locks.
std::vector<std::string> folders_locked_by(pid_t pid, const std::filesystem::path& parent) {
  std::map<std::string, std::string> by_inode;
  for (const auto& e : std::filesystem::directory_iterator(parent)) {
    struct stat st {};
    // The locks list gives inodes and no names, hence this table. The process being watched
    // creates and deletes folders meanwhile, so an entry that vanishes before lstat is simply
    // passed over.
    if (::lstat(e.path().c_str(), &st) == 0) by_inode[std::to_string(st.st_ino)] = e.path().filename();
  }
  std::vector<std::string> out;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, holder, where;
    fields >> number >> kind >> advisory >> mode >> holder >> where;
    // The field reads device major, minor and inode, as in 08:01:5678, so what follows the last
    // colon is the inode.
    const auto inode = where.substr(where.rfind(':') + 1);
    // A process still waiting for a lock has "->" where the kind is expected, so it fails the
    // first test and only real holders are counted.
    if (kind == "FLOCK" && holder == std::to_string(pid) && by_inode.count(inode))
      out.push_back(by_inode[inode]);
  }
  return out;
}

TEST_F(InstallTreeTest, WhatAKilledInstallLeftIsRemovedAndNothingElse) {
  std::vector<ZipEntry> entries{{"trovalex-desktop", "B", 0100755}};
  // Sixteen entries of 1 MiB each make an install last long enough to be caught while it holds its
  // folder.
  for (int i = 0; i < 16; ++i)
    entries.push_back({"runtime/part" + std::to_string(i), varied(1 << 20)});
  const std::string package = testing::make_zip(entries);

  // Look-alikes beside the tree, none of them left by an install of it.
  const auto parent = dir / "apps";
  dir.write("outside/keep", "not ours");
  dir.write("apps/.trovalex.update-abc12/f", "five random letters");
  dir.write("apps/.trovalex.update-abc1234/f", "seven");
  dir.write("apps/.other.update-abc123/f", "another tree's");
  dir.write("apps/trovalex.update-abc123/f", "not hidden");
  dir.write("apps/.trovalex.update-file12", "a file");
  // The ending has the right length, so the name matches and only being a link sets it apart.
  // Following it would delete outside/keep.
  std::filesystem::create_directory_symlink(dir / "outside", parent / ".trovalex.update-link12");
  dir.write("apps/.trovalex.update-other/f", "another user's");
  const bool other_owner = ::chown((parent / ".trovalex.update-other").c_str(), 65534, 65534) == 0;
  // Taken before the child starts, so it holds the tree and the look-alikes alone. It is what the
  // folder must come back to after each cleanup.
  const auto others = testing::names_in(parent);

  // An install killed as it runs, over and over in a child until it is caught holding its folder.
  struct Child {
    // Forks as the object is built, and the destructor kills the child, so a failed assertion,
    // which returns from the test, can't leave it running. The test for a positive pid matters: in
    // the child it is 0, and after stop() it is -1, which kill would take as every process it may
    // signal.
    pid_t pid = ::fork();
    ~Child() {
      if (pid > 0) stop();
    }
    void stop() {
      ::kill(pid, SIGKILL);
      // Waiting for the child's end also guarantees that its descriptors are closed and its flock
      // gone before the cleanup is tried.
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
  } child;
  ASSERT_GE(child.pid, 0);
  // The child must never leave this loop, or it would carry on with the test's own assertions
  // beside the parent.
  if (child.pid == 0) {
    for (;;)
      (void)install_package(package, tree(), "trovalex-desktop");
  }
  // The child runs freely until it is seen holding a folder, and is stopped only then: stopping it
  // again and again would leave it no time to reach that point on a loaded machine.
  std::vector<std::string> held;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (held.empty() && std::chrono::steady_clock::now() < until) {
    if (folders_locked_by(child.pid, parent).empty()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    int status = 0;
    ::kill(child.pid, SIGSTOP);
    // WUNTRACED makes waitpid report a stop as well as an end. kill returns before the stop has
    // taken effect, so without this wait the next reading could still see a moving child.
    ASSERT_EQ(::waitpid(child.pid, &status, WUNTRACED), child.pid);
    // The first look was at a running process and may be out of date; this one, with the child
    // frozen, is the one that counts.
    held = folders_locked_by(child.pid, parent);
    // Caught between its work folder and the set-aside old tree, or after letting go: once more.
    if (held.size() != 1) {
      held.clear();
      ::kill(child.pid, SIGCONT);
    }
  }
  ASSERT_EQ(held.size(), 1u);
  // While its install holds it (as another copy of the program would), the folder stays.
  EXPECT_TRUE(remove_interrupted_installs(tree()).empty());
  EXPECT_TRUE(std::filesystem::exists(parent / held[0]));

  child.stop();
  // SIGKILL leaves no chance to tidy up, so the folder is still there, now without a lock.
  ASSERT_TRUE(std::filesystem::is_directory(parent / held[0]));
  EXPECT_EQ(remove_interrupted_installs(tree()), held);
  // The tree is whole, old or new, and every look-alike is as it was.
  const std::string exe = read_or(tree() / "trovalex-desktop");
  // The child may have completed several installs before it was caught, so either content is
  // right, but a missing or partial executable is not.
  EXPECT_TRUE(exe == "A" || exe == "B") << exe;
  std::vector<std::string> expected = others;
  EXPECT_EQ(testing::names_in(parent), expected);
  EXPECT_EQ(read_or(dir / "outside/keep"), "not ours");
  EXPECT_EQ(read_or(parent / ".trovalex.update-other/f"), "another user's") << other_owner;

  // The same folder owned by this user and nobody's lock goes; made through mkdtemp's alphabet.
  dir.write("apps/.trovalex.update-Zz09aB/runtime/f", "left by a kill");
  EXPECT_EQ(remove_interrupted_installs(tree()), std::vector<std::string>{".trovalex.update-Zz09aB"});
  // An old tree set aside under the .old- prefix is a leftover too, and is recognised by the same
  // kind of six-character ending.
  dir.write("apps/.trovalex.old-Q1w2E3/tree/trovalex-desktop", "old tree set aside");
  EXPECT_EQ(remove_interrupted_installs(tree()), std::vector<std::string>{".trovalex.old-Q1w2E3"});
  EXPECT_EQ(testing::names_in(parent), expected);
}

}  // namespace
}  // namespace trovalex
