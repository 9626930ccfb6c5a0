#include "core/regular_file.hpp"

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/window_state.hpp"
#include "clips/downloader_refresh.hpp"
#include "clips/folder_commands.hpp"
#include "clips/library.hpp"
#include "core/atomic_file.hpp"
#include "report/report_sender.hpp"
#include "session/device_identity.hpp"
#include "session/session_store.hpp"
#include "support/temp_dir.hpp"
#include "workspace/cloud_state.hpp"

namespace trovalex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// What can stand where the program expects one of its files. A named pipe used to hold the reader in
// open() until some process wrote to it.
// An oversized file holds a good content followed by 64 GiB of holes: past any memory, so that a reader
// that tried to take it whole could not even begin.
enum class Shape { regular, folder, fifo, link_to_fifo, link_to_regular, dangling_link, oversized };
constexpr off_t kOversized = off_t{64} * 1024 * 1024 * 1024;

const char* name_of(Shape shape) {
  switch (shape) {
    case Shape::regular:
      return "regular file";
    case Shape::folder:
      return "folder";
    case Shape::fifo:
      return "named pipe";
    case Shape::link_to_fifo:
      return "link to a named pipe";
    case Shape::link_to_regular:
      return "link to a regular file";
    case Shape::dangling_link:
      return "link to nothing";
    case Shape::oversized:
      return "file of 64 GiB";
  }
  return "";
}

// Puts `shape` at `path`; a regular file (or the one a link points to) holds `content`. Link targets are
// siblings with a name of their own.
void place(const fs::path& path, Shape shape, const std::string& content) {
  fs::create_directories(path.parent_path());
  const fs::path target = path.parent_path() / (".target-" + path.filename().string());
  switch (shape) {
    case Shape::regular:
      ASSERT_TRUE(write_file_atomic(path, content));
      break;
    case Shape::folder:
      fs::create_directory(path);
      break;
    case Shape::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Shape::link_to_fifo:
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
      fs::create_symlink(target, path);
      break;
    case Shape::link_to_regular:
      ASSERT_TRUE(write_file_atomic(target, content));
      fs::create_symlink(target, path);
      break;
    case Shape::dangling_link:
      fs::create_symlink(target, path);
      break;
    case Shape::oversized:
      ASSERT_TRUE(write_file_atomic(path, content));
      ASSERT_EQ(::truncate(path.c_str(), kOversized), 0);
      break;
  }
}

TEST(RegularFile, ReadsRegularFilesAndLinksToThemAndNamesEveryOtherCase) {
  struct Case {
    Shape shape;
    std::optional<FileFault> fault;  // none: the content is read
  } cases[] = {
      {Shape::regular, std::nullopt},
      {Shape::link_to_regular, std::nullopt},
      {Shape::folder, FileFault::not_regular},
      {Shape::fifo, FileFault::not_regular},
      {Shape::link_to_fifo, FileFault::not_regular},
      {Shape::dangling_link, FileFault::missing},
  };
  // Larger than one read, so that the whole file is seen to arrive.
  std::string content(200 * 1024, 'x');
  content[0] = '\0';
  content.back() = 'y';
  for (const auto& c : cases) {
    SCOPED_TRACE(name_of(c.shape));
    TempDir dir;
    const fs::path path = dir / "file.json";
    place(path, c.shape, content);
    auto read = read_regular_file(path);
    if (!c.fault) {
      ASSERT_TRUE(read) << read.message();
      EXPECT_EQ(*read, content);
      auto opened = open_regular_file(path);
      ASSERT_TRUE(opened);
      // Handed on as an ordinary descriptor: reads wait for data rather than fail with EAGAIN.
      EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
      EXPECT_EQ(static_cast<std::size_t>(opened->info.st_size), content.size());
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.fault(), *c.fault);
      EXPECT_EQ(read.message().rfind(path.string() + " : ", 0), 0u) << read.message();
      EXPECT_FALSE(read_file(path));
    }
  }
  TempDir dir;
  EXPECT_EQ(read_regular_file(dir / "absent").fault(), FileFault::missing);
  EXPECT_EQ(read_regular_file(dir.write("plain") / "below").fault(), FileFault::missing);
  if (::geteuid() != 0) {
    const fs::path locked = dir.write("locked", "secret");
    ::chmod(locked.c_str(), 0);
    auto read = read_regular_file(locked);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.fault(), FileFault::unreadable);
    EXPECT_EQ(read.failure().system_error, EACCES);
  }
}

// A file is read to its ceiling and no further: one past it is unreadable (nothing of it is kept), whether
// its size says so at once or it keeps growing while it is read (the kernel's page map of this process gives
// eight bytes for each page of its address space: hundreds of gigabytes).
TEST(RegularFile, ReadsStopAtTheirCeiling) {
  TempDir dir;
  constexpr std::uint64_t kCeiling = 256 * 1024;
  const std::string at_ceiling(kCeiling, 'c');
  const fs::path endless = dir / "endless";
  fs::create_symlink("/proc/self/pagemap", endless);
  struct Case {
    const char* name;
    fs::path path;
    bool read;
  };
  for (const Case& c : {
           Case{"at the ceiling", dir.write("at", at_ceiling), true},
           Case{"one byte past it", dir.write("past", at_ceiling + "c"), false},
           Case{"growing while it is read", endless, false},
       }) {
    SCOPED_TRACE(c.name);
    auto read = read_regular_file(c.path, kCeiling);
    if (c.read) {
      ASSERT_TRUE(read) << read.message();
      EXPECT_EQ(*read, at_ceiling);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.fault(), FileFault::unreadable);
    EXPECT_EQ(read.failure().system_error, EFBIG);
    EXPECT_FALSE(read_file(c.path, kCeiling));
  }
}

// Opening a file to write never waits on what stands at its name: a named pipe (read by someone or not), a
// device or, where the writer refuses links, a link. A regular file opens.
TEST(RegularFile, OpeningToWriteNeverWaitsOnWhatIsNotARegularFile) {
  TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path read_fifo = dir / "read-fifo";
  ASSERT_EQ(::mkfifo(read_fifo.c_str(), 0600), 0);
  const UniqueFd reader(::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  const fs::path link = dir / "link";
  fs::create_symlink(dir.write("target", "old"), link);
  struct Case {
    const char* name;
    fs::path path;
    int flags;
    std::optional<FileFault> fault;  // none: opened
  };
  for (const Case& c : {
           Case{"named pipe without a reader", fifo, O_TRUNC, FileFault::not_regular},
           Case{"named pipe with a reader", read_fifo, O_APPEND, FileFault::not_regular},
           Case{"device", "/dev/null", O_APPEND, FileFault::not_regular},
           Case{"link, where links are refused", link, O_TRUNC | O_NOFOLLOW, FileFault::unreadable},
           Case{"new file", dir / "new", O_TRUNC, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    auto opened = open_regular_for_writing(c.path, O_CREAT | c.flags);
    if (!c.fault) {
      ASSERT_TRUE(opened) << opened.message();
      EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.fault(), *c.fault);
  }
  // An append neither waits on a pipe nor writes into it.
  EXPECT_FALSE(append_to_file(fifo, "text"));
  EXPECT_FALSE(append_to_file(read_fifo, "text"));
  EXPECT_FALSE(append_to_file("/dev/null", "text"));
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  EXPECT_EQ(fs::status(read_fifo).type(), fs::file_type::fifo);
  char byte = 0;
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "something was written into the pipe";
}

// No write goes through another name of a file: a link at the name (to a file, or to nothing) or a file
// that has another name (a hard link). A whole write replaces the link with the new file; an append starts
// a fresh file there. The file the link named keeps its bytes.
TEST(RegularFile, WritesNeverGoThroughALinkAtTheirName) {
  enum class Link { none, symbolic, dangling, hard };
  struct Case {
    const char* name;
    Link link;
  };
  for (const Case& c : {Case{"own file", Link::none}, Case{"symbolic link", Link::symbolic},
                        Case{"link to nothing", Link::dangling}, Case{"hard link", Link::hard}}) {
    for (const bool append : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (append ? ", append" : ", whole write"));
      TempDir dir;
      const fs::path victim = dir.write("victim", "precious\n");
      const fs::path path = dir / "logs" / "file.log";
      fs::create_directories(path.parent_path());
      switch (c.link) {
        case Link::none:
          testing::write_file(path, "earlier\n");
          break;
        case Link::symbolic:
          fs::create_symlink(victim, path);
          break;
        case Link::dangling:
          fs::create_symlink(dir / "nothing", path);
          break;
        case Link::hard:
          fs::create_hard_link(victim, path);
          break;
      }
      const auto written =
          append ? append_to_file(path, "line\n", 0600) : write_file_atomic(path, "line\n", 0600);
      ASSERT_TRUE(written) << written.message();
      EXPECT_EQ(testing::read_file(victim), "precious\n");
      EXPECT_FALSE(fs::exists(dir / "nothing"));
      struct stat info {};
      ASSERT_EQ(::lstat(path.c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_nlink, 1u);
      // Only an own file is appended to; every other case starts afresh.
      const bool kept = append && c.link == Link::none;
      EXPECT_EQ(testing::read_file(path), kept ? "earlier\nline\n" : "line\n");
      if (!kept) {
        EXPECT_EQ(info.st_mode & 0777, 0600u);
      }
      // No temporary is left beside it.
      EXPECT_EQ(testing::names_in(path.parent_path()), std::vector<std::string>{"file.log"});
    }
  }
  // A descriptor opened to append keeps adding at the end of the fresh file.
  TempDir dir;
  const fs::path victim = dir.write("victim", "precious");
  fs::create_hard_link(victim, dir / "log");
  auto opened = open_for_appending(dir / "log");
  ASSERT_TRUE(opened) << opened.message();
  ASSERT_EQ(write_all(opened->get(), "a"), 0);
  ASSERT_EQ(::lseek(opened->get(), 0, SEEK_SET), 0);
  ASSERT_EQ(write_all(opened->get(), "b"), 0);
  EXPECT_EQ(testing::read_file(dir / "log"), "ab");
  EXPECT_EQ(testing::read_file(victim), "precious");
}

// A named pipe that nobody reads, at the name of each file the program writes: the files replaced whole
// take its place with their content, the logs leave it alone; none waits on it.
TEST(ProgramFiles, WritesNeverWaitOnANamedPipeAtTheirName) {
  struct Writer {
    const char* name;
    fs::path relative;
    std::function<void(const fs::path& root)> write;
    std::function<std::string(const fs::path& root)> read_back;  // none: the pipe stays
    std::string expected;
  };
  WindowState window;
  window.width = 900;
  window.height = 700;
  const Writer writers[] = {
      {"window state", "data/.window-state.json",
       [&window](const fs::path& root) {
         EXPECT_TRUE(save_window_state(root / "data/.window-state.json", "main", window));
       },
       [](const fs::path& root) {
         const auto state = load_window_state(root / "data/.window-state.json", "main", 400, 300);
         return state ? std::to_string(state->width) + "x" + std::to_string(state->height) : "none";
       },
       "900x700"},
      {"cloud state", "data/cloud.json",
       [](const fs::path& root) {
         EXPECT_TRUE(write_cloud_file(root / "data", json{{"enabled", true}}));
       },
       [](const fs::path& root) { return read_cloud_file(root / "data").dump(); }, R"({"enabled":true})"},
      {"session token", "config/session.tok",
       [](const fs::path& root) { EXPECT_TRUE(SessionStore(root / "config").save_session_token("tok-9")); },
       [](const fs::path& root) {
         return SessionStore(root / "config").read_session_token().value_or("none");
       },
       "tok-9"},
      {"profile", "config/profile.json",
       [](const fs::path& root) { EXPECT_TRUE(SessionStore(root / "config").save_profile(R"({"n":1})")); },
       [](const fs::path& root) { return SessionStore(root / "config").read_profile().value_or("none"); },
       R"({"n":1})"},
      {"report send log", "data/logs/rapport-envoi.log",
       [](const fs::path& root) { append_send_log(root / "data", "r1 : envoyé"); }, nullptr, ""},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    TempDir root;
    const fs::path path = root.path() / writer.relative;
    place(path, Shape::fifo, "");
    writer.write(root.path());
    if (writer.read_back) {
      EXPECT_EQ(writer.read_back(root.path()), writer.expected);
    } else {
      EXPECT_EQ(fs::status(path).type(), fs::file_type::fifo);
    }
  }
}

// The report sender's log is appended to: a link at its name, symbolic or hard, gives way to a fresh log and
// the file it points at gets no line.
TEST(ProgramFiles, TheReportSendLogNeverAppendsThroughALink) {
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    TempDir root;
    const fs::path victim = root.write("victim", "precious\n");
    const fs::path log = root / "data/logs/rapport-envoi.log";
    fs::create_directories(log.parent_path());
    if (hard) {
      fs::create_hard_link(victim, log);
    } else {
      fs::create_symlink(victim, log);
    }
    append_send_log(root / "data", "r1 : envoy\u00e9");
    append_send_log(root / "data", "r2 : envoy\u00e9");
    EXPECT_EQ(testing::read_file(victim), "precious\n");
    const std::string text = testing::read_file(log);
    EXPECT_NE(text.find("] r1 : envoy\u00e9\n["), std::string::npos) << text;
    EXPECT_NE(text.find("] r2 : envoy\u00e9\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("precious"), std::string::npos);
  }
}

// Each file read at start, with what its reader gives for a good file and for one it cannot read.
struct StartupFile {
  const char* name;
  fs::path relative;  // under the temporary folder: data/ (the data folder) or config/ (the session's)
  std::string good;   // a valid content
  std::function<std::string(const fs::path& root)> read;
  std::string read_from_good;
  std::string read_when_unreadable;
};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items)
    out += (out.empty() ? "" : ",") + item;
  return out;
}

TEST(StartupFiles, AnythingButARegularFileIsReadAsThatFileUnreadable) {
  const std::string library = R"({"projects":[{"id":"a","status":"rendering"}],"schemaVersion":1})";
  // A token sealed with a key of 32 bytes: only that key opens it.
  const std::string key(32, 'k');
  TempDir sealer;
  sealer.write("session.key", key);
  ASSERT_TRUE(SessionStore(sealer.path()).save_session_token("tok-sealed"));
  const std::string sealed = read_file(sealer / "session.tok").value();
  const StartupFile files[] = {
      {"library list", "data/library.json", library,
       [](const fs::path& root) { return read_library_projects(root / "data").dump(); },
       R"([{"id":"a","status":"rendering"}])", "[]"},
      // The repair of the last exit's jobs, then a removal: an unreadable library is never replaced.
      {"library repair and removal", "data/library.json", library,
       [](const fs::path& root) {
         auto repaired = update_library_status(root / "data", std::nullopt, "cancelled");
         const auto changed = repaired ? *repaired : std::vector<std::string>{};
         const auto removed = library_remove(root / "data", "a");
         return joined(changed) + "|" + (removed ? "removed" : removed.message());
       },
       "a|removed", "|biblioth\u00e8que illisible"},
      {"cloud state", "data/cloud.json", R"({"enabled":true,"sent":{},"since":7})",
       [](const fs::path& root) { return read_cloud_file(root / "data").dump(); },
       R"({"enabled":true,"sent":{},"since":7})", R"({"enabled":false,"sent":{},"since":0})"},
      {"window state", "data/.window-state.json", R"({"main":{"width":900,"height":700}})",
       [](const fs::path& root) {
         const auto state = load_window_state(root / "data/.window-state.json", "main", 400, 300);
         return state ? std::to_string(state->width) + "x" + std::to_string(state->height) : "none";
       },
       "900x700", "none"},
      {"profile", "config/profile.json", R"({"name":"Ana"})",
       [](const fs::path& root) { return SessionStore(root / "config").read_profile().value_or("none"); },
       R"({"name":"Ana"})", "none"},
      {"session token", "config/session.tok", "tok-1",
       [](const fs::path& root) {
         return SessionStore(root / "config").read_session_token().value_or("none");
       },
       "tok-1", "none"},
      {"session key", "config/session.key", key,
       [&sealed](const fs::path& root) {
         EXPECT_TRUE(write_file_atomic(root / "config/session.tok", sealed));
         return SessionStore(root / "config").read_session_token().value_or("none");
       },
       "tok-sealed", "none"},
      {"downloader refresh mark", "data/bin/yt-dlp.checked", "1700000000",
       [](const fs::path& root) { return std::to_string(read_refresh_marker(root / "data")); }, "1700000000",
       "0"},
      {"machine id", "machine-id", "abc\n",
       [](const fs::path& root) {
         TempDir other;
         return read_machine_id({root / "machine-id", other.write("second", "fallback\n")});
       },
       "abc", "fallback"},
      {"download folder", "config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n",
       [](const fs::path& root) {
         const auto folder = xdg_download_dir(root / "config", fs::path("/home/u"));
         return folder ? folder->string() : "none";
       },
       "/home/u/Dl", "none"},
  };
  for (const auto& file : files) {
    for (Shape shape :
         {Shape::fifo, Shape::folder, Shape::link_to_fifo, Shape::link_to_regular, Shape::oversized}) {
      SCOPED_TRACE(std::string(file.name) + ", " + name_of(shape));
      TempDir root;
      fs::create_directories(root / "data");
      fs::create_directories(root / "config");
      const fs::path path = root.path() / file.relative;
      place(path, shape, file.good);
      struct stat before {};
      ASSERT_EQ(::lstat(path.c_str(), &before), 0);
      const std::string read = file.read(root.path());
      if (shape == Shape::link_to_regular) {
        EXPECT_EQ(read, file.read_from_good);
        continue;
      }
      EXPECT_EQ(read, file.read_when_unreadable);
      // Left where it was, as an unreadable file is.
      struct stat after {};
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    }
  }
}

}  // namespace
}  // namespace trovalex
