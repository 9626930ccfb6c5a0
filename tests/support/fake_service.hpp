// A scriptable stand-in for the service: HTTPS on 127.0.0.1 with a certificate authority and a server
// certificate made when it starts. It records every request (method, path, headers in the order they were
// sent, body) and answers each with the reply its handler returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trovalex::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path with its query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received, names as sent
  std::string body;

  // The first value of a header, compared without regard to case; empty when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};    // waits this long before answering
  bool close_without_reply = false;      // drops the connection after reading the request
  bool no_length = false;                // sends no Content-Length: the body ends when the connection closes
  std::optional<std::size_t> cut_after;  // announces the whole body, sends this many bytes and hangs up
  std::vector<std::pair<std::string, std::string>> headers;  // more reply headers, in order
  bool cut_body =
      false;  // announces the whole body, sends half of it and drops the connection without a TLS close
  bool endless_body = false;          // sends no length, then a few bytes every 20 ms until the client goes
  std::chrono::milliseconds drip{0};  // sends the body a byte at a time, this long apart
  std::size_t flood = 0;              // sends no length, then this many bytes as fast as they go, and closes
};

class FakeService {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  // Starts listening on 127.0.0.1 on a free port; the certificates go to `cert_dir`.
  explicit FakeService(const std::filesystem::path& cert_dir);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  int port() const;
  // PEM file of the authority that signed the server's certificate.
  std::filesystem::path ca_file() const;

  // Every request is answered by this (default: 200 with {"data":null}).
  void set_handler(Handler handler);
  // Answers the next requests with these replies in order, then with the handler.
  void queue(std::vector<ScriptedReply> replies);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();
  // Whether recorded requests keep their bodies (default true); large uploads may leave them out.
  void set_record_bodies(bool keep);

  // Whether a connection stays open for the client's next request after a whole reply (default false:
  // every reply closes its connection).
  void set_keep_alive(bool keep);
  // How many connections have been accepted so far.
  int connections() const;

  // The next request whose body is longer than `bytes` has only that much read (and recorded); then its
  // connection is closed without an answer, the TLS session ended cleanly.
  void cut_next_body(std::size_t bytes);

  // How fast each request's body is read, in bytes a second, chosen from its head (0: as fast as it comes).
  // A slow reader: the client's bytes wait in the kernel's buffers, which drain at this pace.
  void set_body_pace(std::function<std::size_t(const RecordedRequest& head)> pace);

  // A port of 127.0.0.1 on which nothing listens, held by this process so that nothing else takes it.
  static int closed_port();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Plays a platform's upload address and rebuilds each upload's file, one per request target:
// `resumable` answers like YouTube (308 with the Range held until the last byte, then 200 with the video's
// "id"; a "bytes */size" probe gets the same), `ranged` stores each Content-Range chunk at its offset
// (TikTok) and `whole` keeps the body (a single PUT). Bytes that do not continue what is held are not kept.
class UploadAssembler {
 public:
  ScriptedReply resumable(const RecordedRequest& request);
  ScriptedReply ranged(const RecordedRequest& request);
  ScriptedReply whole(const RecordedRequest& request);
  // The bytes held for a target (path with query).
  std::string file(const std::string& target) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
};

// "bytes 5-9/20" → {5, 9, 20}; "bytes */20" → {nullopt, nullopt, 20}; nullopt when unreadable.
struct ContentRange {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;
  std::uint64_t size = 0;
};
std::optional<ContentRange> parse_content_range(const std::string& value);

}  // namespace trovalex::testing
