// Sends a located clip to the upload address the service opened on a platform: YouTube's resumable upload
// in 8 MiB pieces (308 answers with Range, a status probe after a failure), TikTok's chunked upload, and one
// PUT of the whole file for Instagram and Facebook. Each answer of 429 or 500 and above is retried after a
// doubling wait; any other status of 300 or more ends the upload. Every body is read from the clip's one
// descriptor as it is sent (no piece is held in memory), each request on a connection of its own. Progress
// goes to the page as copies of the post's record with their ratio.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "net/transfer.hpp"
#include "publish/clip_locator.hpp"
#include "publish/publish_clock.hpp"
#include "publish/publish_progress.hpp"

namespace trovalex {

class Host;

inline constexpr std::uint64_t kYoutubePieceBytes = 8'388'608;
inline constexpr std::uint64_t kTiktokSingleChunkLimit = 67'108'864;
inline constexpr std::uint64_t kTiktokDefaultChunkBytes = 10'485'760;

// The bounds of each request of an upload: the platforms' own time-outs, each for a whole request and
// nothing stricter (no speed floor: a platform may read a piece slowly, or answer long after its last byte,
// within that time), and what an answer may hold (a small JSON resource). Tests scale them down.
struct UploadLimits {
  std::chrono::milliseconds piece{300'000};       // a YouTube piece or a TikTok chunk
  std::chrono::milliseconds probe{30'000};        // a YouTube status probe
  std::chrono::milliseconds whole_file{600'000};  // the single PUT of Instagram and Facebook
  std::uint64_t answer_bytes = 1 << 20;
  TransferLimits request(std::chrono::milliseconds deadline) const {
    return {answer_bytes, deadline, kNoSpeedFloor};
  }
};

struct ChunkPlan {
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  bool operator==(const ChunkPlan&) const = default;
};

// The target's "chunkSize" and "chunkCount" when both are JSON integers above 0; otherwise one chunk up to
// 64 MiB, else chunks of 10 MiB (the last one holding the rest).
ChunkPlan tiktok_chunk_plan(const nlohmann::json& upload_target, std::uint64_t size);
// Whether the plan's last chunk starts before the end of a file of `size` bytes.
bool chunk_plan_fits(const ChunkPlan& plan, std::uint64_t size);
// Bytes [first, second) of chunk `index`; the last chunk always runs to the end of the file.
std::pair<std::uint64_t, std::uint64_t> chunk_bounds(const ChunkPlan& plan, std::uint64_t index,
                                                     std::uint64_t size);

// The clip file opened once for a whole upload: every piece comes from this one descriptor, so a file
// replaced while it is sent is never mixed with the one that was checked.
class ClipFile {
 public:
  // Fails with "lecture du clip impossible : …" unless the path opens as a regular file of the located size.
  static Result<ClipFile> open(const LocatedClip& clip);
  ClipFile(const ClipFile&) = delete;
  ClipFile& operator=(const ClipFile&) = delete;
  ClipFile(ClipFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ClipFile& operator=(ClipFile&&) = delete;
  ~ClipFile();
  int fd() const { return fd_; }

 private:
  explicit ClipFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Exactly `length` bytes from `offset`, or "lecture du clip impossible : …".
Result<std::string> read_clip_range(const ClipFile& file, std::uint64_t offset, std::uint64_t length);

// The next byte to send after a Range header ("bytes=0-8388607" gives 8388608); 0 without a header or for
// a value whose last number cannot be read.
std::uint64_t parse_range_end(const std::optional<std::string>& value);

// Checks the post's upload target and runs its platform's protocol. Gives the platform's video id (YouTube)
// or none, or the failure text. Each request is bounded by `limits`, and every protocol by its counts of
// attempts (YouTube: of failures and of bytes sent), so an upload ends however the platform answers.
Result<std::optional<std::string>> upload_to_platform(const nlohmann::json& post, const LocatedClip& clip,
                                                      Host& host, const PublishProgress& record,
                                                      const PublishClock& clock,
                                                      const UploadLimits& limits = {});

// A YouTube upload also ends once it would send more than five times the file.
Result<std::string> upload_youtube_resumable(const std::string& url, const LocatedClip& clip, Host& host,
                                             const PublishProgress& record, const PublishClock& clock,
                                             const UploadLimits& limits = {});
Result<void> upload_tiktok_chunks(const std::string& url, const LocatedClip& clip, const ChunkPlan& plan,
                                  Host& host, const PublishProgress& record, const PublishClock& clock,
                                  const UploadLimits& limits = {});
Result<void> upload_single_put(const std::string& url, const LocatedClip& clip, Host& host,
                               const PublishProgress& record, const PublishClock& clock,
                               const UploadLimits& limits = {});

}  // namespace trovalex
