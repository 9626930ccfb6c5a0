// The bodies of a transfer as libcurl asks for them: a request body read from memory or from an open file,
// and an answer body kept as text up to a limit, or dropped.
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

// Makes the request an upload of `source` (a PUT unless the caller names another method): its length
// announced, read through `source`, and rewound when libcurl sends it again from its start (after an
// interim answer, or on a kept connection found closed). `source` must outlive the request.
void set_upload_body(CURL* curl, BodySource& source);

// An answer body kept in `text`; past `limit` bytes the transfer ends as a failed one, with `over_limit` set.
struct TextSink {
  std::string* text = nullptr;
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  bool over_limit = false;
};

// libcurl write callbacks: into the TextSink given as data, or nowhere.
std::size_t write_to_text(char* data, std::size_t size, std::size_t count, void* user);
std::size_t discard_body(char* data, std::size_t size, std::size_t count, void* unused);

}  // namespace trovalex
