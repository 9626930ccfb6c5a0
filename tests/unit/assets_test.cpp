/*
 * Checks how a request path becomes a reply: lookup with its fallbacks, content type, headers and
 * the failure statuses. TestTable compresses a few small files into the same entry type the
 * program embeds, and `table` shares one copy between tests, so `serve_asset` runs the same way
 * over it and over the real assets. The last test reads the assets built into the binary and so
 * depends on their content.
 */
#include "app/assets.hpp"

#include <deque>
#include <map>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "app_config.hpp"

namespace trovalex {
namespace {

using namespace std::string_literals;

// A sorted asset table built from plain files at test time.
class TestTable {
 public:
  explicit TestTable(const std::map<std::string, std::string>& files) {
    // A std::map iterates in key order, which makes the entries sorted.
    for (const auto& [key, content] : files) {
      std::string packed(BrotliEncoderMaxCompressedSize(content.size()) + 16, '\0');
      // Goes in as the buffer's capacity and comes out as the number of bytes written, hence the
      // resize.
      std::size_t size = packed.size();
      BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, content.size(),
                            reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                            reinterpret_cast<std::uint8_t*>(packed.data()));
      packed.resize(size);
      const std::string& kept_key = keys_.emplace_back(key);
      const std::string& kept = blobs_.emplace_back(std::move(packed));
      entries_.push_back(
          {kept_key, reinterpret_cast<const unsigned char*>(kept.data()), kept.size(), content.size()});
    }
  }
  std::span<const EmbeddedAsset> span() const { return entries_; }

 private:
  // The entries point into these strings. A deque keeps its elements in place as it grows; a
  // vector would move them, and short strings hold their bytes inside the object, so the pointers
  // would dangle. A copied TestTable would still point into the original.
  std::deque<std::string> keys_, blobs_;
  std::vector<EmbeddedAsset> entries_;
};

const TestTable& table() {
  // The `s` suffix keeps zero bytes: the wasm entry has 8 bytes, and as a plain literal it would
  // end at its first byte and be empty.
  static const TestTable t({
      {"/index.html", "<html>home</html>"},
      {"/app.js", "console.log(1)"},
      {"/docs.html", "<html>docs</html>"},
      {"/guide/index.html", "<html>guide</html>"},
      {"/fonts/a.woff2", "wOF2...."},
      {"/jassub/jassub-worker.wasm", "\0asm\1\0\0\0"s},
      {"/fonts/ass/x.ttf", "\0\1\0\0...."s},
      {"/providers/k.svg", "<svg/>"},
      {"/blob", "plain bytes"},
  });
  return t;
}

std::string header(const AssetReply& reply, const std::string& name) {
  for (const auto& [k, v] : reply.headers)
    if (k == name) return v;
  return "<none>";
}

TEST(AssetServer, LookupAndFallbacks) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "<html>home</html>"},
      {"", "<html>home</html>"},
      {"/index.html", "<html>home</html>"},
      {"/app.js", "console.log(1)"},
      {"/docs", "<html>docs</html>"},    // + ".html"
      {"/guide", "<html>guide</html>"},  // + "/index.html"
      {"/guide/", "<html>guide</html>"},
      {"/nothing/here", "<html>home</html>"},  // unknown path: the page
      {"/nothing.html", "<html>home</html>"},
      {"/app%2Ejs", "console.log(1)"},  // escaped characters decoded
  };
  for (const auto& [path, body] : cases) {
    const AssetReply r = serve_asset(table().span(), path);
    // Unknown paths get 200 as well, because the home page answers for them.
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, body) << path;
  }
}

TEST(AssetServer, ContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/app.js", "text/javascript"},
      {"/providers/k.svg", "image/svg+xml"},
      {"/fonts/a.woff2", "application/font-woff"},
      {"/jassub/jassub-worker.wasm", "application/wasm"},
      {"/fonts/ass/x.ttf", "application/font-sfnt"},
      {"/blob", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases)
    EXPECT_EQ(serve_asset(table().span(), path).content_type, type) << path;
  EXPECT_EQ(content_type_for("x.CSS", ""), "text/css");
  EXPECT_EQ(content_type_for("a/b.mjs", ""), "text/javascript");
  EXPECT_EQ(content_type_for("m.json", ""), "application/json");
  EXPECT_EQ(content_type_for("OFL.txt", ""), "text/plain");
  EXPECT_EQ(content_type_for("favicon.ico", ""), "image/vnd.microsoft.icon");
  EXPECT_EQ(content_type_for("v.mp4", ""), "video/mp4");
  // The dot is in the folder name, so there is no extension and the leading bytes decide.
  EXPECT_EQ(content_type_for("dir.v1/file", "OTTO"), "application/font-sfnt");
}

TEST(AssetServer, PolicyOnHtmlOnlyAndTheAppOriginAlways) {
  const AssetReply html = serve_asset(table().span(), "/");
  EXPECT_EQ(header(html, "Content-Security-Policy"), std::string(config::kContentSecurityPolicy));
  const AssetReply script = serve_asset(table().span(), "/app.js");
  EXPECT_EQ(header(script, "Content-Security-Policy"), "<none>");
  for (const auto* r : {&html, &script}) {
    EXPECT_EQ(header(*r, "Access-Control-Allow-Origin"), std::string(config::kAppOrigin));
    // Still fails if the configured origin itself became `*`, which the line above would accept.
    EXPECT_NE(header(*r, "Access-Control-Allow-Origin"), "*");
  }
}

TEST(AssetServer, CorruptEntryAndEmptyTable) {
  const unsigned char junk[] = {1, 2, 3};
  // The key is found but its bytes do not decompress, so the reply is 500 and not a fallback.
  const EmbeddedAsset bad[] = {{"/index.html", junk, sizeof junk, 10}};
  EXPECT_EQ(serve_asset(bad, "/").status, 500);
  EXPECT_EQ(serve_asset({}, "/").status, 404);
}

TEST(EmbeddedAssets, HoldThePageWithItsPolicy) {
  const auto assets = embedded_assets();
  ASSERT_TRUE(std::is_sorted(assets.begin(), assets.end(),
                             [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.key < b.key; }));
  // Looked up directly, since `serve_asset` would answer a missing file with the home page and
  // status 200.
  for (const char* key : {"/index.html", "/host-bridge.js", "/app.js", "/app.css"}) {
    EXPECT_NE(find_asset(assets, key), nullptr) << key;
  }
  const AssetReply page = serve_asset(assets, "/");
  ASSERT_EQ(page.status, 200);
  // The page carries the policy in its own text too, so it and the constant must change together.
  EXPECT_NE(page.body.find(std::string(config::kContentSecurityPolicy)), std::string::npos);
  for (const auto& asset : assets)
    EXPECT_TRUE(decompress_asset(asset)) << asset.key;
}

}  // namespace
}  // namespace trovalex
