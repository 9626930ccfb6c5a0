// PUTs of bytes of a clip file to a platform's upload address: https only, no redirect followed, none of the
// service's headers, the bounds of each whole request given by the caller. Each request goes on a connection
// of its own, so that none is ever sent again behind the caller's back; the handle kept for a whole upload
// keeps its TLS sessions, so every handshake after the first is a short one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/transfer.hpp"

namespace trovalex {

// Bytes [offset, offset + length) of an open file, read as they are sent: no piece is held in memory.
struct FileSpan {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // 0: an empty body (Content-Length 0)
};

struct UploadRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  FileSpan body;
  TransferLimits limits;
  bool keep_answer_body = false;  // only a final answer that the caller reads needs its body
};

struct UploadAnswer {
  // Set when no whole answer came (connection, name resolution, TLS, time-out, a cut transfer).
  std::optional<std::string> transport_error;
  // Set when the file could not be read while it was sent ("lecture du clip impossible : …").
  std::optional<std::string> read_error;
  int status = 0;
  std::string body;
  std::optional<std::string> range;  // the answer's Range header
};

class UploadConnection {
 public:
  UploadConnection();
  UploadConnection(const UploadConnection&) = delete;
  UploadConnection& operator=(const UploadConnection&) = delete;
  ~UploadConnection();

  UploadAnswer put(const UploadRequest& request);

 private:
  void* curl_ = nullptr;
};

}  // namespace trovalex
