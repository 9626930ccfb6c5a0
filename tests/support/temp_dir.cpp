#include "temp_dir.hpp"

#include <fstream>
#include <stdexcept>

#include <stdlib.h>

namespace trovalex::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "trovalex-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& content) const {
  const auto file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << content;
  return file;
}

}  // namespace trovalex::testing
