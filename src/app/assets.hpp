// The page's files, compiled into the executable brotli-compressed, and the rules by which the page's
// scheme serves them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace trovalex {

struct EmbeddedAsset {
  std::string_view key;  // path from the page folder's root with a leading "/", e.g. "/index.html"
  const unsigned char* data;
  std::size_t size;           // compressed
  std::size_t original_size;  // decompressed
};

// The tables generated at build time, sorted by key: the page's files and the application icons.
std::span<const EmbeddedAsset> embedded_assets();
std::span<const EmbeddedAsset> embedded_icons();

// Looks a key up in a table sorted by key.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view key);

Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// Content type by extension, else by the first bytes of the content.
std::string content_type_for(std::string_view name, std::string_view content);

struct AssetReply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Serves a request path of the page's scheme: the entry, else the path with ".html", else the path's
// "index.html", else the page's own "index.html".
AssetReply serve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path);

}  // namespace trovalex
