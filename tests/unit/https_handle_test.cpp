#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/service_config.hpp"
#include "net/curl_handle.hpp"
#include "net/transfer_body.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using testing::FakeService;
using testing::TempDir;

// The program's trust anchors for one test: the build's settings come back when it ends, however it ends.
struct TrustAnchors {
  explicit TrustAnchors(std::optional<std::filesystem::path> ca_file) {
    set_service_config(ServiceConfig{"https://127.0.0.1", std::move(ca_file)});
  }
  ~TrustAnchors() { set_service_config(service_config_from_build()); }
};

CURLcode get(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60'000L);
  return curl_easy_perform(curl);
}

// Two services, each with a certificate authority of its own: the program trusts the first one's only.
TEST(HttpsHandle, ReachesOnlyServersItsTrustAnchorsVouchFor) {
  TempDir dir;
  FakeService trusted{dir / "trusted"};
  FakeService stranger{dir / "stranger"};
  const TrustAnchors anchors(trusted.ca_file());
  struct Case {
    const char* name;
    std::string url;
    CURLcode expected;
  };
  const Case cases[] = {
      {"the configured authority's server", trusted.base_url() + "/", CURLE_OK},
      {"a certificate that authority did not sign", stranger.base_url() + "/",
       CURLE_PEER_FAILED_VERIFICATION},
      {"plain http", "http://127.0.0.1:" + std::to_string(trusted.port()) + "/", CURLE_UNSUPPORTED_PROTOCOL},
  };
  for (const Case& c : cases) {
    const CurlEasy curl = https_handle(c.url);
    ASSERT_TRUE(curl) << c.name;
    EXPECT_EQ(get(curl.get()), c.expected) << c.name;
  }
  EXPECT_EQ(trusted.requests().size(), 1u);
  EXPECT_TRUE(stranger.requests().empty());

  // Without the extra anchor, the system's trust store does not know the test authority either.
  const TrustAnchors none(std::nullopt);
  const CurlEasy bare = https_handle(trusted.base_url() + "/");
  ASSERT_TRUE(bare);
  EXPECT_EQ(get(bare.get()), CURLE_PEER_FAILED_VERIFICATION);
}

}  // namespace
}  // namespace trovalex
