/*
 * Turns a request path into a reply built from a table of brotli-compressed files. serve_asset
 * drives the rest: it tries several keys through find_asset, unpacks the entry with
 * decompress_asset, then picks the content type from the entry's key and its decoded bytes.
 * Nothing is cached, so each request for a found entry decodes it again. Lookups rely on the table
 * being sorted by key.
 */
#include "app/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

#include "app_config.hpp"
#include "core/url_text.hpp"

namespace trovalex {
namespace {

// A dot before the last slash belongs to a folder name: "/v1.2/readme" has no extension, while
// "/v1.2/a.js" gives "js".
std::string_view extension_of(std::string_view name) {
  const auto slash = name.rfind('/');
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot + 1);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

}  // namespace

// lower_bound gives the first key not less than the one sought, which may be a different key or
// the end, hence the second check. An unsorted table would make existing entries unfindable.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view key) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  if (it == table.end() || it->key != key) return nullptr;
  return &*it;
}

// decoded goes in as the buffer's capacity and comes out as the bytes written. A stream longer
// than original_size fails in the decoder; a shorter one is caught by the comparison.
Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.original_size, '\0');
  std::size_t decoded = out.size();
  const auto rc =
      BrotliDecoderDecompress(asset.size, asset.data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.original_size) {
    return make_error("asset " + std::string(asset.key) + " cannot be decompressed");
  }
  return out;
}

std::string content_type_for(std::string_view name, std::string_view content) {
  const std::string ext = lower(extension_of(name));
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "txt") return "text/plain";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "mp4") return "video/mp4";

  // The sv suffix on the signatures below keeps their zero bytes: as a plain C string, "\0asm"
  // would have length 0 and match any content. Content shorter than a signature simply does not
  // match.
  auto starts = [&](std::string_view magic) { return content.substr(0, magic.size()) == magic; };
  using namespace std::string_view_literals;
  if (starts("\0asm"sv)) return "application/wasm";
  if (starts("wOFF"sv) || starts("wOF2"sv)) return "application/font-woff";
  if (starts("\0\1\0\0"sv) || starts("OTTO"sv) || starts("true"sv)) return "application/font-sfnt";
  return "application/octet-stream";
}

// For "/docs/" the keys tried are "/docs/", "/docs/.html", "/docs/index.html" and finally
// "/index.html". An unknown path therefore gets the main page with status 200, and 404 is left for
// a table without "/index.html".
AssetReply serve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path) {
  std::string path = percent_decode(request_path);
  while (!path.empty() && path.front() == '/')
    path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const EmbeddedAsset* asset = find_asset(table, "/" + path);
  if (asset == nullptr) asset = find_asset(table, "/" + path + ".html");
  if (asset == nullptr) {
    std::string folder = path;
    while (!folder.empty() && folder.back() == '/')
      folder.pop_back();
    asset = find_asset(table, "/" + folder + "/index.html");
  }
  if (asset == nullptr) asset = find_asset(table, "/index.html");

  AssetReply reply;
  // Added before the error branches, so the 404 and 500 replies carry it as well.
  reply.headers.emplace_back("Access-Control-Allow-Origin", std::string(config::kAppOrigin));
  if (asset == nullptr) {
    reply.status = 404;
    reply.content_type = "text/plain";
    return reply;
  }
  auto body = decompress_asset(*asset);
  if (!body) {
    reply.status = 500;
    reply.content_type = "text/plain";
    reply.body = body.message();
    return reply;
  }
  reply.body = std::move(body).value();
  // The body must already be in place, since its first bytes may decide the type. Using the
  // entry's key and not the request path lets "/about", served from "/about.html", be sent as
  // text/html.
  reply.content_type = content_type_for(asset->key, reply.body);
  if (asset->key.ends_with(".html")) {
    reply.headers.emplace_back("Content-Security-Policy", std::string(config::kContentSecurityPolicy));
  }
  return reply;
}

}  // namespace trovalex
