/*
 * Unpacks a ZIP held in memory into a new folder beside the install tree, then exchanges the two.
 * The declared sizes are judged first, then a locked folder is made, the entries are written one
 * by one, the links are followed once they all exist, and the executable is looked for. A guard
 * deletes the folder on an early return, and a flock marks it as in use for other processes. The
 * start-up clean-up relies on the same folder names and the same lock, so naming, locking and
 * removal must change together.
 */
#include "update/package_install.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include "core/child_process.hpp"

namespace trovalex {

namespace {

// Entries are copied through a buffer of this size: memory stays flat whatever an entry declares.
constexpr std::size_t kCopyBlock = 64 * 1024;
// A link's target is read whole; no real one is longer than a path may be.
constexpr zip_uint64_t kMaxLinkTarget = 4096;

std::string errno_text(int err) {
  return std::strerror(err);
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// A folder removed with its content unless released.
class FolderGuard {
 public:
  explicit FolderGuard(fs::path path) : path_(std::move(path)) {}
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  ~FolderGuard() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  fs::path release() { return std::exchange(path_, {}); }

 private:
  fs::path path_;
};

// The folders an install makes beside the tree: ".<tree>.update-XXXXXX" for the new tree (which holds the
// old one after the exchange) and ".<tree>.old-XXXXXX" where the old tree steps aside without one.
std::string folder_pattern(const fs::path& tree, const char* kind) {
  // For /opt/app and "update" this gives /opt/.app.update-XXXXXX. The folder shares the tree's
  // parent because a rename cannot cross file systems.
  return (tree.parent_path() / ("." + tree.filename().string() + "." + kind + "-XXXXXX")).string();
}

// Recognises what mkdtemp made from folder_pattern: for the tree `app`, .app.update-a1B2c3
// matches, while .app.update-a1B2 (too short) and .app.update-a1B2c- (not all letters and digits)
// do not. The clean-up picks its candidates by this test, so a change to the pattern must be made
// here too.
bool is_install_folder_name(const std::string& name, const std::string& tree_name) {
  for (const char* kind : {".update-", ".old-"}) {
    const std::string prefix = "." + tree_name + kind;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool random = true;
    for (std::size_t i = prefix.size(); i < name.size(); ++i)
      random = random && std::isalnum(static_cast<unsigned char>(name[i])) != 0;
    if (random) return true;
  }
  return false;
}

// An exclusive flock on a folder, held while an install uses it. It dies with the process, so a folder
// nobody holds is one whose install is over or was killed.
Result<UniqueFd> lock_folder(const fs::path& folder) {
  // O_NOFOLLOW refuses a link standing at the name, and O_CLOEXEC keeps a program started
  // meanwhile from inheriting the descriptor and, with it, the lock.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return make_error(folder.string() + " : " + errno_text(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return make_error(folder.string() + " : " + errno_text(errno));
  // A start-up clean-up of another copy may have removed the folder between its creation and the lock.
  struct stat held {};
  struct stat named {};
  // The descriptor and the name must still be the same device and inode: a lock on a folder since
  // removed or replaced would protect nothing.
  if (::fstat(fd.get(), &held) != 0 || ::lstat(folder.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino)
    return make_error(folder.string() + " : dossier retiré pendant la mise à jour");
  return fd;
}

// Makes a locked folder from `pattern` (mkdtemp's).
Result<UniqueFd> make_locked_folder(std::string& pattern) {
  // mkdtemp writes the final name over the X's of `pattern`, so the caller reads the new folder's
  // path from it afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return make_error(errno_text(errno));
  auto lock = lock_folder(pattern);
  if (!lock) ::rmdir(pattern.c_str());
  return lock;
}

// An entry's name as a relative path inside the tree, or none when it would leave it.
std::optional<fs::path> safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::nullopt;
  fs::path out;
  std::size_t at = 0;
  // `<=` lets a name ending in a slash take one last turn with an empty part. Empty parts and "."
  // are dropped, so "a//b/./c" gives a/b/c, while "./" gives nothing and is refused below.
  while (at <= name.size()) {
    const auto slash = name.find('/', at);
    const std::string_view part =
        name.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// True when no folder between `root` and `relative`'s parent is a link.
bool parents_are_folders(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  for (const auto& part : relative.parent_path()) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

// Compares whole components, not characters, so /opt/app2 is not inside /opt/app. It works on the
// text of the paths alone, so both must be in the same form; a path counts as inside itself.
bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Result<void> make_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return make_error(path.string() + " : " + ec.message());
  return {};
}

// The package is judged on what its entries declare before a byte is written: past the ceiling, or past
// the free space of the tree's file system (each entry counted in whole blocks), it is refused.
Result<void> check_sizes(zip_t* zip, const fs::path& parent, const UnpackLimits& limits) {
  struct statvfs disk {};
  if (::statvfs(parent.c_str(), &disk) != 0) return make_error(parent.string() + " : " + errno_text(errno));
  const std::uint64_t block = disk.f_frsize > 0 ? disk.f_frsize : 4096;
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(disk.f_bavail) * block;
  std::uint64_t total = 0;
  std::uint64_t on_disk = 0;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
      return make_error("entrée illisible");
    // Once past the ceiling the sum stops growing, so it cannot wrap.
    if (st.size > limits.max_total_bytes - total)
      return make_error("paquet refusé : plus de " + std::to_string(limits.max_total_bytes) +
                        " octets une fois décompressé");
    total += st.size;
    // With 4096-byte blocks an entry of 1 byte counts for 4096 and one of 4097 for 8192; an empty
    // one counts for nothing.
    on_disk += (st.size + block - 1) / block * block;
  }
  if (on_disk > free_bytes)
    return make_error("place insuffisante dans " + parent.string() + " : " + std::to_string(on_disk) +
                      " octets nécessaires, " + std::to_string(free_bytes) + " libres");
  return {};
}

// Reads an entry into `sink` block by block; its data must be exactly the size it declares.
template <typename Sink>
Result<void> copy_entry(zip_t* zip, zip_uint64_t index, const std::string& name, zip_uint64_t size,
                        std::vector<char>& buffer, Sink&& sink) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(zip, index, 0));
  if (!file) return make_error("entrée illisible « " + name + " » : " + zip_strerror(zip));
  zip_uint64_t done = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) return make_error("entrée illisible « " + name + " » : " + zip_file_strerror(file.get()));
    if (n == 0) break;
    // `done` never passes `size`, so the subtraction cannot wrap. With 100 bytes declared and 60
    // read, a block of 64 exceeds the 40 left and is refused before the sink sees it. This holds
    // the data to the sizes that check_sizes added up.
    if (static_cast<zip_uint64_t>(n) > size - done)
      return make_error("entrée illisible « " + name + " » : contenu plus long qu'annoncé");
    done += static_cast<zip_uint64_t>(n);
    if (auto written = sink(buffer.data(), static_cast<std::size_t>(n)); !written) return written;
  }
  if (done < size) return make_error("entrée illisible « " + name + " » : contenu tronqué");
  return {};
}

Result<void> write_all(int fd, const fs::path& path, const char* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, data + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(path.string() + " : " + errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_entry(zip_t* zip, zip_uint64_t index, const std::string& name, zip_uint64_t size,
                         const fs::path& path, mode_t mode, std::vector<char>& buffer) {
  // O_EXCL makes a second entry of the same name fail, and does not follow a link at the last
  // component. The file stays private to its owner until its content is complete.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return make_error(path.string() + " : " + errno_text(errno));
  auto copied = copy_entry(zip, index, name, size, buffer, [&](const char* data, std::size_t length) {
    return write_all(fd.get(), path, data, length);
  });
  if (!copied) return copied;
  // Set on the open file, because the mode given to open is cut down by the umask.
  if (::fchmod(fd.get(), mode) != 0) return make_error(path.string() + " : " + errno_text(errno));
  // Closed by hand because some file systems report a failed write only here; release() keeps the
  // destructor from closing it again.
  if (::close(fd.release()) != 0) return make_error(path.string() + " : " + errno_text(errno));
  return {};
}

Result<void> extract_all(zip_t* zip, const fs::path& root) {
  std::vector<char> buffer(kCopyBlock);
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
      return make_error("entrée illisible");
    const std::string name = st.name;
    const auto relative = safe_relative(name);
    if (!relative) return make_error("entrée refusée « " + name + " »");
    if (!parents_are_folders(root, *relative)) return make_error("entrée refusée « " + name + " »");
    const fs::path target = root / *relative;

    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    mode_t mode = 0;
    // The upper 16 bits hold the Unix mode when the entry says it was made on Unix: 0x81ED0000
    // gives 0100755, a regular file with 0755. Otherwise `mode` stays 0.
    if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX)
      mode = static_cast<mode_t>(attributes >> 16);

    const bool folder = name.back() == '/' || S_ISDIR(mode);
    if (folder) {
      if (auto made = make_folders(target); !made) return made;
      continue;
    }
    if (auto made = make_folders(target.parent_path()); !made) return made;
    if (S_ISLNK(mode)) {
      if (st.size > kMaxLinkTarget) return make_error("lien refusé « " + name + " »");
      std::string link;
      auto read = copy_entry(zip, index, name, st.size, buffer, [&](const char* data, std::size_t length) {
        link.append(data, length);
        return Result<void>{};
      });
      if (!read) return read;
      if (link.empty() || link.front() == '/' || link.find('\0') != std::string::npos)
        return make_error("lien refusé « " + name + " »");
      // A first check on the text alone: from bin/x, "../lib/y" comes to lib/y and passes, while
      // "../../y" ends beside the root and is refused. Links met on the way are not followed;
      // check_links does that once they all exist.
      if (!inside(root, (target.parent_path() / link).lexically_normal()))
        return make_error("lien refusé « " + name + " »");
      if (::symlink(link.c_str(), target.c_str()) != 0)
        return make_error(target.string() + " : " + errno_text(errno));
      continue;
    }
    // Masking with 0777 drops the set-id and sticky bits. Without a Unix mode a file gets 0644,
    // and so could not pass as the executable in unpack_locked.
    const mode_t perms = mode == 0 ? 0644 : (mode & 0777);
    if (auto written = write_entry(zip, index, name, st.size, target, perms, buffer); !written)
      return written;
  }
  return {};
}

// Every link, followed through the links it meets, must stay inside the tree.
Result<void> check_links(const fs::path& root) {
  std::error_code ec;
  // Resolved too, because the install path may itself go through links; the resolved targets below
  // would then never appear to be inside it.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return make_error(root.string() + " : " + ec.message());
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    // With `x` pointing to "." and `y` to "x/..", the text of `y` comes to the root and passes
    // extract_all, but following `x` first leads to the root's parent, refused here.
    // weakly_canonical accepts a target that does not exist, so a dangling link inside the tree is
    // let through.
    const fs::path resolved = fs::weakly_canonical(it->path(), ec);
    if (ec || !inside(real_root, resolved))
      return make_error("lien refusé « " + it->path().lexically_relative(root).string() + " »");
  }
  if (ec) return make_error(root.string() + " : " + ec.message());
  return {};
}

struct Unpacked {
  fs::path folder;
  UniqueFd lock;
};

Result<Unpacked> unpack_locked(std::string_view package, const fs::path& tree, const std::string& executable,
                               const UnpackLimits& limits) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 means that libzip does not take over the buffer: it reads straight from `package`, which
  // must outlive `zip`.
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  if (!source) return make_error("paquet illisible");
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!zip) {
    zip_source_free(source);
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return make_error("paquet illisible : " + why);
  }
  if (auto sizes = check_sizes(zip.get(), tree.parent_path(), limits); !sizes) return sizes.error();

  std::string pattern = folder_pattern(tree, "update");
  auto lock = make_locked_folder(pattern);
  if (!lock)
    return make_error("dossier de mise à jour impossible à créer dans " + tree.parent_path().string() +
                      " : " + lock.message());
  const fs::path fresh(pattern);
  // Declared after `lock`, so destroyed first: on a failure the folder is removed while the lock
  // is still held.
  FolderGuard guard(fresh);
  if (::chmod(fresh.c_str(), 0755) != 0) return make_error(fresh.string() + " : " + errno_text(errno));
  if (auto extracted = extract_all(zip.get(), fresh); !extracted) return extracted.error();
  if (auto links = check_links(fresh); !links) return links.error();
  struct stat st {};
  const fs::path exe = fresh / executable;
  // lstat, so a link under the executable's name does not count; the owner's execute bit must be
  // set.
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return make_error("le paquet ne contient pas l'exécutable « " + executable + " »");
  return Unpacked{guard.release(), std::move(lock).value()};
}

}  // namespace

Result<fs::path> unpack_beside(std::string_view package, const fs::path& tree, const std::string& executable,
                               const UnpackLimits& limits) {
  TRY_ASSIGN(Unpacked unpacked, unpack_locked(package, tree, executable, limits));
  return unpacked.folder;
}

Result<void> swap_in(const fs::path& fresh, const fs::path& tree) {
  // `fresh` is this function's from here on: a failure below removes it, so a caller cannot try
  // again with the same folder.
  FolderGuard fresh_guard(fresh);
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, tree.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
      return make_error("échange des dossiers impossible : " + errno_text(errno));
    // No exchange on this file system: the old tree steps aside, the new one takes its name.
    std::string pattern = folder_pattern(tree, "old");
    auto aside_lock = make_locked_folder(pattern);
    if (!aside_lock) return make_error("échange des dossiers impossible : " + aside_lock.message());
    // The old tree goes inside the locked folder, under a name that is free, so that folder keeps
    // its inode and its lock.
    const fs::path aside = fs::path(pattern) / "tree";
    if (::rename(tree.c_str(), aside.c_str()) != 0) {
      // Saved because rmdir may change errno before the text is made.
      const int err = errno;
      ::rmdir(pattern.c_str());
      return make_error("échange des dossiers impossible : " + errno_text(err));
    }
    if (::rename(fresh.c_str(), tree.c_str()) != 0) {
      const int err = errno;
      (void)::rename(aside.c_str(), tree.c_str());
      ::rmdir(pattern.c_str());
      return make_error("échange des dossiers impossible : " + errno_text(err));
    }
    fresh_guard.release();
    // Declared after `aside_lock`, so the old tree is deleted before the lock is let go, and no
    // start-up clean-up works on it at the same time.
    FolderGuard old_guard{fs::path(pattern)};
    return {};
  }
  // `fresh` now holds the old tree, which the guard removes.
  return {};
}

Result<void> install_package(std::string_view package, const fs::path& tree, const std::string& executable,
                             const UnpackLimits& limits) {
  // `unpacked` must live until swap_in returns, as it owns the lock. The flock belongs to the
  // folder, not to its name, so it follows the new tree into place.
  TRY_ASSIGN(const Unpacked unpacked, unpack_locked(package, tree, executable, limits));
  return swap_in(unpacked.folder, tree);
}

std::vector<std::string> remove_interrupted_installs(const fs::path& tree) {
  std::vector<std::string> removed;
  const fs::path parent = tree.parent_path();
  const std::string tree_name = tree.filename().string();
  std::error_code ec;
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_install_folder_name(name, tree_name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Held by a running install (or not lockable here, as on some network file systems): left alone.
    auto lock = lock_folder(it->path());
    if (!lock) continue;
    // Kept apart from `ec`, which the loop tests: one failed removal must not end the search.
    std::error_code removal;
    fs::remove_all(it->path(), removal);
    if (!removal) removed.push_back(name);
  }
  return removed;
}

}  // namespace trovalex
