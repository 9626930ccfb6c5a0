/*
 * Runs the updater's check, prefetch, install and download-page commands against a local HTTPS
 * host, then reads back the files, the events and the replies they leave. The fixture signs a
 * package, serves it with a manifest, and gives the updater an install tree and folders under one
 * temporary directory. A check puts an offer in `updater.pending`, a prefetch stores the offered
 * package and records it there, and an install uses up both, so the order of calls within a test
 * matters. The handler builds each reply from fixture fields, which tests change between calls to
 * cut, slow, flood or hold an answer. The fetch deadline is also tested by itself, as plain
 * arithmetic.
 */
#include "update/update_commands.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/service_config.hpp"
#include "support/fake_host.hpp"
#include "support/fake_service.hpp"
#include "support/service_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/update_packages.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::FakeService;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TempDir;

// The manifest's address and the handler's match both come from this constant, so the two cannot
// drift apart.
constexpr const char* kPackagePath = "/paquets/trovalex-0.5.169.zip";

// A fake update host serving a manifest and one package, and an updater pointed at it with an install
// tree of its own.
class UpdateCommandsTest : public ::testing::Test {
 protected:
  // The signature has to exist before the first manifest is served, since the manifest carries it;
  // the handler is therefore installed last, once the package is signed and the updater is
  // configured.
  void SetUp() override {
    set_service_config(ServiceConfig{fake.base_url(), fake.ca_file()});
    key = testing::make_minisign_key(dir / "keys", "release");
    package = testing::make_zip({{"trovalex-desktop", "#!/bin/sh\necho B\n", 0100755},
                                 {"runtime/pipeline/pipeline.mjs", "B pipeline", 0100644}});
    sign_package(package, "0.5.169");
    // The installed program is the single letter A and the package holds B, so reading this one
    // file tells whether the tree was swapped.
    dir.write("apps/trovalex/trovalex-desktop", "A");
    ::chmod((dir / "apps/trovalex/trovalex-desktop").c_str(), 0755);

    updater.settings = {fake.base_url() + "/desktop/latest.json", key.pubkey_setting};
    updater.current_version = "0.5.168";
    updater.installer_kind = "appimage";
    updater.install_dir = dir / "apps/trovalex";
    updater.executable_name = "trovalex-desktop";
    // The folders are asked for through callbacks that return a Result, which lets a test replace
    // one with a failure.
    updater.update_folder = [this]() -> Result<fs::path> { return dir / "cache/update"; };
    updater.data_dir = [this]() -> Result<fs::path> { return dir / "data"; };
    updater.restart = [this] { ++restarts; };

    fake.set_handler([this](const RecordedRequest& r) -> ScriptedReply {
      // The wait comes before the mutex is taken: a package held at the gate would otherwise keep
      // the lock, and block manifest replies and any test that changes the served bytes.
      if (r.target == kPackagePath && package_gate.valid()) package_gate.wait();
      std::lock_guard lock(mutex);
      if (r.target == "/desktop/latest.json") {
        ScriptedReply reply{200, manifest_text()};
        reply.drip = manifest_drip;
        reply.flood = manifest_flood;
        return reply;
      }
      if (r.target == kPackagePath) {
        ScriptedReply reply{200, served, "application/zip"};
        reply.no_length = no_length;
        reply.cut_after = cut_after;
        reply.drip = package_drip;
        return reply;
      }
      // An address the updater should not ask for gets a plain 404, so a wrong path shows up as a
      // failed command.
      return {404, "{}"};
    });
  }
  void TearDown() override { set_service_config(service_config_from_build()); }

  // Bytes and signature change together under the lock, so no reply pairs new bytes with an old
  // signature. The updater learns the signature from the manifest, so a call here takes effect for
  // it at the next update_check. The signed comment carries the version as well, for example
  // "timestamp:1 version:0.5.169".
  void sign_package(const std::string& bytes, const std::string& version) {
    testing::write_file(dir / "pkg.zip", bytes);
    std::lock_guard lock(mutex);
    served = bytes;
    signature = testing::minisign_signature(key, dir / "pkg.zip", "timestamp:1 version:" + version);
  }
  // Takes no lock itself: the handler calls it with `mutex` already held, and a std::mutex cannot
  // be locked twice by one thread.
  std::string manifest_text() const {
    return json{{"version", manifest_version},
                {"notes", "Nouveautés"},
                {"pub_date", "2025-03-01T10:00:00+01:00"},
                {"platforms",
                 {{"linux-x86_64", {{"url", fake.base_url() + kPackagePath}, {"signature", signature}}}}}}
        .dump();
  }
  // A request counts from the moment it is received, before its answer is ready. Tests rely on
  // this to know that a download has begun while its package is still held back or trickling.
  std::size_t package_requests() const {
    std::size_t n = 0;
    for (const auto& r : fake.requests())
      n += r.target == kPackagePath;
    return n;
  }
  // Returns the events since the start of the test, oldest first. Nothing clears them, so a test
  // that looks at one command notes the size beforehand and reads from there.
  std::vector<json> progress() {
    std::vector<json> out;
    for (const auto& [name, payload] : host.events())
      if (name == "update:progress") out.push_back(payload);
    return out;
  }
  // The stored name is built from the version, not from the address: trovalex-0.5.169.zip on the
  // host becomes trovalex-0.5.169.pkg here.
  fs::path stored() const { return dir / "cache/update/trovalex-0.5.169.pkg"; }
  // The error code makes a missing logs folder yield an empty list instead of an exception, which
  // is the state before a first report is written.
  std::vector<fs::path> reports() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "data/logs", ec))
      if (e.path().filename().string().rfind("rapport-", 0) == 0 && e.path().extension() == ".txt")
        out.push_back(e.path());
    return out;
  }

  // Declared before `fake`, whose certificates folder is a path inside it: members are initialised
  // in declaration order.
  TempDir dir;
  FakeService fake{dir / "certs"};
  testing::FakeHost host;
  testing::MinisignKey key;
  Updater updater;
  std::string package;
  // Held by the handler while it builds a reply and by tests while they change `served`, as the
  // two run on different threads.
  std::mutex mutex;
  std::string served;
  std::string signature;
  std::string manifest_version = "0.5.169";
  bool no_length = false;
  // Number of body bytes after which the reply breaks off; empty serves the package whole.
  std::optional<std::size_t> cut_after;
  std::shared_future<void> package_gate;  // when set, the package is served once it is ready
  std::chrono::milliseconds manifest_drip{0};
  std::chrono::milliseconds package_drip{0};
  std::size_t manifest_flood = 0;
  // Atomic because installs also run on std::async threads, where the restart callback may be
  // called.
  std::atomic<int> restarts{0};
};

TEST_F(UpdateCommandsTest, CheckRepliesAndFillsThePendingRecord) {
  // A key made of blanks and a newline counts as no key at all, hence "configured" is false below.
  updater.settings.pubkey = "  \n";
  EXPECT_EQ(
      update_check(updater),
      json({{"current", "0.5.168"}, {"configured", false}, {"available", false}, {"package", "appimage"}}));
  EXPECT_TRUE(fake.requests().empty());  // not configured: the endpoint is never asked

  updater.settings.pubkey = key.pubkey_setting;
  // Comparing the whole object also proves that no other field is present. The date is rewritten
  // on the way: 2025-03-01T10:00:00+01:00 in the manifest gives 2025-03-01 10:00:00.0 +01:00:00
  // here.
  EXPECT_EQ(update_check(updater), json({{"current", "0.5.168"},
                                         {"configured", true},
                                         {"available", true},
                                         {"package", "appimage"},
                                         {"version", "0.5.169"},
                                         {"notes", "Nouveautés"},
                                         {"date", "2025-03-01 10:00:00.0 +01:00:00"},
                                         {"auto", true}}));
  EXPECT_EQ(updater.pending->update->version, "0.5.169");
  EXPECT_EQ(updater.pending->package_address.value(), fake.base_url() + kPackagePath);

  // A failing check keeps what the last one found.
  manifest_version = "v0.5.170";
  // The leading "v" makes the version invalid. The failure travels inside the reply as "error",
  // not as a failed result, so the caller still gets an object to show.
  json failed = update_check(updater);
  EXPECT_EQ(failed["available"], false);
  EXPECT_NE(failed.value("error", "").find("version « v0.5.170 » invalide"), std::string::npos) << failed;
  EXPECT_EQ(updater.pending->update->version, "0.5.169");

  // Nothing newer: the folder's files go, its folders stay.
  dir.write("cache/update/trovalex-0.5.169.pkg", "x");
  // One file at the top of the folder and one a level down, to tell the two apart in the cleaning
  // that follows.
  dir.write("cache/update/sub/x", "y");
  manifest_version = "0.5.168";
  json none = update_check(updater);
  EXPECT_EQ(
      none,
      json({{"current", "0.5.168"}, {"configured", true}, {"available", false}, {"package", "appimage"}}));
  EXPECT_FALSE(fs::exists(stored()));
  EXPECT_TRUE(fs::exists(dir / "cache/update/sub/x"));

  // The same offer is found for a deb install, but it is not one the updater applies by itself.
  updater.installer_kind = "deb";
  manifest_version = "0.5.169";
  EXPECT_EQ(update_check(updater)["auto"], false);
}

TEST_F(UpdateCommandsTest, PrefetchStoresOnceAndReportsEachBlock) {
  // No check has run, so there is no offer: the prefetch answers "not ready" as a success and
  // sends no request.
  EXPECT_EQ(update_prefetch(updater, host).value(), json({{"ready", false}}));
  EXPECT_TRUE(fake.requests().empty());

  (void)update_check(updater);
  dir.write("cache/update/trovalex-0.5.100.pkg", "older");
  // Without an announced length the total is unknown, and the events below carry null for it
  // rather than zero.
  no_length = true;
  EXPECT_EQ(update_prefetch(updater, host).value(), json({{"ready", true}, {"version", "0.5.169"}}));
  EXPECT_FALSE(fs::exists(dir / "cache/update/trovalex-0.5.100.pkg"));
  EXPECT_EQ(testing::read_file(stored()), package);
  auto events = progress();
  ASSERT_FALSE(events.empty());
  EXPECT_GT(events.front()["downloaded"].get<std::uint64_t>(), 0u);  // the first block is already counted
  for (const auto& e : events) {
    EXPECT_TRUE(e["total"].is_null()) << e;
    EXPECT_EQ(e["background"], true);
  }
  // The counts are cumulative, so the last one equals the package size.
  EXPECT_EQ(events.back()["downloaded"].get<std::size_t>(), package.size());

  // Stored: a second prefetch downloads nothing.
  EXPECT_EQ(update_prefetch(updater, host).value()["ready"], true);
  EXPECT_EQ(package_requests(), 1u);

  // Deleted by hand: downloaded again, now with a length.
  fs::remove(stored());
  no_length = false;
  EXPECT_EQ(update_prefetch(updater, host).value()["ready"], true);
  EXPECT_EQ(package_requests(), 2u);
  EXPECT_EQ(progress().back(),
            json({{"downloaded", package.size()}, {"total", package.size()}, {"background", true}}));
}

// A link at the package's name, symbolic or hard, is replaced by the package: the file it pointed at keeps
// its bytes.
TEST_F(UpdateCommandsTest, PrefetchNeverWritesThroughALinkAtThePackageName) {
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    fs::remove_all(dir / "cache/update");
    // Forgets what the first pass stored, so that the second pass starts from the same state and
    // has to download again.
    updater.pending->prefetched.reset();
    const fs::path victim = dir.write("victim.txt", "precious");
    // The folder must exist before a link can be placed in it; the updater has not created it at
    // this point.
    fs::create_directories(stored().parent_path());
    if (hard) {
      fs::create_hard_link(victim, stored());
    } else {
      fs::create_symlink(victim, stored());
    }
    (void)update_check(updater);
    const auto prefetched = update_prefetch(updater, host);
    ASSERT_TRUE(prefetched) << prefetched.message();
    EXPECT_EQ(testing::read_file(victim), "precious");
    // symlink_status looks at the name itself. fs::status would follow a symbolic link and call it
    // regular too, hiding a link left in place.
    EXPECT_EQ(fs::symlink_status(stored()).type(), fs::file_type::regular);
    // A hard link to the victim would count 2 here; 1 means that the name now has a file of its
    // own.
    EXPECT_EQ(fs::hard_link_count(stored()), 1u);
    EXPECT_EQ(testing::read_file(stored()), package);
    // The exact listing also shows that no temporary file stays behind after the replacement.
    EXPECT_EQ(testing::names_in(stored().parent_path()), std::vector<std::string>{"trovalex-0.5.169.pkg"});
  }
}

TEST_F(UpdateCommandsTest, PrefetchFailuresStoreNothing) {
  (void)update_check(updater);
  // Signs the longer bytes, then puts the true package back below: the signature is well formed
  // and from the right key, but does not match what is served.
  sign_package(package + "tampered", "0.5.169");
  {
    std::lock_guard lock(mutex);
    served = package;  // the signature is for other bytes
  }
  (void)update_check(updater);
  auto bad = update_prefetch(updater, host);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.message(),
            "téléchargement en avance impossible : signature du paquet invalide : le fichier a été modifié");
  EXPECT_FALSE(fs::exists(stored()));
  // The record must stay empty as well, or a later install would look for a package that was
  // refused.
  EXPECT_FALSE(updater.pending->prefetched);

  sign_package(package, "0.5.169");
  (void)update_check(updater);
  cut_after = package.size() / 2;
  auto cut = update_prefetch(updater, host);
  ASSERT_FALSE(cut);
  // Compared by its beginning, as the words that follow come from the transfer library.
  EXPECT_EQ(cut.message().rfind("téléchargement en avance impossible : transfert interrompu", 0), 0u)
      << cut.message();
  EXPECT_FALSE(fs::exists(stored()));

  // The refusal names the package's path once, then the file system's error alone.
  cut_after.reset();
  fs::create_directories(stored());  // a folder where the package goes
  auto taken = update_prefetch(updater, host);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.message(), "paquet non rangé (" + stored().string() + ") : " + std::strerror(EISDIR));
  EXPECT_FALSE(updater.pending->prefetched);
  fs::remove_all(dir / "cache/update");
  // A plain file now stands where a path component should be a folder, so the error is ENOTDIR
  // instead of the EISDIR above.
  dir.write("cache/update", "a file where the folder goes");
  auto blocked = update_prefetch(updater, host);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.message(), "paquet non rangé (" + stored().string() + ") : " + std::strerror(ENOTDIR));
  EXPECT_FALSE(updater.pending->prefetched);

  // With no folder known there is no full path to give, so the message falls back on the bare file
  // name.
  updater.update_folder = []() -> Result<fs::path> { return make_error("dossier personnel introuvable"); };
  EXPECT_EQ(update_prefetch(updater, host).message(),
            "paquet non rangé (trovalex-0.5.169.pkg) : dossier personnel introuvable");
}

TEST_F(UpdateCommandsTest, InstallFromAGoodPrefetchSwapsTheTreeAndRestarts) {
  (void)update_check(updater);
  ASSERT_TRUE(update_prefetch(updater, host));
  // Taken before the install, so that the checks below measure what the install alone added.
  const std::size_t downloads = package_requests();
  const std::size_t events_before = progress().size();

  ASSERT_TRUE(update_install(updater, host));
  EXPECT_EQ(package_requests(), downloads);  // the stored package served
  auto events = progress();
  // Exactly one more event: a download would have added its own progress before the "installing"
  // stage.
  ASSERT_EQ(events.size(), events_before + 1);
  EXPECT_EQ(events.back(), json({{"stage", "installing"}}));
  EXPECT_EQ(testing::read_file(dir / "apps/trovalex/trovalex-desktop"), "#!/bin/sh\necho B\n");
  EXPECT_EQ(testing::read_file(dir / "apps/trovalex/runtime/pipeline/pipeline.mjs"), "B pipeline");
  std::vector<std::string> siblings;
  for (const auto& e : fs::directory_iterator(dir / "apps"))
    siblings.push_back(e.path().filename().string());
  // The install tree is alone in its parent, so neither a staging copy nor the replaced tree is
  // left next to it.
  EXPECT_EQ(siblings, std::vector<std::string>{"trovalex"});
  // is_empty throws when the path is missing, so this also requires that the folder itself was
  // kept.
  EXPECT_TRUE(fs::is_empty(dir / "cache/update"));
  EXPECT_EQ(restarts, 1);
  EXPECT_FALSE(updater.pending->update);
  EXPECT_FALSE(updater.pending->prefetched);
}

TEST_F(UpdateCommandsTest, ATruncatedPrefetchIsDownloadedAfresh) {
  (void)update_check(updater);
  ASSERT_TRUE(update_prefetch(updater, host));
  // The record still names this file and the file still exists, so the install has to look at its
  // content to find it unusable.
  fs::resize_file(stored(), package.size() / 2);
  const std::size_t events_before = progress().size();

  ASSERT_TRUE(update_install(updater, host));
  // One request from the prefetch and one from the install.
  EXPECT_EQ(package_requests(), 2u);
  auto events = progress();
  std::vector<json> fresh(events.begin() + static_cast<std::ptrdiff_t>(events_before), events.end());
  ASSERT_GE(fresh.size(), 2u);
  // Stops before the last event, which is the "installing" stage and carries no byte counts. A
  // download the user waits for has no "background" key at all, unlike a prefetch, where it is
  // true.
  for (std::size_t i = 0; i + 1 < fresh.size(); ++i) {
    EXPECT_FALSE(fresh[i].contains("background"));
    EXPECT_EQ(fresh[i]["total"], package.size());
  }
  EXPECT_EQ(fresh.back(), json({{"stage", "installing"}}));
  EXPECT_EQ(restarts, 1);
}

TEST_F(UpdateCommandsTest, APackageStoredForAnotherVersionIsPassedOverAndKept) {
  (void)update_check(updater);
  const fs::path older = dir.write("cache/update/trovalex-0.5.100.pkg", "older");
  // Sets up by hand a record whose version, 0.5.100, differs from the offered 0.5.169, while the
  // file it names does exist.
  updater.pending->prefetched = PrefetchedPackage{"0.5.100", older};
  updater.installer_kind = "unknown";  // the install fails after the download, so the folder is not emptied
  ASSERT_FALSE(update_install(updater, host));
  EXPECT_EQ(package_requests(), 1u);
  EXPECT_EQ(testing::read_file(older), "older");
  // Both records are used up even though the install failed, so another attempt needs a new check.
  EXPECT_FALSE(updater.pending->prefetched);
  EXPECT_FALSE(updater.pending->update);
}

// Four failures in a row, each at a later point: no offer, a cut download, a bad signature, then a
// kind that cannot be installed. The offer does not outlive a failed install, which is why a check
// precedes each of the last three.
TEST_F(UpdateCommandsTest, InstallFailuresAreReportedAndLeaveTheTree) {
  auto none = update_install(updater, host);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.message(), "aucune mise à jour à installer : relancez la recherche");
  // Even a refusal made before any download writes a report.
  ASSERT_EQ(reports().size(), 1u);
  const std::string report = testing::read_file(reports()[0]);
  EXPECT_NE(report.find("update_failed"), std::string::npos) << report;
  EXPECT_NE(report.find("update.appimage"), std::string::npos) << report;

  // A package cut midway: the install stage never comes, the tree stays.
  (void)update_check(updater);
  cut_after = package.size() - 10;
  auto cut = update_install(updater, host);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.message().rfind("mise à jour impossible (appimage) : transfert interrompu", 0), 0u)
      << cut.message();
  EXPECT_EQ(testing::read_file(dir / "apps/trovalex/trovalex-desktop"), "A");

  // A tampered package: the install stage was announced before the rejection.
  cut_after.reset();
  {
    std::lock_guard lock(mutex);
    // Only the bytes change: the signature in the manifest remains that of the package without the
    // final "x".
    served = package + "x";
  }
  (void)update_check(updater);
  auto tampered = update_install(updater, host);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.message(),
            "mise à jour impossible (appimage) : signature du paquet invalide : le fichier a été modifié");
  EXPECT_EQ(progress().back(), json({{"stage", "installing"}}));
  EXPECT_EQ(testing::read_file(dir / "apps/trovalex/trovalex-desktop"), "A");

  // A build tree is never replaced.
  {
    std::lock_guard lock(mutex);
    served = package;
  }
  updater.installer_kind = "unknown";
  (void)update_check(updater);
  auto build_tree = update_install(updater, host);
  ASSERT_FALSE(build_tree);
  EXPECT_EQ(build_tree.message().rfind(
                "mise à jour impossible (unknown) : cette copie n'est pas une installation", 0),
            0u)
      << build_tree.message();
  EXPECT_EQ(testing::read_file(dir / "apps/trovalex/trovalex-desktop"), "A");
  std::string texts;
  for (const auto& r : reports())
    texts += r.filename().string() + ": " + testing::read_file(r) + "\n";
  // One report for each of the four failed installs; the texts are printed to show which is
  // missing or extra.
  EXPECT_EQ(reports().size(), 4u) << texts;
  EXPECT_EQ(restarts, 0);
}

TEST_F(UpdateCommandsTest, ADrippingHostIsLeftAtTheDeadline) {
  // Five bytes a second: above the speed floor, set to a byte a second so that it never ends a transfer
  // here, yet about a minute for the manifest and the package.
  updater.manifest_limits.floor = SpeedFloor{1, std::chrono::seconds(60)};
  updater.package_limits.floor = SpeedFloor{1, std::chrono::seconds(60)};
  updater.manifest_limits.deadline_floor = std::chrono::seconds(1);
  updater.package_limits.deadline_floor = std::chrono::seconds(1);
  // Without an announced length the deadline is sized from the cap: here a second as well.
  updater.package_limits.deadline_bytes_per_second = updater.package_limits.max_bytes;
  // One byte per 200 ms gives the five bytes a second described above.
  constexpr auto kDrip = std::chrono::milliseconds(200);
  // The deadline is then the one bound that can end a transfer with a time-out; without it each would end
  // in full, tens of seconds later.
  const std::string timed_out = "transfert interrompu : Timeout was reached";
  // Guards the premise: both answers must be longer than 150 bytes, as 150 × 200 ms is 30 s. With
  // shorter ones a transfer could end in full close to the one-second deadline and prove nothing.
  ASSERT_GT(kDrip * static_cast<long>(std::min(manifest_text().size(), package.size())),
            std::chrono::seconds(30));

  manifest_drip = kDrip;
  const json checked = update_check(updater);
  EXPECT_EQ(checked.value("error", ""), "manifeste de mise à jour inaccessible : " + timed_out) << checked;
  EXPECT_FALSE(updater.pending->update);

  manifest_drip = {};
  ASSERT_TRUE(update_check(updater)["available"]);
  package_drip = kDrip;
  // With a length the deadline comes from the package size, which is small enough for the
  // one-second floor to apply; without one it comes from the cap divided by itself, also one
  // second.
  for (const bool announced : {true, false}) {
    no_length = !announced;
    const auto prefetched = update_prefetch(updater, host);
    ASSERT_FALSE(prefetched) << announced;
    EXPECT_EQ(prefetched.message(), "téléchargement en avance impossible : " + timed_out) << announced;
    EXPECT_FALSE(fs::exists(stored()));
  }

  // `no_length` is still true from the last pass of the loop, so this download is bounded by the
  // deadline sized from the cap.
  const auto installed = update_install(updater, host);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.message(), "mise à jour impossible (appimage) : " + timed_out);
  EXPECT_EQ(testing::read_file(dir / "apps/trovalex/trovalex-desktop"), "A");
  EXPECT_EQ(restarts, 0);
}

// A host that trickles (20 bytes a second here, far below the package's speed floor, judged over 1 s in this
// test, yet well within the deadline) is left at the floor: the prefetch fails soon, and an install asked for
// meanwhile waits for it no longer than that before its own download meets the same floor.
TEST_F(UpdateCommandsTest, ATricklingHostIsLeftAtTheSpeedFloor) {
  ASSERT_TRUE(update_check(updater)["available"]);
  // Has to stay in scope to the end of the test, so that the prefetch and the install are both
  // judged over the short window.
  const testing::SpeedFloorWindow window(std::chrono::seconds(1));
  package_drip = std::chrono::milliseconds(50);
  // At 50 ms a byte this asks for a package of more than 200 bytes, so that a complete transfer
  // lasts far longer than the one-second window.
  ASSERT_GT(package_drip * static_cast<long>(package.size()), std::chrono::seconds(10));
  // The floor and the deadline end a transfer with the same time-out text. A full trickle fits in
  // a quarter of the deadline, so the time-out seen below can come from the floor alone.
  ASSERT_LT(package_drip * static_cast<long>(package.size()),
            fetch_deadline(updater.package_limits, package.size()) / 4);
  const std::string too_slow = "transfert interrompu : Timeout was reached";
  auto prefetch = std::async(std::launch::async, [&] { return update_prefetch(updater, host); });
  // The install starts once the prefetch's request has arrived; started earlier, it could be the
  // first to download and the wait would not be tested.
  ASSERT_TRUE(host.pump_until([&] { return package_requests() == 1; }, std::chrono::seconds(30)));
  const auto installed = update_install(updater, host);
  const auto prefetched = prefetch.get();
  ASSERT_FALSE(prefetched);
  EXPECT_EQ(prefetched.message(), "téléchargement en avance impossible : " + too_slow);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.message(), "mise à jour impossible (appimage) : " + too_slow);
  // One request each: the failed prefetch stored nothing, so the install had to ask for the
  // package itself.
  EXPECT_EQ(package_requests(), 2u);
  EXPECT_FALSE(fs::exists(stored()));
  EXPECT_EQ(testing::read_file(dir / "apps/trovalex/trovalex-desktop"), "A");
  EXPECT_EQ(restarts, 0);

  // A manifest far larger than any is cut at its cap, with the limits the check has.
  package_drip = {};
  // 4 MiB, against the cap of 1048576 bytes named in the expected message.
  manifest_flood = 4 << 20;
  const json checked = update_check(updater);
  EXPECT_EQ(checked.value("error", ""),
            "manifeste de mise à jour inaccessible : réponse trop grande (plus de 1048576 octets)")
      << checked;
}

// The deadline is the length, or the cap when no length is announced, divided by the bytes per
// second, and never less than the floor.
TEST(UpdateFetch, TheDeadlineFollowsTheAnnouncedLengthAboveItsFloor) {
  FetchLimits limits;
  limits.max_bytes = 1 << 30;
  limits.deadline_floor = std::chrono::seconds(120);
  limits.deadline_bytes_per_second = 32 * 1024;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::optional<std::uint64_t> announced;
    milliseconds deadline;
  };
  // At 32768 bytes a second: no length uses the 1 GiB cap, giving 32768 s; 64 MiB gives 2048 s; 48
  // KiB would give 1.5 s and is raised to 120 s; an announced 0 is a real length, not an absent
  // one, and gets the floor as well. The last case is 200 s plus half a second, which shows that
  // the division keeps milliseconds.
  for (const Case& c :
       {Case{std::nullopt, seconds(32768)}, Case{64u << 20, seconds(2048)}, Case{48 * 1024, seconds(120)},
        Case{0, seconds(120)}, Case{(32 * 1024) * 200 + 16 * 1024, milliseconds(200'500)}})
    EXPECT_EQ(fetch_deadline(limits, c.announced).count(), c.deadline.count()) << c.announced.value_or(0);
  EXPECT_EQ(manifest_fetch_limits().deadline_floor, seconds(30));
  // Without a length the manifest's deadline is sized from its cap, and comes out two seconds
  // above its floor.
  EXPECT_EQ(fetch_deadline(manifest_fetch_limits(), std::nullopt), seconds(32));
}

TEST_F(UpdateCommandsTest, TwoInstallsAtOnceAndAnInstallDuringAPrefetch) {
  (void)update_check(updater);
  std::promise<void> serve;
  // Set before any package request is sent, as the handler reads it on arrival.
  package_gate = serve.get_future().share();
  // The prefetch's download is held at the gate while the installs are asked for.
  auto prefetch = std::async(std::launch::async, [&] { return update_prefetch(updater, host); });
  ASSERT_TRUE(host.pump_until([&] { return package_requests() == 1; }, std::chrono::seconds(30)));
  auto first = std::async(std::launch::async, [&] { return update_install(updater, host); });
  auto second = std::async(std::launch::async, [&] { return update_install(updater, host); });
  // One install takes the offer and waits for the running prefetch; the other finds none and ends at once.
  const auto ended = [](const auto& f) {
    // A wait of zero seconds polls the future without blocking, so the host can go on being
    // pumped.
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  // The outcome is kept and asserted after the gate opens. Returning from the test here would
  // destroy the std::async futures, and their destructors wait for tasks that are still held at
  // the gate.
  const bool one_ended = host.pump_until([&] { return ended(first) || ended(second); });
  serve.set_value();
  ASSERT_TRUE(one_ended);
  ASSERT_TRUE(prefetch.get());
  auto a = first.get();
  auto b = second.get();
  // Which thread wins is not fixed, so the test asks that exactly one succeeds, then reads the
  // message of the other.
  EXPECT_NE(a.ok(), b.ok());
  EXPECT_EQ((a.ok() ? b : a).message(), "aucune mise à jour à installer : relancez la recherche");
  EXPECT_EQ(package_requests(), 1u);  // the install used what the prefetch stored
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(testing::read_file(dir / "apps/trovalex/trovalex-desktop"), "#!/bin/sh\necho B\n");
}

TEST_F(UpdateCommandsTest, DownloadPageOpensOnlyTheOfficialHostAsItIs) {
  ASSERT_TRUE(update_download(updater, host));
  {
    // The address has a lock of its own in the pending record, held for this write and released
    // before the next command runs.
    std::lock_guard lock(updater.pending->package_address_lock);
    updater.pending->package_address = official_downloads_prefix() + "desktop/trovalex-0.5.169.zip";
  }
  ASSERT_TRUE(update_download(updater, host));
  (void)update_check(updater);  // an address on another host
  ASSERT_TRUE(update_download(updater, host));
  // In order: no address known, so the service's download page; an address under the official
  // prefix, opened unchanged; an address the check took from the fake host, so the download page
  // again.
  EXPECT_EQ(host.opened_uris(),
            (std::vector<std::string>{fake.base_url() + "/download",
                                      official_downloads_prefix() + "desktop/trovalex-0.5.169.zip",
                                      fake.base_url() + "/download"}));
  // A failure of the desktop's opener comes back as a failed result, with a prefix naming where it
  // arose.
  host.open_fails = true;
  auto failed = update_download(updater, host);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.message().rfind("opener: ", 0), 0u) << failed.message();
}

}  // namespace
}  // namespace trovalex
