// The loopback server through which the page's <video> and <audio> play local files: the web view's
// player cannot read from a custom scheme. It answers only on 127.0.0.1, only to requests that name its
// port in Host and carry its per-run secret path, and only for files the local-file scope allows.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/local_files.hpp"
#include "core/result.hpp"

namespace trovalex {

class HttpAcceptor;

class MediaServer {
 public:
  explicit MediaServer(std::shared_ptr<const LocalFileScope> scope);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  Result<void> start();
  void stop();

  int port() const;
  // "http://127.0.0.1:<port>/<secret>"; a file's address is this followed by its encoded absolute path.
  std::string base_url() const;
  std::string url_for(const std::filesystem::path& file) const;

  struct Shared;

 private:
  std::unique_ptr<Shared> shared_;
  std::unique_ptr<HttpAcceptor> acceptor_;
};

// Random lower-case hexadecimal text of 2 × `bytes` characters from the system's source.
std::string random_hex(std::size_t bytes);

}  // namespace trovalex
