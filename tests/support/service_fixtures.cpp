/*
 * Points the program's service configuration and session store at the test's own fake server and
 * folder, then puts the build's configuration back and clears the store.
 */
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
  // The certificate authority stays the fake's; only the address changes.
  set_service_config(
      ServiceConfig{"https://127.0.0.1:" + std::to_string(FakeService::closed_port()), fake.ca_file()});
}

}  // namespace trovalex::testing
