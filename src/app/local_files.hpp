// Local files the page may load: the projects folder plus files granted at run time, with the byte-range
// rules shared by the local-file scheme and the loopback media server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trovalex {

namespace fs = std::filesystem;

// One answer carries at most this many bytes of a file, whatever range was asked.
inline constexpr std::uint64_t kMaxRangeBytes = 1'024'000;

// Whether `path` lies in `folder` or below it, comparing whole components of normalised paths.
bool path_within(const fs::path& path, const fs::path& folder);

// The projects folder and the files granted at run time. Safe to use from any thread.
class LocalFileScope {
 public:
  explicit LocalFileScope(const fs::path& projects_dir);

  // Adds one file; the grant lasts until the process ends.
  void grant_file(const fs::path& path);

  // Whether the page may load `path`: the path is made absolute, normalised and its symlinks resolved
  // (as far as it exists) before it is compared with the scope.
  bool allows(const fs::path& path) const;

 private:
  static fs::path resolve(const fs::path& path);

  fs::path projects_dir_;
  mutable std::mutex mutex_;
  std::set<fs::path> granted_;
};

// %XX escapes decoded; no value for a bad escape or an encoded NUL.
std::optional<std::string> percent_decode_path(std::string_view text);
// Escapes everything but unreserved characters and "/".
std::string percent_encode_path(std::string_view path);

struct ByteSpan {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t length() const { return last - first + 1; }
};

struct RangePlan {
  int status = 200;             // 200 whole file, 206 partial, 416 unsatisfiable
  std::vector<ByteSpan> parts;  // what to send, in order (empty for 416 and for an empty file)
  bool multipart = false;
  std::string content_range;  // for a single part or a 416
};

// Plans the answer to a request for a file of `size` bytes with an optional Range header. A header that
// cannot be read is ignored (the whole file is sent). A range whose end lies past the file ends at the
// file's end; only a start at or past the size is unsatisfiable. All parts together carry at most
// kMaxRangeBytes bytes.
RangePlan plan_range(const std::optional<std::string>& range_header, std::uint64_t size);

// The part header of a multipart/byteranges body, and its closing line.
std::string multipart_part_head(const std::string& boundary, const std::string& content_type,
                                const ByteSpan& part, std::uint64_t size);
std::string multipart_tail(const std::string& boundary);

// The type of a local file by its extension; "application/octet-stream" when unknown.
std::string local_content_type(const fs::path& path);
// Audio and video files, which the page plays through the media server.
bool is_media_file(const fs::path& path);
// The extensions of those files, lower case, without the dot.
std::vector<std::string> media_extensions();

}  // namespace trovalex
