/*
 * Checks the commands that open folders and media for the user, and the search for the downloads
 * folder behind one of them. The fixture tests go through the command dispatcher, with a data
 * folder inside a temporary one and a fake host that keeps the URIs it was asked to open; the
 * assertions read that list. The downloads tests mostly call the lookup functions directly, with a
 * configuration folder and an environment of their own. For open_path, a path must resolve inside
 * the data folder and lead to a folder or a media file.
 */
#include "clips/folder_commands.hpp"

#include <map>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/app_state.hpp"
#include "support/service_fixtures.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::FakeHost;
using testing::PageCalls;
using testing::TempDir;
namespace fs = std::filesystem;

class FolderCommands : public PageCalls<> {
 protected:
  void SetUp() override {
    // One level below dir, so that tests can also put files beside the data folder, where
    // open_path must refuse them.
    data = dir / "com.trovalex.desktop";
    fs::create_directories(data);
    serve(folder_command_specs());
    dispatcher->manage_state(std::make_shared<AppState>(RuntimePaths{"node", "p.mjs", data}));
  }

  TempDir dir;
  fs::path data;
};

TEST_F(FolderCommands, ProjectsPathIsTheSameWhetherOrNotTheFolderExists) {
  const Answer before = call("projects_path");
  fs::create_directories(data / "projects");
  const Answer after = call("projects_path");
  ASSERT_TRUE(before.ok);
  EXPECT_EQ(before.value, (data / "projects").string());
  EXPECT_EQ(after.value, before.value);
}

TEST_F(FolderCommands, OpenPathOpensFoldersAndMediaOfTheDataFolderByTheirCanonicalPath) {
  const auto clip = dir.write("com.trovalex.desktop/projects/p1/clip-01.mp4", "v");
  // Covers an upper-case extension and characters that a URI must escape: É becomes %C3%89, the
  // space %20 and # %23.
  dir.write("com.trovalex.desktop/projects/p1/Été #1.MP4", "v");
  dir.write("com.trovalex.desktop/projects/p1/thumb.jpg", "j");
  fs::create_symlink(clip, data / "dernier.mp4");
  // Each pair is the path asked for and the URI expected. Dot segments, a link and a trailing
  // slash all disappear, since the URI is made from the resolved path: dernier.mp4 opens as
  // clip-01.mp4.
  const std::pair<std::string, std::string> cases[] = {
      {data.string(), "file://" + data.string()},
      {(data / "projects/p1/clip-01.mp4").string(), "file://" + clip.string()},
      {(data / "projects/p1/../p1/./clip-01.mp4").string(), "file://" + clip.string()},
      {(data / "dernier.mp4").string(), "file://" + clip.string()},
      {(data / "projects/p1/Été #1.MP4").string(),
       "file://" + (data / "projects/p1").string() + "/%C3%89t%C3%A9%20%231.MP4"},
      {(data / "projects/p1/thumb.jpg").string(), "file://" + (data / "projects/p1/thumb.jpg").string()},
      {(data / "projects").string() + "/", "file://" + (data / "projects").string()},
  };
  for (const auto& [path, uri] : cases) {
    const Answer answer = call("open_path", {{"path", path}});
    ASSERT_TRUE(answer.ok) << path << ": " << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_EQ(host.opened_uris().back(), uri) << path;
  }
}

TEST_F(FolderCommands, OpenPathRefusesBeforeOpening) {
  dir.write("beside.mp4", "v");
  // The folder's name starts with the data folder's own, so comparing paths as plain text prefixes
  // would wrongly accept this file.
  dir.write("com.trovalex.desktop-old/x.mp4", "v");
  dir.write("com.trovalex.desktop/projects/p1/run.sh", "#!/bin/sh\n");
  dir.write("com.trovalex.desktop/app.desktop", "[Desktop Entry]\n");
  dir.write("com.trovalex.desktop/library.json", "[]");
  // The link is inside the data folder but its target is not, and the target decides.
  fs::create_symlink(dir / "beside.mp4", data / "lien.mp4");
  // Also the answer for a missing file and for an empty path, neither of which resolves to
  // something in the data folder.
  const std::string outside = "chemin hors des dossiers de Trovalex";
  const std::string not_media =
      "seuls les dossiers et les fichiers vidéo, audio ou image peuvent être ouverts";
  const std::pair<std::string, std::string> cases[] = {
      {(data / "../beside.mp4").string(), outside},
      {(dir / "com.trovalex.desktop-old/x.mp4").string(), outside},
      {(data / "projects/absent.mp4").string(), outside},
      {(data / "lien.mp4").string(), outside},
      {dir.path().string(), outside},
      {"", outside},
      {(data / "projects/p1/run.sh").string(), not_media},
      {(data / "app.desktop").string(), not_media},
      {(data / "library.json").string(), not_media},
  };
  for (const auto& [path, error] : cases) {
    const Answer answer = call("open_path", {{"path", path}});
    EXPECT_FALSE(answer.ok) << path;
    EXPECT_EQ(answer.value, error) << path;
  }
  EXPECT_TRUE(host.opened_uris().empty());
}

TEST_F(FolderCommands, OpenPathPassesTheOpenersFailureOn) {
  host.open_fails = true;
  const Answer answer = call("open_path", {{"path", data.string()}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "no handler for file://" + data.string());
}

TEST(DownloadsFolder, ReadsTheUserDirsFile) {
  TempDir config;
  const fs::path home = "/home/léa";
  // Each pair is the file's text and the folder expected, or nullopt when no line gives a usable
  // one. $HOME is replaced by the home argument, spaces around the name and the equals sign are
  // allowed, an escaped quote is unescaped, and the last of two entries wins. A relative path is
  // refused, and the name must match whole, so XDG_DOWNLOAD_DIRS and a commented line do not
  // count.
  const std::pair<std::string, std::optional<fs::path>> cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", home / "Téléchargements"},
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n  XDG_DOWNLOAD_DIR = "
       "\"/data/dl/\"\n",
       fs::path("/data/dl")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"files\\\"\"\n", home / "My \"files\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home},
      {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", fs::path("/second")},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIRS=\"/x\"\n# XDG_DOWNLOAD_DIR=\"/y\"\n", std::nullopt},
      {"XDG_MUSIC_DIR=\"$HOME/Musique\"\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    config.write("user-dirs.dirs", text);
    EXPECT_EQ(xdg_download_dir(config.path(), home), expected) << text;
  }
  config.write("user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n");
  // With no home folder known, $HOME cannot be replaced, and the entry gives nothing rather than a
  // partial path.
  EXPECT_EQ(xdg_download_dir(config.path(), std::nullopt), std::nullopt);
  EXPECT_EQ(xdg_download_dir(config / "absent", home), std::nullopt);
}

TEST(DownloadsFolder, FallsBackToTheHomeFolder) {
  TempDir home;
  std::map<std::string, std::string> vars = {{"HOME", home.path().string()}};
  // Looks in vars by reference, so a variable changed further down counts from the next call on.
  const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(downloads_or_home(env), home.path());
  home.write(".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  EXPECT_EQ(downloads_or_home(env), home / "Téléchargements");
  // Once set, this replaces ~/.config. The folder holds no user-dirs.dirs, so the answer is the
  // home folder again, although ~/.config still has the file.
  vars["XDG_CONFIG_HOME"] = (home / "elsewhere").string();
  EXPECT_EQ(downloads_or_home(env), home.path());

  FakeHost host;
  // This folder was never created: open_downloads passes the path on without requiring that it
  // exist.
  ASSERT_TRUE(open_downloads(host, home / "Téléchargements"));
  EXPECT_EQ(host.opened_uris().back(), "file://" + home.path().string() + "/T%C3%A9l%C3%A9chargements");
  EXPECT_EQ(open_downloads(host, std::nullopt).message(), "no_folder");
  host.open_fails = true;
  EXPECT_EQ(open_downloads(host, home.path()).message(), "no handler for file://" + home.path().string());
  // The host counts the failed opening as well as the successful one; the call without a folder
  // never reached it.
  EXPECT_EQ(host.opened_uris().size(), 2u);
}

TEST_F(FolderCommands, DownloadsOpenOpensTheUsersDownloadsFolder) {
  // The command reads the process environment: point it at a home of this test for the call.
  const std::map<std::string, std::optional<std::string>> saved = {
      {"HOME", system_env("HOME")}, {"XDG_CONFIG_HOME", system_env("XDG_CONFIG_HOME")}};
  dir.write("home/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  const Answer answer = call("downloads_open");
  // Comes before the assertion, because a failing ASSERT_TRUE leaves the test at once and later
  // tests would run with the changed environment. A variable that was unset is unset again, not
  // made empty.
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(host.opened_uris().back(), "file://" + (dir / "home/Downloads").string());
}

}  // namespace
}  // namespace trovalex
