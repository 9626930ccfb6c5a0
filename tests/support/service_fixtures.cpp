#include "support/service_fixtures.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/service_config.hpp"
#include "session/session_store.hpp"

namespace trovalex::testing {

void SignedIn::SetUp() {
  set_service_config(ServiceConfig{fake.base_url(), fake.ca_file()});
  set_session_store(SessionStore(dir / "Trovalex"));
  ASSERT_TRUE(session_store()->save_session_token(token_));
}

void SignedIn::TearDown() {
  set_session_store(std::nullopt);
  set_service_config(service_config_from_build());
}

void SignedIn::unreachable() {
  set_service_config(
      ServiceConfig{"https://127.0.0.1:" + std::to_string(FakeService::closed_port()), fake.ca_file()});
}

std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace trovalex::testing
