#pragma once

#include <filesystem>
#include <string>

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

}  // namespace trovalex::testing
