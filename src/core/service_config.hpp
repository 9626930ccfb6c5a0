// Where the service is: fixed at build time; the test build may point it at a fake.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/paths.hpp"

namespace trovalex {

struct ServiceConfig {
  std::string base_url;                          // "https://host", no trailing slash
  std::optional<std::filesystem::path> ca_file;  // extra trust anchor (test build only)
};

// The build's service address; in the test build, TROVALEX_TEST_SERVICE_URL and TROVALEX_TEST_CA_FILE
// replace it when set.
ServiceConfig service_config_from_build(const EnvLookup& env = system_env);

// The process's service address, set once at start.
void set_service_config(ServiceConfig config);
const ServiceConfig& service_config();

// The service's origin (a fresh text on each call).
std::string get_service_base_url();

}  // namespace trovalex
