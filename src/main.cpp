// Trovalex Desktop.
#include <iostream>

#include "app/assets.hpp"
#include "app/command_table.hpp"
#include "app_config.hpp"
#include "core/paths.hpp"
#include "core/runtime_paths.hpp"

int main() {
  using namespace trovalex;
  auto data_dir = resolve_app_data_dir();
  if (!data_dir) {
    std::cerr << "[app] " << data_dir.message() << "\n";
    return 1;
  }
  auto table = CommandTable::build(command_specs());
  if (!table) {
    std::cerr << "[app] " << table.message() << "\n";
    return 1;
  }
  const RuntimePaths paths = resolve_runtime_paths(*data_dir, std::nullopt);
  std::cout << config::kProductName << " " << config::kVersion << "\n"
            << "data: " << paths.data_dir.string() << "\n"
            << "page files: " << embedded_assets().size() << "\n";
  return 0;
}
