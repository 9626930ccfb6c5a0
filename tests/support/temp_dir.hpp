#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace trovalex::testing {

// A fresh folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Creates a file (and its folders) holding `content`.
  std::filesystem::path write(const std::string& relative, const std::string& content = "") const;

 private:
  std::filesystem::path path_;
};

// The bytes of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Writes `bytes` as the whole file, making its folders.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// The names in a folder, sorted: to see that no temporary file is left behind.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace trovalex::testing
