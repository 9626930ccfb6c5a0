#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.hpp"

namespace trovalex::testing {

// A connection to a loopback server ("127.0.0.1" or "::1") whose reads give up after 10 s, so that a server
// that never answers fails a test instead of holding it. Invalid when nothing accepts.
UniqueFd connect_loopback(const std::string& address, int port);

// Everything the server sends until it closes the connection (or stops answering for 10 s).
std::string read_to_end(const UniqueFd& fd);

// Sends `text` whole on the connection (a test expectation fails when it cannot).
void send_text(const UniqueFd& fd, const std::string& text);

// Local peers that keep connections to a server busy: `dripping` of them send a request head one byte
// every `interval` and never finish it, `silent` ones send nothing at all. All are connected when the
// constructor returns; they stop and close when the object goes.
class SlowClients {
 public:
  SlowClients(const std::string& address, int port, int dripping, int silent,
              std::chrono::milliseconds interval = std::chrono::seconds(2));
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  std::size_t connected() const { return connected_; }
  // Whether the server has answered or closed none of the connections yet.
  bool all_waiting() const;

 private:
  void drip();

  std::vector<UniqueFd> dripping_;
  std::vector<UniqueFd> silent_;
  std::size_t connected_ = 0;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::thread dripper_;
};

}  // namespace trovalex::testing
