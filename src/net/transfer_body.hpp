// The request body of a transfer as libcurl asks for it: read from memory or from an open file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace trovalex {

// A request body: bytes in memory, or a span of an open file read as it is sent with pread (the
// descriptor's own position is left alone, and nothing of the file is held in memory).
struct BodySource {
  static BodySource of_bytes(std::string_view bytes) { return BodySource{true, bytes, -1, 0, bytes.size()}; }
  static BodySource of_file(int fd, std::uint64_t offset, std::uint64_t length) {
    return BodySource{false, {}, fd, offset, length};
  }

  bool in_memory = false;
  std::string_view bytes;  // in memory
  int fd = -1;             // otherwise
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t sent = 0;  // how far into the body libcurl has read
  // Set when the file could not be read: the errno, or 0 when the file ended before the span did.
  std::optional<int> read_error;
};

// Reads the request body through `source`, sent once: a rewind that would send bytes again is refused, so
// that libcurl cannot repeat a request by itself. `source` must outlive the request.
void set_body_reader(CURL* curl, BodySource& source);

// Makes the request an upload of `source` (a PUT unless the caller names another method), its length
// announced, read as set_body_reader does.
void set_upload_body(CURL* curl, BodySource& source);

// A libcurl write callback that drops what it is given.
std::size_t discard_body(char* data, std::size_t size, std::size_t count, void* unused);

}  // namespace trovalex
