/*
 * Gives a test a scratch folder of its own on disk, with helpers that put bytes there, read them
 * back and list names. The folder lives exactly as long as its object, and relative names are
 * resolved under the path kept at construction.
 */
#include "temp_dir.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <stdlib.h>

namespace trovalex::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "trovalex-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Symbolic links in the temporary path are resolved, so that this path compares equal to one the
  // tested code has made canonical.
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& content) const {
  const auto file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << content;
  return file;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // Opening at the end makes tellg the size. A failed open gives 0, and a tellg of -1 is raised to
  // 0 below.
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  std::string data(static_cast<std::size_t>(std::max<std::streamoff>(size, 0)), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace trovalex::testing
