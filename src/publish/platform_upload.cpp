/*
 * Sends a checked clip to the upload address the service supplied, in the way its platform
 * expects. upload_to_platform validates the address and picks one of three routes: one whole-file
 * request, a series of fixed chunks, or a resumable upload that follows what the platform says it
 * holds. Each route opens the clip once, reuses one connection and reports progress through the
 * host. The first two share put_with_retries, while the resumable one counts its own failures,
 * because it must ask where to continue before sending again.
 */
#include "publish/platform_upload.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json_read.hpp"
#include "core/regular_file.hpp"
#include "net/retry.hpp"
#include "publish/upload_request.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

constexpr int kAttempts = 4;
constexpr int kYoutubeFailuresTolerated = 3;
// YouTube keeps what it receives in whole units of 256 KiB: a 308 that acknowledges less than that beyond the
// furthest byte ever acknowledged (and not the whole piece) is a platform creeping along, not progress.
constexpr std::uint64_t kYoutubeAckUnit = 262'144;
// Pieces sent again after failures and short acknowledgements, but never more than this many times the file.
constexpr std::uint64_t kYoutubeSentFiles = 5;

constexpr const char* kReadFailure = "lecture du clip impossible : ";
constexpr const char* kYoutubeCut = "envoi à YouTube : connexion coupée";
constexpr const char* kYoutubeNotClosed = "YouTube n'a pas clos l'envoi";

bool is_success(int status) {
  return status >= 200 && status < 300;
}

// Both ends are inclusive, so callers holding a half-open range pass end - 1: the first 100 bytes
// of 250 give "bytes 0-99/250".
std::string content_range(std::uint64_t first, std::uint64_t last, std::uint64_t size) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

void emit_ratio(Host& host, const PublishProgress& record, double ratio) {
  // The caller's record stays untouched and serves for the whole upload; only the ratio differs
  // between reports.
  PublishProgress copy = record;
  copy.ratio = ratio;
  emit_publish_progress(host, copy);
}

double share(std::uint64_t part, std::uint64_t size) {
  // Needs a size above 0, which holds for a clip from locate_finished_clip, as it refuses empty
  // files.
  return static_cast<double>(part) / static_cast<double>(size);
}

// One request sent up to four times: a refusal ends at once; a busy answer or no answer is tried again
// after 2, 4 and 8 s, and the fourth is reported after a further 16 s.
Result<void> put_with_retries(const std::string& label, const UploadRequest& request,
                              UploadConnection& connection, const PublishClock& clock) {
  // Holds the text of the latest failure that can be retried, so the error returned after the last
  // attempt describes that attempt and not the first.
  std::string last = label + " : connexion coupée";
  const auto attempt = [&]() -> std::optional<Result<void>> {
    const UploadAnswer answer = connection.put(request);
    // A clip that cannot be read is a local failure, so it ends the upload at once with its own
    // text instead of using up attempts. Returning a value stops the retries; returning nullopt
    // asks for another.
    if (answer.read_error) return make_error(*answer.read_error);
    if (!answer.transport_error && is_success(answer.status)) return Result<void>();
    if (answer.transport_error) {
      last = label + " : connexion coupée";
    } else if (is_retryable_status(answer.status)) {
      last = label + " : la plateforme a répondu " + std::to_string(answer.status);
    } else {
      return make_error(label + " : refusé par la plateforme (" + std::to_string(answer.status) + ")");
    }
    return std::nullopt;
  };
  const auto wait = [&](std::chrono::seconds pause) {
    clock.sleep(pause);
    return true;
  };
  if (auto sent = with_retries(kAttempts, attempt, wait)) return std::move(*sent);
  return make_error(last);
}

bool positive_integer(const json& target, const char* key, std::uint64_t& out) {
  const auto it = target.find(key);
  if (it == target.end()) return false;
  // out means something only when the result is true, since it may be written before the value is
  // refused. Zero, negatives and non-integers such as 3.0 are refused.
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
    return out > 0;
  }
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    out = static_cast<std::uint64_t>(value);
    return value > 0;
  }
  return false;
}

// The platform's final answer to a completed upload: the video resource with its "id".
Result<std::string> youtube_video_id(const std::string& body) {
  const auto parsed = parse_json(body);
  if (!parsed) return make_error("réponse YouTube illisible");
  const json& value = *parsed;
  // Valid JSON without a text "id" fails with a different message from an unreadable body. Either
  // way, an upload the platform accepted can still end in an error here, because the caller needs
  // the id.
  if (value.is_object()) {
    const auto id = value.find("id");
    if (id != value.end() && id->is_string()) return id->get<std::string>();
  }
  return make_error("YouTube n'a pas donné la vidéo");
}

}  // namespace

// The service's chunk size and count are used only as a pair; if either is missing or not a
// positive integer, both are worked out from the clip's size.
ChunkPlan tiktok_chunk_plan(const json& upload_target, std::uint64_t size) {
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  if (upload_target.is_object() && positive_integer(upload_target, "chunkSize", chunk_size) &&
      positive_integer(upload_target, "chunkCount", chunk_count))
    return {chunk_size, chunk_count};
  if (size <= kTiktokSingleChunkLimit) return {size, 1};
  // The division rounds down, so the last chunk also takes the remainder. If the default chunk
  // were 10 bytes, a 25-byte clip would give 2 chunks, the second of 15 bytes.
  return {kTiktokDefaultChunkBytes, size / kTiktokDefaultChunkBytes};
}

bool chunk_plan_fits(const ChunkPlan& plan, std::uint64_t size) {
  // Zeros go first: they would make the subtractions below wrap round or divide by zero. With
  // chunks of 10 and a count of 3, a size of 21 fits (2 <= 20 / 10), but 20 does not (2 > 19 /
  // 10), as the third chunk would be empty.
  if (plan.chunk_size == 0 || plan.chunk_count == 0 || size == 0) return false;
  // chunk_size × (chunk_count − 1) < size, without overflowing.
  return plan.chunk_count - 1 <= (size - 1) / plan.chunk_size;
}

std::pair<std::uint64_t, std::uint64_t> chunk_bounds(const ChunkPlan& plan, std::uint64_t index,
                                                     std::uint64_t size) {
  // Gives a half-open range, and expects a plan that passed chunk_plan_fits, which keeps the
  // product below size. The last chunk runs to the end of the file whatever its length: 3 chunks
  // of 10 over 35 bytes give 0-10, 10-20 and 20-35.
  const std::uint64_t start = index * plan.chunk_size;
  const std::uint64_t end = index + 1 == plan.chunk_count ? size : start + plan.chunk_size;
  return {start, end};
}

Result<ClipFile> ClipFile::open(const LocatedClip& clip) {
  // Something that is no longer a regular file skips the first error and gets the "changed"
  // message, like a file whose size differs. The size has to match because the ranges sent later
  // are computed from clip.size_bytes.
  auto opened = open_regular_file(clip.path);
  if (!opened && opened.fault() != FileFault::not_regular)
    return make_error(kReadFailure + std::string(std::strerror(opened.failure().system_error)));
  if (!opened || static_cast<std::uint64_t>(opened->info.st_size) != clip.size_bytes)
    return make_error(kReadFailure + std::string("le fichier a changé depuis sa vérification"));
  // release hands the descriptor over to the ClipFile, whose destructor closes it.
  return ClipFile(opened->fd.release());
}

ClipFile::~ClipFile() {
  // A negative descriptor means there is nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> read_clip_range(const ClipFile& file, std::uint64_t offset, std::uint64_t length) {
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // Compares by subtraction because offset + length could overflow; past this point, every
  // position read fits in off_t.
  if (offset > kMaxOffset || length > kMaxOffset - offset) return make_error(std::strerror(EINVAL));
  std::string buffer(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    // pread may return fewer bytes than asked, so the loop continues from what is done. It takes
    // an explicit offset and leaves the descriptor's own position alone.
    const ssize_t n =
        ::pread(file.fd(), buffer.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal interrupted the read before it gave any data; the same read is simply repeated.
      if (errno == EINTR) continue;
      return make_error(kReadFailure + std::string(std::strerror(errno)));
    }
    // The file ended before the range did. Failing here avoids returning a buffer whose tail is
    // still zeros.
    if (n == 0) return make_error(kReadFailure + std::string("fin du fichier atteinte"));
    done += static_cast<std::uint64_t>(n);
  }
  return buffer;
}

// Turns a Range answer into the next offset to send: "bytes=0-262143" gives 262144. A missing or
// malformed value gives 0, so the upload starts again from the first byte.
std::uint64_t parse_range_end(const std::optional<std::string>& value) {
  if (!value) return 0;
  std::string_view text(*value);
  // Keeps what follows the last dash; without a dash, the whole text is read as the number.
  if (const auto dash = text.rfind('-'); dash != std::string_view::npos) text.remove_prefix(dash + 1);
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return 0;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  // from_chars does not accept a leading plus sign, so one is removed by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number, 10);
  // Trailing characters or a number too large for 64 bits make the whole value count as nothing
  // held.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  // The last byte held; the next one to send follows it (a last byte of 2^64 − 1 claims everything).
  return number == std::numeric_limits<std::uint64_t>::max() ? number : number + 1;
}

Result<void> upload_single_put(const std::string& url, const LocatedClip& clip, Host& host,
                               const PublishProgress& record, const PublishClock& clock,
                               const UploadLimits& limits) {
  TRY_ASSIGN(ClipFile file, ClipFile::open(clip));
  UploadConnection connection;
  // The span covers the whole file, so each retry sends it again from byte 0. The request only
  // borrows the descriptor, so file must stay alive until the sending is over.
  const UploadRequest request{url,
                              {{"Content-Type", "video/mp4"}},
                              FileSpan{file.fd(), 0, clip.size_bytes},
                              limits.request(limits.whole_file)};
  if (auto sent = put_with_retries("envoi du clip", request, connection, clock); !sent) return sent.error();
  emit_ratio(host, record, 1.0);
  return {};
}

Result<void> upload_tiktok_chunks(const std::string& url, const LocatedClip& clip, const ChunkPlan& plan,
                                  Host& host, const PublishProgress& record, const PublishClock& clock,
                                  const UploadLimits& limits) {
  const std::uint64_t size = clip.size_bytes;
  // Refused before the file is opened, because chunk_bounds relies on a plan that fits.
  if (!chunk_plan_fits(plan, size)) return make_error("envoi à TikTok : découpage refusé");
  TRY_ASSIGN(ClipFile file, ClipFile::open(clip));
  UploadConnection connection;
  for (std::uint64_t i = 0; i < plan.chunk_count; ++i) {
    const auto [start, end] = chunk_bounds(plan, i, size);
    const UploadRequest request{
        url,
        {{"Content-Type", "video/mp4"}, {"Content-Range", content_range(start, end - 1, size)}},
        FileSpan{file.fd(), start, end - start},
        limits.request(limits.piece)};
    // Each chunk has its own set of attempts. When one runs out, the whole upload ends, and the
    // chunks already sent are not sent again.
    if (auto sent = put_with_retries("envoi à TikTok", request, connection, clock); !sent)
      return sent.error();
    // Counts finished chunks only: three equal chunks report 1/3, 2/3, then 1.
    emit_ratio(host, record, share(end, size));
  }
  return {};
}

Result<std::string> upload_youtube_resumable(const std::string& url, const LocatedClip& clip, Host& host,
                                             const PublishProgress& record, const PublishClock& clock,
                                             const UploadLimits& limits) {
  const std::uint64_t size = clip.size_bytes;
  TRY_ASSIGN(ClipFile file, ClipFile::open(clip));
  UploadConnection connection;
  // The cap counts bytes offered, including pieces sent again: a 100 MB clip may use up to 500 MB.
  // If the multiplication would overflow, the cap falls back to one file's worth.
  const std::uint64_t sent_limit =
      size > std::numeric_limits<std::uint64_t>::max() / kYoutubeSentFiles ? size : size * kYoutubeSentFiles;
  // offset follows what the platform last said it holds and may go back; furthest never does.
  std::uint64_t offset = 0;
  std::uint64_t furthest = 0;  // the furthest byte the platform ever acknowledged
  std::uint64_t sent = 0;
  int failures = 0;
  // A success answer closes the upload: its body is the video's resource.
  const auto finish = [&](const UploadAnswer& answer) -> Result<std::string> {
    emit_ratio(host, record, 1.0);
    return youtube_video_id(answer.body);
  };
  for (;;) {
    const std::uint64_t end = std::min(offset + kYoutubePieceBytes, size);
    // Tested before sending, so sent never exceeds sent_limit and the subtraction cannot wrap
    // round.
    if (end - offset > sent_limit - sent) return make_error(kYoutubeCut);
    sent += end - offset;
    const UploadRequest request{
        url,
        {{"Content-Type", "video/mp4"}, {"Content-Range", content_range(offset, end - 1, size)}},
        FileSpan{file.fd(), offset, end - offset},
        limits.request(limits.piece),
        true};
    const UploadAnswer answer = connection.put(request);
    if (answer.read_error) return make_error(*answer.read_error);
    if (!answer.transport_error) {
      if (answer.status == 308) {
        const std::uint64_t next = parse_range_end(answer.range);
        // A 308 means the upload is still open, so one that claims the whole file contradicts
        // itself. There would be no byte left to send, so it ends in an error.
        if (next >= size) return make_error(kYoutubeNotClosed);
        // Progress is measured from the furthest byte ever acknowledged, so a Range that goes back and
        // forth, or creeps a few bytes at a time, wears the failures down instead of clearing them.
        const bool progress = next > furthest && (next - furthest >= kYoutubeAckUnit || next >= end);
        furthest = std::max(furthest, next);
        offset = next;
        emit_ratio(host, record, share(offset, size));
        if (progress) {
          failures = 0;
        } else if (++failures > kYoutubeFailuresTolerated) {
          return make_error(kYoutubeCut);
        }
        continue;
      }
      if (is_success(answer.status)) return finish(answer);
      if (!is_retryable_status(answer.status))
        return make_error("envoi à YouTube : refusé (" + std::to_string(answer.status) + ")");
    }
    // A busy answer or none: ask how much the platform holds, after a doubling wait.
    if (++failures > kYoutubeFailuresTolerated) return make_error(kYoutubeCut);
    clock.sleep(backoff_after(failures));
    const UploadRequest probe{url,
                              {{"Content-Range", "bytes */" + std::to_string(size)}},
                              FileSpan{},
                              limits.request(limits.probe),
                              true};
    const UploadAnswer held = connection.put(probe);
    // The question itself is not retried: no answer to it ends the upload.
    if (held.transport_error) return make_error(kYoutubeCut);
    if (held.status == 308) {
      offset = parse_range_end(held.range);
      if (offset >= size) return make_error(kYoutubeNotClosed);
      // Raises the mark without clearing failures, so bytes learned from the question do not count
      // as progress. The next piece has to gain ground beyond this point.
      furthest = std::max(furthest, offset);
      continue;
    }
    // The last piece may have arrived although its answer was lost. The platform then answers the
    // question with success, and that body is read for the video's id.
    if (is_success(held.status)) return finish(held);
    return make_error("reprise YouTube impossible (" + std::to_string(held.status) + ")");
  }
}

// Success comes in two forms: the video id for YouTube, and an empty optional for the other
// platforms, whose uploads return no id here.
Result<std::optional<std::string>> upload_to_platform(const json& post, const LocatedClip& clip, Host& host,
                                                      const PublishProgress& record,
                                                      const PublishClock& clock, const UploadLimits& limits) {
  const auto upload = post.is_object() ? post.find("upload") : post.end();
  if (!post.is_object() || upload == post.end() || !upload->is_object())
    return make_error("adresse d'envoi absente");
  const auto url_member = upload->find("url");
  if (url_member == upload->end() || !url_member->is_string()) return make_error("adresse d'envoi absente");
  const std::string& url = url_member->get_ref<const std::string&>();
  if (url.size() < 8 || url.rfind("https://", 0) != 0) return make_error("adresse d'envoi refusée");

  const auto platform_member = post.find("platform");
  // A missing or non-text platform becomes an empty string, matches no branch and ends in the last
  // error.
  const std::string platform = platform_member != post.end() && platform_member->is_string()
                                   ? platform_member->get<std::string>()
                                   : std::string();
  if (platform == "youtube") {
    TRY_ASSIGN(std::string video_id, upload_youtube_resumable(url, clip, host, record, clock, limits));
    return std::optional<std::string>(std::move(video_id));
  }
  if (platform == "instagram" || platform == "facebook") {
    if (auto sent = upload_single_put(url, clip, host, record, clock, limits); !sent) return sent.error();
    return std::optional<std::string>();
  }
  if (platform == "tiktok") {
    // Uses the size recorded when the clip was checked; upload_tiktok_chunks refuses the plan if
    // it does not fit that size.
    const auto plan = tiktok_chunk_plan(*upload, clip.size_bytes);
    if (auto sent = upload_tiktok_chunks(url, clip, plan, host, record, clock, limits); !sent)
      return sent.error();
    return std::optional<std::string>();
  }
  return make_error("type d'envoi inconnu");
}

}  // namespace trovalex
