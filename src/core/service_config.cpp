/*
 * Keeps one process-wide service configuration in a function-local static behind one mutex.
 * service_config_from_build() only computes a value; it takes effect once passed to
 * set_service_config(), and until then readers get the built-in address.
 */
#include "core/service_config.hpp"

#include <mutex>

#include "app_config.hpp"

namespace trovalex {
namespace {

std::mutex& config_mutex() {
  static std::mutex m;
  return m;
}

ServiceConfig& current() {
  static ServiceConfig config{std::string(config::kServiceBaseUrl), std::nullopt};
  return config;
}

}  // namespace

ServiceConfig service_config_from_build([[maybe_unused]] const EnvLookup& env) {
  ServiceConfig config{std::string(config::kServiceBaseUrl), std::nullopt};
#ifdef TROVALEX_TEST_HOOKS
  // An empty variable counts as unset.
  if (auto url = env("TROVALEX_TEST_SERVICE_URL"); url && !url->empty()) config.base_url = *url;
  if (auto ca = env("TROVALEX_TEST_CA_FILE"); ca && !ca->empty()) config.ca_file = *ca;
#endif
  while (!config.base_url.empty() && config.base_url.back() == '/')
    config.base_url.pop_back();
  return config;
}

void set_service_config(ServiceConfig config) {
  std::lock_guard lock(config_mutex());
  current() = std::move(config);
}

const ServiceConfig& service_config() {
  std::lock_guard lock(config_mutex());
  return current();
}

std::string get_service_base_url() {
  std::lock_guard lock(config_mutex());
  return current().base_url;
}

}  // namespace trovalex
