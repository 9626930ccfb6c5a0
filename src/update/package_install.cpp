#include "update/package_install.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace trovalex {

namespace {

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

// An entry's name as a relative path inside the tree, or none when it would leave it.
std::optional<fs::path> safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::nullopt;
  fs::path out;
  std::size_t at = 0;
  while (at <= name.size()) {
    const auto slash = name.find('/', at);
    const std::string_view part = name.substr(at, slash == std::string_view::npos ? name.npos : slash - at);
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

Result<std::string> read_entry(zip_t* zip, zip_uint64_t index, zip_uint64_t size) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(zip, index, 0));
  if (!file) return make_error(std::string("entrée illisible : ") + zip_strerror(zip));
  std::string data(size, '\0');
  zip_uint64_t done = 0;
  while (done < size) {
    const zip_int64_t n = zip_fread(file.get(), data.data() + done, size - done);
    if (n <= 0) return make_error("entrée illisible : contenu tronqué");
    done += static_cast<zip_uint64_t>(n);
  }
  return data;
}

Result<void> write_file(const fs::path& path, const std::string& data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return make_error(path.string() + " : " + errno_text(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return make_error(path.string() + " : " + errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::close(fd) != 0)
    return make_error(path.string() + " : " + errno_text(errno));
  return {};
}

Result<void> extract_all(zip_t* zip, const fs::path& root) {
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
    if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX)
      mode = static_cast<mode_t>(attributes >> 16);

    const bool folder = name.back() == '/' || S_ISDIR(mode);
    if (folder) {
      if (auto made = make_folders(target); !made) return made;
      continue;
    }
    if (auto made = make_folders(target.parent_path()); !made) return made;
    TRY_ASSIGN(const std::string data, read_entry(zip, index, st.size));
    if (S_ISLNK(mode)) {
      if (data.empty() || data.front() == '/' || data.find('\0') != std::string::npos)
        return make_error("lien refusé « " + name + " »");
      if (!inside(root, (target.parent_path() / data).lexically_normal()))
        return make_error("lien refusé « " + name + " »");
      if (::symlink(data.c_str(), target.c_str()) != 0)
        return make_error(target.string() + " : " + errno_text(errno));
      continue;
    }
    const mode_t perms = mode == 0 ? 0644 : (mode & 0777);
    if (auto written = write_file(target, data, perms); !written) return written;
  }
  return {};
}

// Every link, followed through the links it meets, must stay inside the tree.
Result<void> check_links(const fs::path& root) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return make_error(root.string() + " : " + ec.message());
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path resolved = fs::weakly_canonical(it->path(), ec);
    if (ec || !inside(real_root, resolved))
      return make_error("lien refusé « " + it->path().lexically_relative(root).string() + " »");
  }
  if (ec) return make_error(root.string() + " : " + ec.message());
  return {};
}

}  // namespace

Result<fs::path> unpack_beside(std::string_view package, const fs::path& tree,
                               const std::string& executable) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  if (!source) return make_error("paquet illisible");
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!zip) {
    zip_source_free(source);
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return make_error("paquet illisible : " + why);
  }

  std::string pattern = (tree.parent_path() / ("." + tree.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return make_error("dossier de mise à jour impossible à créer dans " + tree.parent_path().string() +
                      " : " + errno_text(errno));
  const fs::path fresh(pattern);
  FolderGuard guard(fresh);
  if (::chmod(fresh.c_str(), 0755) != 0) return make_error(fresh.string() + " : " + errno_text(errno));
  if (auto extracted = extract_all(zip.get(), fresh); !extracted) return extracted.error();
  if (auto links = check_links(fresh); !links) return links.error();
  struct stat st {};
  const fs::path exe = fresh / executable;
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return make_error("le paquet ne contient pas l'exécutable « " + executable + " »");
  return guard.release();
}

Result<void> swap_in(const fs::path& fresh, const fs::path& tree) {
  FolderGuard fresh_guard(fresh);
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, tree.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
      return make_error("échange des dossiers impossible : " + errno_text(errno));
    // No exchange on this file system: the old tree steps aside, the new one takes its name.
    std::string pattern = (tree.parent_path() / ("." + tree.filename().string() + ".old-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return make_error("échange des dossiers impossible : " + errno_text(errno));
    const fs::path aside = fs::path(pattern) / "tree";
    if (::rename(tree.c_str(), aside.c_str()) != 0) {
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
    FolderGuard old_guard{fs::path(pattern)};
    return {};
  }
  // `fresh` now holds the old tree, which the guard removes.
  return {};
}

Result<void> install_package(std::string_view package, const fs::path& tree, const std::string& executable) {
  TRY_ASSIGN(const fs::path fresh, unpack_beside(package, tree, executable));
  return swap_in(fresh, tree);
}

}  // namespace trovalex
