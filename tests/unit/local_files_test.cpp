/*
 * Checks how local media files reach the page: which bytes a Range header yields, which paths may
 * be served, how paths are percent-coded, and the server that joins these over a real socket. The
 * first three tests call the functions directly, with tables or literal strings. The last one
 * starts a server on loopback, takes its port and a file's url from it, and sends raw HTTP
 * requests so that status lines, headers and bodies are compared byte for byte.
 */
#include "app/local_files.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/media_server.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using testing::TempDir;

// One header against a file of `size` bytes, with the plan expected from it.
struct RangeCase {
  const char* header;  // null: no header
  std::uint64_t size;
  int status;
  // First and last offsets, both inclusive: {0, 99} is 100 bytes.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
  // Empty for a 200 and for several parts, where no single range describes the reply.
  const char* content_range;
};

// Ranges share one budget of 1,024,000 bytes, spent in header order. With 0-999999,2000000-2999999
// the first takes 1,000,000 and leaves 24,000, so the second ends at 2023999. When the first takes
// it all, the second is dropped and the plan has a single part.
TEST(RangePlanner, Table) {
  const RangeCase cases[] = {
      {nullptr, 1000, 200, {{0, 999}}, ""},
      {"bytes=0-99", 1000, 206, {{0, 99}}, "bytes 0-99/1000"},
      {"Bytes=10-19", 1000, 206, {{10, 19}}, "bytes 10-19/1000"},
      {"bytes=0-", 5'000'000, 206, {{0, 1'023'999}}, "bytes 0-1023999/5000000"},
      {"bytes=0-4999999", 5'000'000, 206, {{0, 1'023'999}}, "bytes 0-1023999/5000000"},
      {"bytes=100-99999999", 1000, 206, {{100, 999}}, "bytes 100-999/1000"},  // end past the file
      {"bytes=999-", 1000, 206, {{999, 999}}, "bytes 999-999/1000"},
      {"bytes=1000-", 1000, 416, {}, "bytes */1000"},
      {"bytes=5000-6000", 1000, 416, {}, "bytes */1000"},
      {"bytes=0-0", 0, 416, {}, "bytes */0"},
      {"bytes=-500", 1000, 206, {{500, 999}}, "bytes 500-999/1000"},
      {"bytes=-5000", 1000, 206, {{0, 999}}, "bytes 0-999/1000"},
      {"bytes=0-1,5-6", 1000, 206, {{0, 1}, {5, 6}}, ""},
      {"bytes=0-999999,2000000-2999999", 5'000'000, 206, {{0, 999'999}, {2'000'000, 2'023'999}}, ""},
      {"bytes=0-1023999,2000000-2000001", 5'000'000, 206, {{0, 1'023'999}}, "bytes 0-1023999/5000000"},
      {"bytes=0-1, 5000-6000", 1000, 206, {{0, 1}}, "bytes 0-1/1000"},
      {"bytes=5000-6000,7000-", 1000, 416, {}, "bytes */1000"},
      // Unreadable headers are ignored: the whole file.
      {"bytes=abc", 1000, 200, {{0, 999}}, ""},
      {"items=0-1", 1000, 200, {{0, 999}}, ""},
      {"bytes=5-1", 1000, 200, {{0, 999}}, ""},
      {"bytes=", 1000, 200, {{0, 999}}, ""},
      {"bytes=-0", 1000, 200, {{0, 999}}, ""},
      {"bytes=1-2,", 1000, 200, {{0, 999}}, ""},
      {"bytes=0x10-20", 1000, 200, {{0, 999}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "<none>");
    const auto header = c.header ? std::optional<std::string>(c.header) : std::nullopt;
    const RangePlan plan = plan_range(header, c.size);
    EXPECT_EQ(plan.status, c.status);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
    for (const auto& p : plan.parts)
      parts.emplace_back(p.first, p.last);
    EXPECT_EQ(parts, c.parts);
    // Counts the parts that survive, not those asked for: "0-1, 5000-6000" on 1000 bytes is a
    // plain single range.
    EXPECT_EQ(plan.multipart, c.parts.size() > 1);
    EXPECT_EQ(plan.content_range, c.content_range);
    // The cap holds for the sum of the parts, and only for a 206: a 200 plans the whole file
    // whatever its size.
    std::uint64_t total = 0;
    for (const auto& p : plan.parts)
      total += p.length();
    if (plan.status == 206) {
      EXPECT_LE(total, kMaxRangeBytes);
    }
  }
}

TEST(LocalFileScope, ProjectsFolderAndGrantsOnly) {
  TempDir dir;
  const auto projects = dir / "projects";
  dir.write("projects/p1/media/clip-01.mp4", "x");
  dir.write("projects-old/p1/clip.mp4", "x");
  dir.write("outside/secret.mp4", "x");
  dir.write("outside/granted.mp4", "x");
  // The link lies in projects/ but leads out of it, so a path's text alone cannot decide the
  // answer. It is made after the writes because projects/ must exist first.
  std::filesystem::create_symlink(dir / "outside", projects / "link");
  LocalFileScope scope(projects);
  scope.grant_file(dir / "outside/granted.mp4");

  // projects-old shares its leading characters with projects, so a bare text prefix would let it
  // in. The %2e%2e row is decoded first and reaches the scope as a plain "..".
  const std::pair<std::string, bool> cases[] = {
      {(projects / "p1/media/clip-01.mp4").string(), true},
      {(projects / "p1/missing.mp4").string(), true},  // inside: the server answers 404
      {(projects / "p1/../../outside/secret.mp4").string(), false},
      {*percent_decode_path((projects / "%2e%2e/outside/secret.mp4").string()), false},
      {(projects / "link/secret.mp4").string(), false},  // a symlink out of projects/
      {(dir / "outside/granted.mp4").string(), true},
      {(projects / "link/granted.mp4").string(), true},  // the granted file by another way
      {(dir / "outside/secret.mp4").string(), false},
      {(dir / "projects-old/p1/clip.mp4").string(), false},
      {projects.string(), false},
      {"projects/p1/media/clip-01.mp4", false},  // relative
  };
  for (const auto& [path, allowed] : cases)
    EXPECT_EQ(scope.allows(path), allowed) << path;
}

// A cut-off or non-hex escape fails the whole path, and so does %00, since a NUL would end the
// name early in system calls. Encoding keeps "/" but escapes "#" and "?", which would otherwise
// start a fragment or a query.
TEST(LocalFiles, PercentDecoding) {
  EXPECT_EQ(percent_decode_path("/a%20b/%C3%A9t%C3%A9.mp4"), "/a b/été.mp4");
  EXPECT_EQ(percent_decode_path("/x%2"), std::nullopt);
  EXPECT_EQ(percent_decode_path("/x%zz"), std::nullopt);
  EXPECT_EQ(percent_decode_path("/x%00y"), std::nullopt);
  EXPECT_EQ(percent_encode_path("/a b/été#?.mp4"), "/a%20b/%C3%A9t%C3%A9%23%3F.mp4");
}

// One HTTP exchange with the server on its own connection.
std::string http(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
  // returning a string cannot do.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::send(fd, request.data(), request.size(), 0);
  std::string out;
  char buf[65536];
  // Reads until the server closes, so a request must ask for that with Connection: close; on a
  // connection kept alive this would block.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(MediaServer, ServesScopedFilesWithRanges) {
  TempDir dir;
  std::string content(2'000'000, '\0');
  // Repeating the alphabet makes a body show its offset: bytes 10-19 are "klmnopqrst", and 26-27
  // are "ab" again.
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>('a' + i % 26);
  const auto video = dir.write("projects/p1/media/clip 01.mp4", content);
  dir.write("elsewhere/x.mp4", "secret");
  // Shared with the server, so that a grant made further down reaches it while it runs.
  auto scope = std::make_shared<LocalFileScope>(dir / "projects");
  MediaServer server(scope);
  ASSERT_TRUE(server.start());
  // The port is known only once the server has started, and the Host header has to carry it.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string path = server.url_for(video).substr(origin.size());  // "/<secret>/<file>"
  auto get = [&](const std::string& target, const std::string& headers) {
    return http(server.port(), "GET " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n");
  };

  std::string reply = get(path, host + "Range: bytes=10-19\r\n");
  // rfind from position 0 can match only at the start, so 0 means the reply begins with this
  // status.
  EXPECT_EQ(reply.rfind("HTTP/1.1 206", 0), 0u) << reply.substr(0, 200);
  EXPECT_NE(reply.find("Content-Range: bytes 10-19/2000000\r\n"), std::string::npos);
  EXPECT_NE(reply.find("Content-Type: video/mp4\r\n"), std::string::npos);
  EXPECT_NE(reply.find("Access-Control-Allow-Origin: trovalex://app\r\n"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), content.substr(10, 10));

  reply = get(path, host + "Range: bytes=0-\r\n");
  EXPECT_NE(reply.find("Content-Range: bytes 0-1023999/2000000\r\n"), std::string::npos);
  // The body is what follows the empty line, whose four bytes are taken off too. The open range on
  // 2,000,000 bytes is cut to the cap.
  EXPECT_EQ(reply.size() - reply.find("\r\n\r\n") - 4, kMaxRangeBytes);

  reply = get(path, host + "Range: bytes=0-1,26-27\r\n");
  EXPECT_NE(reply.find("Content-Type: multipart/byteranges; boundary="), std::string::npos);
  // Matching from the part's header through to the next delimiter shows that the part holds
  // exactly its two bytes.
  EXPECT_NE(reply.find("Content-Range: bytes 0-1/2000000\r\n\r\nab\r\n--"), std::string::npos);
  EXPECT_NE(reply.find("Content-Range: bytes 26-27/2000000\r\n\r\nab\r\n--"), std::string::npos);

  // The last byte is at 1999999, so this is the first offset with nothing to send.
  reply = get(path, host + "Range: bytes=2000000-\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 416", 0), 0u);
  EXPECT_NE(reply.find("Content-Range: bytes */2000000\r\n"), std::string::npos);

  EXPECT_EQ(get(path, "Host: localhost:1\r\n").rfind("HTTP/1.1 403", 0), 0u);  // foreign Host
  // The second slash ends the secret; the file part stays valid, so only the secret can cause the
  // 404.
  EXPECT_EQ(get("/wrong-secret" + path.substr(path.find('/', 1)), host).rfind("HTTP/1.1 404", 0), 0u);
  // The right secret with a file outside the scope. The encoded path keeps its leading slash and
  // joins on directly.
  const std::string outside =
      path.substr(0, path.find('/', 1)) + percent_encode_path((dir / "elsewhere/x.mp4").string());
  EXPECT_EQ(get(outside, host).rfind("HTTP/1.1 403", 0), 0u);
  // The same request now succeeds: the scope is consulted again for it, not just when the server
  // starts.
  scope->grant_file(dir / "elsewhere/x.mp4");
  reply = get(outside, host);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "secret");
}

}  // namespace
}  // namespace trovalex
