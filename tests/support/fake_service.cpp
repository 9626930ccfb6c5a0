/*
 * An HTTPS server on a loopback port that answers tests from a script and records what it was
 * asked. The constructor makes a throwaway authority and server certificate, binds a free port and
 * starts the accept thread, which gives each connection its own worker. A worker reads a request,
 * records it, takes a queued reply or else asks the handler, and sends it with the cuts, delays or
 * floods the reply calls for. Script and record share one mutex, and socket waits and sleeps give
 * way to a stop flag so that the destructor can join the threads. The upload assembler turns
 * requests into replies while piecing files together by target.
 */
#include "fake_service.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace trovalex::testing {

namespace {

// Bounds the request head and the lines of a chunked body; `kMaxBody` bounds a declared length and
// the running total of chunks.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;
// The longest a single poll lasts, and so about how late a blocked socket wait notices the stop
// flag.
constexpr int kPollMs = 50;

bool iequals(std::string_view a, std::string_view b) {
  // The form of `equal` with four iterators also compares lengths, so a mere prefix doesn't match.
  // The casts matter because `tolower` is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Strips spaces and tabs, nothing else. The result is a view into the argument, which must outlive
// it.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

[[noreturn]] void fail(const std::string& what) {
  std::string message = "fake service: " + what;
  // Takes the oldest error OpenSSL has queued on this thread, if there is one. The queue is
  // cleared afterwards so that a later failure doesn't report a stale cause.
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  throw std::runtime_error(message);
}

// The release function is a template argument, so the deleter holds no state and each alias below
// names its own OpenSSL free call.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;

KeyPtr make_key() {
  KeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // OpenSSL's EVP calls report failure as zero or a negative number, hence `<= 0` rather than a
  // test for false.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") <= 0)
    fail("key setup");
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) <= 0) fail("key generation");
  return KeyPtr(key);
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  // `X509_add_ext` stores a copy, so `ext` still frees its own object; -1 appends at the end.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail(std::string("extension ") + OBJ_nid2sn(nid));
}

// Signed by `issuer` (with `issuer_key`), or by itself when `issuer` is null.
CertPtr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                  const std::vector<std::pair<int, const char*>>& extensions) {
  CertPtr cert(X509_new());
  if (!cert) fail("certificate");
  X509_set_version(cert.get(), X509_VERSION_3);

  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) fail("serial");
  // The shift clears the top bit and the final OR rules out zero, so the serial is a positive
  // number of at most 63 bits. A random 0 becomes 1, and 6 becomes 3.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), (serial >> 1) | 1);

  // Starting an hour (3600 s) in the past keeps a clock that runs slightly behind from finding the
  // certificate not yet valid. It ends three days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60L * 60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3L * 24 * 60 * 60);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Trovalex Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  // For a self-signed certificate the signer is the certificate itself, so its subject must be
  // filled in before the issuer name is copied from it.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (X509_set_pubkey(cert.get(), key) != 1) fail("public key");

  // The context lets "hash" be computed from the subject's public key and "keyid" from the
  // signer's key identifier. The public key must therefore be set already, and the authority must
  // carry its own identifier before it issues others.
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions)
    add_extension(cert.get(), &ctx, nid, value);

  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) fail("signing");
  return cert;
}

// Writes the certificate when there is one and otherwise the private key, without a passphrase. A
// failed write throws through `fail`.
void write_pem(const std::filesystem::path& file, X509* cert, EVP_PKEY* key) {
  BioPtr out(BIO_new_file(file.c_str(), "w"));
  if (!out) fail("cannot write " + file.string());
  const bool ok = cert != nullptr
                      ? PEM_write_bio_X509(out.get(), cert) == 1
                      : PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (!ok) fail("cannot write " + file.string());
}

int alpn_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  // ALPN lists names with a length byte in front: 8, then the eight characters of "http/1.1", nine
  // bytes in all. `sizeof - 1` leaves out the literal's closing NUL.
  static const unsigned char kHttp11[] = "\x08http/1.1";
  unsigned char* selected = nullptr;
  // With no protocol in common the handshake goes on without ALPN instead of failing.
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11 - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// A status outside this list still gets a phrase, so a test may script an unusual code and the
// status line stays well formed.
const char* reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// The handler in force until a test sets one, and again after a test sets an empty one.
ScriptedReply default_reply(const RecordedRequest&) {
  ScriptedReply reply;
  reply.body = R"({"data":null})";
  return reply;
}

}  // namespace

// Returns the first match in order of arrival. A missing header and an empty one both give an
// empty string; `has_header` tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return std::string(trim(value));
  return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// State shared by the test's thread, the accept thread and the workers. The certificate path,
// port, socket and TLS context are set before the accept thread starts and stay unchanged while
// threads run, so they are read without a lock.
struct FakeService::Impl {
  std::filesystem::path ca_file;
  int port = 0;
  int listen_fd = -1;
  SslCtxPtr ssl_ctx;

  // Atomic because the poll loops read it without a lock; the mutex and condition variable beside
  // it serve the sleeps, which must wake at once.
  std::atomic<bool> stopping{false};
  std::mutex stop_mutex;
  std::condition_variable stop_cv;

  mutable std::mutex mutex;  // guards the fields below
  std::vector<RecordedRequest> requests;
  std::deque<ScriptedReply> queued;
  Handler handler = default_reply;
  bool record_bodies = true;
  bool keep_alive = false;
  int connections = 0;
  // Armed by `cut_next_body` and disarmed by the first request whose declared length exceeds it.
  std::optional<std::size_t> cut_body_at;
  std::function<std::size_t(const RecordedRequest&)> body_pace;

  struct Worker {
    std::thread thread;
    // Shared with the thread, so the flag stays valid while the vector moves or erases its
    // workers.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;  // touched by the accept thread, then by the destructor once that has ended
  std::thread acceptor;

  void accept_loop();
  void serve(int fd);

  // Waits until `fd` is ready for `events`; false once the service is stopping.
  bool wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    while (!stopping) {
      // Short polls instead of one endless wait let the loop see the stop flag. A positive result
      // may also mean an error or a hang-up, which the read or write that follows will report.
      const int n = poll(&p, 1, kPollMs);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    return false;
  }

  // Sleeps for `delay`, cut short when the service stops; true when the whole delay passed.
  bool sleep_for(std::chrono::milliseconds delay) {
    std::unique_lock lock(stop_mutex);
    // The predicate is tested before waiting too, so a stop that came earlier ends the sleep at
    // once. `wait_for` returns the predicate's value, true when stopping, hence the negation.
    return !stop_cv.wait_for(lock, delay, [this] { return stopping.load(); });
  }

  // Records the request, then picks the answer: queued replies go first, in order, and the handler
  // answers once the queue is empty.
  ScriptedReply next_reply(const RecordedRequest& request) {
    Handler current;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      // Just the recorded copy loses its body; the handler still receives the request whole.
      if (!record_bodies) requests.back().body.clear();
      if (!queued.empty()) {
        ScriptedReply reply = std::move(queued.front());
        queued.pop_front();
        return reply;
      }
      // Copied so that the call below runs without the lock. A handler may then use the service's
      // own methods without deadlock, and a slow one doesn't hold up other connections. It may run
      // on several workers at the same time.
      current = handler;
    }
    return current(request);
  }
};

namespace {

// One accepted connection on a non-blocking socket; every wait gives way when the service stops.
class Connection {
 public:
  // Borrows all three: `serve` frees the TLS object and the worker closes the socket afterwards.
  Connection(FakeService::Impl& service, int fd, SSL* ssl) : service_(service), fd_(fd), ssl_(ssl) {}

  bool handshake() {
    return drive([this] { return SSL_accept(ssl_); });
  }

  // Appends what arrives next to the input; false at the end of the stream or on an error.
  bool read_more() {
    char chunk[16 * 1024];
    std::size_t n = 0;
    if (!drive([&] { return SSL_read_ex(ssl_, chunk, sizeof chunk, &n); })) return false;
    input_.append(chunk, n);
    return true;
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      std::size_t n = 0;
      // When the socket is full, `drive` repeats the call with the same pointer and length, as
      // OpenSSL requires for a retried write.
      if (!drive([&] { return SSL_write_ex(ssl_, data.data(), data.size(), &n); })) return false;
      data.remove_prefix(n);
    }
    return true;
  }

  // Sends close_notify, then lets the peer read everything before the socket goes.
  void finish() {
    // Zero means that close_notify was sent and the peer's has not come yet, which is enough here.
    // The peer's is not waited for at the TLS level.
    if (SSL_shutdown(ssl_) < 0) ERR_clear_error();
    ::shutdown(fd_, SHUT_WR);
    // Closing a socket with unread input makes the kernel send a reset, which could destroy the
    // reply before the client has read it. So whatever the client still sends is read and dropped
    // until it closes; the deadline is tested between reads.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char sink[4096];
    while (std::chrono::steady_clock::now() < until && service_.wait_for(fd_, POLLIN)) {
      const ssize_t n = recv(fd_, sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  }

  // The request head without its blank line; nullopt when the peer went away or it is too long.
  std::optional<std::string> read_head() {
    std::size_t end;
    while ((end = input_.find("\r\n\r\n")) == std::string::npos) {
      if (input_.size() > kMaxHead || !read_more()) return std::nullopt;
    }
    // The loop tests the size before it reads, so the last read may have carried the head past the
    // limit.
    if (end + 4 > kMaxHead) return std::nullopt;
    std::string head = input_.substr(0, end);
    // Bytes after the blank line stay in `input_`: they are the start of the body or of the next
    // request.
    input_.erase(0, end + 4);
    return head;
  }

  // Appends to `out`, which lets `read_chunked` gather its pieces in one string. On failure `out`
  // is unchanged, and a size of zero succeeds without reading.
  bool read_exact(std::size_t size, std::string& out) {
    while (input_.size() < size)
      if (!read_more()) return false;
    out.append(input_, 0, size);
    input_.erase(0, size);
    return true;
  }

  // The same, taking no more from the connection than `bytes_per_second` allows since the call began (give
  // or take one TLS record): what the peer sent beyond that stays in the kernel's buffers.
  bool read_paced(std::size_t size, std::string& out, std::size_t bytes_per_second) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t taken = 0;
    while (taken < size) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      // The allowance grows with the time since the start: at 50000 bytes per second, 20 ms allow
      // 20 * 50000 / 1000 = 1000 bytes. In the first millisecond it is zero, so the loop begins
      // with a short sleep.
      const auto allowed = static_cast<std::size_t>(elapsed.count()) * bytes_per_second / 1000;
      if (taken >= allowed) {
        if (!service_.sleep_for(std::chrono::milliseconds(20))) return false;
        continue;
      }
      if (input_.empty() && !read_more()) return false;
      // The smallest of what is buffered, what the body still lacks and what the pace allows. The
      // second keeps bytes of a following request in `input_`.
      const std::size_t n = std::min({input_.size(), size - taken, allowed - taken});
      out.append(input_, 0, n);
      input_.erase(0, n);
      taken += n;
    }
    return true;
  }

  // One line without its CRLF. An empty line gives an empty string, which ends the trailer,
  // whereas nullopt means that the stream ended or the line was too long.
  std::optional<std::string> read_line() {
    std::size_t end;
    while ((end = input_.find("\r\n")) == std::string::npos) {
      if (input_.size() > kMaxHead || !read_more()) return std::nullopt;
    }
    std::string line = input_.substr(0, end);
    input_.erase(0, end + 2);
    return line;
  }

  bool read_chunked(std::string& out) {
    for (;;) {
      const auto line = read_line();
      if (!line) return false;
      // A chunk extension after ';' is dropped; without one, `find` gives npos and the whole line
      // is kept. "1A;x=1" leaves "1A", read as hexadecimal: 26 bytes.
      const std::string_view digits = trim(std::string_view(*line).substr(0, line->find(';')));
      std::size_t size = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      // The number must fill the field: "1G" stops at the 'G' and is refused, and so is an empty
      // field.
      if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) return false;
      if (size == 0) break;
      // The cap counts the chunks gathered so far as well as this one.
      if (out.size() + size > kMaxBody || !read_exact(size, out)) return false;
      std::string crlf;
      // Each chunk's data ends with its own CRLF; anything else means that the size and the data
      // disagree.
      if (!read_exact(2, crlf) || crlf != "\r\n") return false;
    }
    // The fields are read and dropped, so that the next request on a kept connection starts at the
    // right byte.
    for (;;) {  // trailer fields, up to the blank line
      const auto line = read_line();
      if (!line) return false;
      if (line->empty()) return true;
    }
  }

 private:
  // Repeats one OpenSSL call until it succeeds or fails for good. TLS may need to write during a
  // read and the reverse, so the wait follows what `SSL_get_error` asks for and not the kind of
  // call.
  template <typename Op>
  bool drive(Op op) {
    for (;;) {
      // `SSL_get_error` also looks at this thread's error queue, where a leftover entry would make
      // a plain retry look like a failure.
      ERR_clear_error();
      const int rc = op();
      if (rc > 0) return true;
      switch (SSL_get_error(ssl_, rc)) {
        case SSL_ERROR_WANT_READ:
          if (!service_.wait_for(fd_, POLLIN)) return false;
          break;
        case SSL_ERROR_WANT_WRITE:
          if (!service_.wait_for(fd_, POLLOUT)) return false;
          break;
        // An orderly close by the peer and a real error both land here; callers treat them alike.
        default:
          ERR_clear_error();
          return false;
      }
    }
  }

  FakeService::Impl& service_;
  int fd_;
  SSL* ssl_;
  std::string input_;
};

// Splits a head as `read_head` returns it, without the final blank line. A header line with no
// colon or no name refuses the whole request, and nullopt makes `serve` drop the connection.
std::optional<RecordedRequest> parse_head(const std::string& head) {
  RecordedRequest request;
  std::string_view rest(head);
  const auto line_end = rest.find("\r\n");
  const std::string_view request_line = rest.substr(0, line_end);
  rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);

  // The method ends at the first space and the target at the last, so "GET /a b HTTP/1.1" gives
  // the target "/a b". With a single space both positions coincide and the line is refused. The
  // protocol version is not examined.
  const auto first_space = request_line.find(' ');
  const auto last_space = request_line.rfind(' ');
  if (first_space == std::string_view::npos || last_space == first_space) return std::nullopt;
  request.method = std::string(request_line.substr(0, first_space));
  request.target = std::string(request_line.substr(first_space + 1, last_space - first_space - 1));

  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    // The last line has no CRLF, since `read_head` cut there; npos then empties `rest` and ends
    // the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

}  // namespace

void FakeService::Impl::accept_loop() {
  while (!stopping) {
    pollfd p{listen_fd, POLLIN, 0};
    // The timeout brings the loop back to the stop flag. The listening socket is non-blocking, so
    // a client that gives up between the poll and the accept can't block the thread.
    if (poll(&p, 1, kPollMs) <= 0) continue;
    // The accepted socket must be non-blocking too: `drive` relies on calls that return with a
    // wish to read or write instead of blocking.
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex);
      ++connections;
    }

    // Joins workers that have flagged their end, so finished threads don't pile up over a long
    // run. The others are left alone, because joining them would stop new connections from being
    // accepted.
    std::erase_if(workers, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back({std::thread([this, fd, done] {
                         // The order matters: `serve` has freed its TLS object before the socket
                         // closes, and the flag comes last, so a join after it waits just for the
                         // thread to exit.
                         serve(fd);
                         ::close(fd);
                         done->store(true);
                       }),
                       done});
  }
}

// Handles the requests of one connection in turn. Returning is how a connection is dropped, as the
// worker then closes the socket; paths that owe the client an orderly end call `finish` first.
void FakeService::Impl::serve(int fd) {
  SslPtr ssl(SSL_new(ssl_ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return;
  Connection conn(*this, fd, ssl.get());
  if (!conn.handshake()) return;

  for (;;) {
    const auto head = conn.read_head();
    if (!head) return;
    auto request = parse_head(*head);
    if (!request) return;

    // Chunked framing takes precedence over a Content-Length. With neither, the length stays zero
    // and the body is empty.
    const bool chunked = lower(request->header("Transfer-Encoding")).find("chunked") != std::string::npos;
    std::size_t length = 0;
    if (!chunked && request->has_header("Content-Length")) {
      const std::string value = request->header("Content-Length");
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // The whole value must be a decimal number within the cap: "12x" drops the connection
      // without an answer.
      if (ec != std::errc() || ptr != value.data() + value.size() || length > kMaxBody) return;
    }
    // A client that sent this header may hold its body back until told to go on, so the interim
    // answer must precede the reads below.
    if ((chunked || length > 0) && iequals(request->header("Expect"), "100-continue") &&
        !conn.write_all("HTTP/1.1 100 Continue\r\n\r\n"))
      return;
    std::optional<std::size_t> cut;
    {
      std::lock_guard lock(mutex);
      // Taking the value disarms the cut, so it strikes once. Armed at 1000, it cuts a body of
      // 4000 bytes but lets one of exactly 1000 pass and stays armed; chunked bodies leave it
      // armed too.
      if (cut_body_at && !chunked && length > *cut_body_at) cut = std::exchange(cut_body_at, std::nullopt);
    }
    if (cut) {
      // The shortened request is recorded here and not through `next_reply`, so no queued reply is
      // used up and the client gets no answer.
      if (conn.read_exact(*cut, request->body)) {
        std::lock_guard lock(mutex);
        requests.push_back(*request);
      }
      conn.finish();
      return;
    }
    std::function<std::size_t(const RecordedRequest&)> pace_of;
    {
      std::lock_guard lock(mutex);
      pace_of = body_pace;
    }
    // The callback runs outside the lock and sees the head with the body still empty. Zero means
    // full speed, and chunked bodies are not paced.
    const std::size_t pace = pace_of && !chunked ? pace_of(*request) : 0;
    if (chunked    ? !conn.read_chunked(request->body)
        : pace > 0 ? !conn.read_paced(length, request->body, pace)
                   : !conn.read_exact(length, request->body))
      return;

    ScriptedReply reply;
    try {
      reply = next_reply(*request);
    } catch (...) {
      return;  // a throwing handler drops the connection
    }
    // The delay comes before the first byte of the reply, with the request already recorded. It
    // returns false when the service is stopping.
    if (reply.delay.count() > 0 && !sleep_for(reply.delay)) return;
    if (reply.close_without_reply) return;

    bool keep = false;
    {
      std::lock_guard lock(mutex);
      // A connection is kept just for replies with ordinary framing; the scripted faults and
      // missing lengths listed here are finished by closing it.
      keep = keep_alive && !reply.no_length && !reply.cut_body && !reply.cut_after && !reply.endless_body &&
             reply.drip.count() == 0 && reply.flood == 0;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [name, value] : reply.headers)
      out += name + ": " + value + "\r\n";
    // Endless and flooded bodies announce no length, as the end of the connection is their end. A
    // reply shortened by `cut_after` still announces the full size, so the client can tell that
    // bytes are missing.
    if (!reply.no_length && !reply.endless_body && reply.flood == 0)
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += keep ? "\r\n" : "Connection: close\r\n\r\n";
    if (reply.endless_body) {
      // The body ends when the connection does, and this end never closes it.
      if (!conn.write_all(out)) return;
      // Sixteen bytes about every 20 ms, until the client goes away or the service stops.
      while (conn.write_all("0123456789abcdef") && sleep_for(std::chrono::milliseconds(20))) {
      }
      return;
    }
    if (reply.flood > 0) {
      if (!conn.write_all(out)) return;
      // One block is sent repeatedly, so a huge body needs little memory. The last piece is
      // trimmed: a flood of 100000 bytes goes out as 65536 and then 34464.
      const std::string block(64 * 1024, 'f');
      for (std::size_t sent = 0; sent < reply.flood; sent += block.size())
        if (!conn.write_all(std::string_view(block).substr(0, std::min(block.size(), reply.flood - sent))))
          return;
      conn.finish();
      return;
    }
    if (reply.cut_body) {
      // Half the body, then the connection goes without a TLS close: the client sees a cut transfer.
      conn.write_all(out + reply.body.substr(0, reply.body.size() / 2));
      return;
    }
    // The head goes out at once, then the body one byte per write with the pause before each. A
    // HEAD request has no body to drip and takes the ordinary path below.
    if (reply.drip.count() > 0 && request->method != "HEAD") {
      if (!conn.write_all(out)) return;
      for (const char byte : reply.body) {
        if (!sleep_for(reply.drip) || !conn.write_all(std::string(1, byte))) return;
      }
      conn.finish();
      return;
    }
    // A reply to HEAD keeps its headers, length included, but carries no body. A body shortened
    // here is followed by an orderly TLS close, unlike `cut_body`, which ends without one.
    if (request->method != "HEAD") out += reply.body.substr(0, reply.cut_after.value_or(reply.body.size()));
    if (!keep) {
      if (conn.write_all(out)) conn.finish();
      return;
    }
    // On a kept connection the loop then looks for the next request, which may already be in the
    // input buffer.
    if (!conn.write_all(out)) return;
  }
}

FakeService::FakeService(const std::filesystem::path& cert_dir) : impl_(std::make_unique<Impl>()) {
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up early must not end the test run

  // The authority signs itself and then the server certificate, so a client that trusts `ca.pem`
  // accepts this server. Keys are new for each instance.
  const KeyPtr ca_key = make_key();
  const CertPtr ca_cert = make_cert(ca_key.get(), "Trovalex Test Authority", nullptr, nullptr,
                                    {{NID_basic_constraints, "critical,CA:TRUE"},
                                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                     {NID_subject_key_identifier, "hash"}});
  const KeyPtr server_key = make_key();
  // Clients match the host against the alternative names, so the address used by `base_url` must
  // be listed as an IP entry and not just as a name.
  const CertPtr server_cert = make_cert(server_key.get(), "localhost", ca_cert.get(), ca_key.get(),
                                        {{NID_basic_constraints, "critical,CA:FALSE"},
                                         {NID_key_usage, "critical,digitalSignature"},
                                         {NID_ext_key_usage, "serverAuth"},
                                         {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                         {NID_subject_key_identifier, "hash"},
                                         {NID_authority_key_identifier, "keyid:always"}});

  std::filesystem::create_directories(cert_dir);
  impl_->ca_file = cert_dir / "ca.pem";
  write_pem(impl_->ca_file, ca_cert.get(), nullptr);
  write_pem(cert_dir / "server.pem", server_cert.get(), nullptr);
  write_pem(cert_dir / "server-key.pem", nullptr, server_key.get());

  impl_->ssl_ctx.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = impl_->ssl_ctx.get();
  // The context takes its own references to the certificate and key, so the local ones may be
  // freed when the constructor ends.
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx, server_cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, server_key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    fail("TLS context");
  SSL_CTX_set_alpn_select_cb(ctx, alpn_http11, nullptr);

  impl_->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl_->listen_fd < 0) throw std::runtime_error("fake service: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one; `getsockname` then overwrites `addr` with the port
  // it gave.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // A constructor that throws runs no destructor, so the socket is closed by hand on failure. Once
  // `listen` succeeds, clients can connect even before the accept thread runs.
  if (bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl_->listen_fd, 64) != 0 ||
      getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(impl_->listen_fd);
    throw std::runtime_error("fake service: cannot listen on 127.0.0.1");
  }
  impl_->port = ntohs(addr.sin_port);
  // Started last, since the thread reads the socket and the TLS context without a lock. It holds a
  // plain pointer to the state, which stays alive until the destructor has joined it.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeService::~FakeService() {
  {
    // Setting the flag under the mutex of the sleeps prevents a worker from testing it, missing
    // the notification and sleeping out its whole delay.
    std::lock_guard lock(impl_->stop_mutex);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  // The accept thread goes first: it alone adds and erases workers, so the list is stable for the
  // loop that follows. The listening socket closes after both, when no thread uses it.
  impl_->acceptor.join();
  for (auto& worker : impl_->workers)
    worker.thread.join();
  ::close(impl_->listen_fd);
}

std::string FakeService::base_url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}

int FakeService::port() const {
  return impl_->port;
}

std::filesystem::path FakeService::ca_file() const {
  return impl_->ca_file;
}

void FakeService::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = handler ? std::move(handler) : Handler(default_reply);
}

// Adds to the replies still waiting, in the order given. With several connections open, whichever
// worker asks first takes the next one.
void FakeService::queue(std::vector<ScriptedReply> replies) {
  std::lock_guard lock(impl_->mutex);
  for (auto& reply : replies)
    impl_->queued.push_back(std::move(reply));
}

// Returns a copy, which the test can examine while workers go on recording.
std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void FakeService::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

void FakeService::cut_next_body(std::size_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->cut_body_at = bytes;
}

void FakeService::set_keep_alive(bool keep) {
  // Read anew for each reply, so a change also reaches connections that are already open.
  std::lock_guard lock(impl_->mutex);
  impl_->keep_alive = keep;
}

int FakeService::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

void FakeService::set_body_pace(std::function<std::size_t(const RecordedRequest& head)> pace) {
  std::lock_guard lock(impl_->mutex);
  impl_->body_pace = std::move(pace);
}

void FakeService::set_record_bodies(bool keep) {
  std::lock_guard lock(impl_->mutex);
  impl_->record_bodies = keep;
}

std::optional<ContentRange> parse_content_range(const std::string& value) {
  std::string_view text = trim(value);
  if (text.rfind("bytes ", 0) != 0) return std::nullopt;
  text.remove_prefix(6);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Requires digits up to the end of the field, so an empty or overflowing number is refused as
    // well.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return n;
  };
  ContentRange range;
  const auto size = number(text.substr(slash + 1));
  if (!size) return std::nullopt;
  range.size = *size;
  const std::string_view span = text.substr(0, slash);
  if (span == "*") return range;
  const auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  range.first = number(span.substr(0, dash));
  range.last = number(span.substr(dash + 1));
  if (!range.first || !range.last) return std::nullopt;
  return range;
}

// Plays a resumable upload. For a total of 300, a first piece "bytes 0-99/300" is stored and
// answered with 308 and "bytes=0-99", so the client goes on at 100. Once 300 bytes are held the
// answer is 200 with an id made from the size held.
ScriptedReply UploadAssembler::resumable(const RecordedRequest& request) {
  const auto range = parse_content_range(request.header("Content-Range"));
  if (!range) return {400, "{}"};
  std::lock_guard lock(mutex_);
  std::string& held = files_[request.target];
  if (range->first && *range->first == held.size()) held += request.body;
  if (held.size() >= range->size) return {200, R"({"id":"video-)" + std::to_string(held.size()) + R"("})"};
  ScriptedReply reply{308, ""};
  reply.content_type.clear();
  // The range names the last byte held, hence the minus one. With nothing held the header is left
  // out, as no range can express zero bytes.
  if (!held.empty()) reply.headers = {{"Range", "bytes=0-" + std::to_string(held.size() - 1)}};
  return reply;
}

// Pieces of a file where each answer is a plain 200. One that doesn't start at the end of the held
// data is answered the same way but not stored, which `file` then reveals.
ScriptedReply UploadAssembler::ranged(const RecordedRequest& request) {
  const auto range = parse_content_range(request.header("Content-Range"));
  if (!range || !range->first) return {400, "{}"};
  std::lock_guard lock(mutex_);
  std::string& held = files_[request.target];
  if (*range->first == held.size()) held += request.body;
  return {200, "{}"};
}

// The body replaces whatever this target held, so sending it again has the same result.
ScriptedReply UploadAssembler::whole(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  files_[request.target] = request.body;
  return {200, "{}"};
}

// An unknown target and an empty file both give an empty string. The lookup uses `find`, so asking
// creates no entry.
std::string UploadAssembler::file(const std::string& target) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(target);
  return it == files_.end() ? std::string() : it->second;
}

int FakeService::closed_port() {
  // The port stays bound, never listening, for the life of the process: connections to it are refused,
  // and no other program or test running beside this one can be given it meanwhile.
  static const int port = [] {
    // The descriptor is left open on success, since closing it would release the port. The
    // static's initializer runs once even if several threads ask together; if it throws, the next
    // call tries again.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("fake service: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      throw std::runtime_error("fake service: cannot bind 127.0.0.1");
    }
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  return port;
}

}  // namespace trovalex::testing
