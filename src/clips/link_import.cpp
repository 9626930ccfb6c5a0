/*
 * Runs yt-dlp to fetch one video and moves the result to a clean name in its folder.
 * run_yt_dlp_download claims the slot, starts the program and reads its output, where a random
 * token marks the information, progress and final path lines; a limit met there ends the run
 * early. The cancel flag, the limits, the reported file and the exit status then decide between a
 * failure code and the move. cancel_link_import reaches a run through its slot and the run
 * registry, so the claim must stand before the child is stored in the slot.
 */
#include "clips/link_import.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "app/media_server.hpp"
#include "clips/yt_dlp.hpp"
#include "core/atomic_file.hpp"
#include "core/json_read.hpp"
#include "core/utf8.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

// Code points that a clean title keeps besides "-": Unicode Alphabetic, and general categories Nd, Nl and
// No (Unicode 14), as sorted, non-overlapping ranges.
struct CodeRange {
  // Both ends belong to the range; a single character has them equal.
  char32_t first, last;
};
// Defined at the end of the file. The size is declared apart because an array declared without
// bounds has none to ask for here.
extern const CodeRange kTitleChars[];
extern const std::size_t kTitleCharsCount;

bool keeps_in_title(char32_t cp) {
  if (cp == '-') return true;
  const CodeRange* end = kTitleChars + kTitleCharsCount;
  // Finds the first range that starts after cp, so only the range before it can hold cp. For "b"
  // (0x62) that is 0x61 to 0x7A, and it is kept; for "_" (0x5F) it is 0x41 to 0x5A, and it is
  // dropped.
  const CodeRange* it = std::upper_bound(kTitleChars, end, cp,
                                         [](char32_t value, const CodeRange& r) { return value < r.first; });
  // The first test covers characters below the first range, such as a space, which have no range
  // before them.
  return it != kTitleChars && cp <= (it - 1)->last;
}

// Changes A to Z only, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, since the sum itself would wrap round to a small number.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// A download that fails is still an answered command: the code travels in the JSON, not as an
// error of the Result.
json failure(const std::string& code) {
  return json{{"ok", false}, {"code", code}, {"message", ""}};
}

// ---- Which run holds a slot, and whether it was cancelled ----------------------------------------------

// Each run has its own cancel flag, registered under its slot while the run lasts: a cancel reaches the
// run of that slot only, never a run of the other mode.
struct RunRegistry {
  // Guards `runs`; each lookup, insertion and removal takes it.
  std::mutex mutex;
  // The key is the slot's address, used for comparison only. The flag is shared so that a cancel
  // which has just looked it up can still set it after the run has ended and removed its entry.
  std::map<const void*, std::shared_ptr<std::atomic<bool>>> runs;
};

RunRegistry& run_registry() {
  // Built on first use; the language makes that initialization safe between threads.
  static RunRegistry registry;
  return registry;
}

std::shared_ptr<std::atomic<bool>> registered_run(const void* slot) {
  auto& registry = run_registry();
  std::lock_guard lock(registry.mutex);
  auto found = registry.runs.find(slot);
  // Hands out a share of the flag, taken under the lock; null when no run holds the slot.
  return found == registry.runs.end() ? nullptr : found->second;
}

// The claim of one run on its slot; refused while another run holds it.
class SlotClaim {
 public:
  static std::unique_ptr<SlotClaim> take(const void* slot) {
    auto& registry = run_registry();
    std::lock_guard lock(registry.mutex);
    // The test and the insertion happen under one lock, so two runs starting together cannot both
    // get the slot.
    if (registry.runs.count(slot) != 0) return nullptr;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    registry.runs.emplace(slot, flag);
    return std::unique_ptr<SlotClaim>(new SlotClaim(slot, std::move(flag)));
  }
  // Frees the slot on every way out of the run, early returns and exceptions included.
  ~SlotClaim() {
    auto& registry = run_registry();
    std::lock_guard lock(registry.mutex);
    registry.runs.erase(slot_);
  }
  // A copy would free the slot a second time, perhaps when another run has claimed it since.
  SlotClaim(const SlotClaim&) = delete;
  SlotClaim& operator=(const SlotClaim&) = delete;

  std::atomic<bool>& cancelled() { return *flag_; }

 private:
  // Private, so that a claim is made by take alone, once the registry holds its entry.
  SlotClaim(const void* slot, std::shared_ptr<std::atomic<bool>> flag)
      : slot_(slot), flag_(std::move(flag)) {}
  const void* slot_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

// ---- Reading yt-dlp -------------------------------------------------------------------------------------

// Reads `fd` line by line through an 8 KiB buffer (line feed removed, with a carriage return before it;
// invalid UTF-8 replaced) until its end, a read error, or `on_line` answering false.
void read_output_lines(int fd, const std::function<bool(std::string)>& on_line) {
  // Holds the text after the last line feed seen, since a read may end anywhere: "ab\ncd" followed
  // by "e\n" gives the lines "ab" and "cde".
  std::string pending;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl = 0; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view raw = std::string_view(pending).substr(start, nl - start);
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      // Stops at once: lines already read but not yet handed over are dropped.
      if (!on_line(utf8::sanitize(raw))) return;
    }
    // Done once for the whole chunk, after its lines are handed out, instead of moving the rest of
    // the text for each line.
    pending.erase(0, start);
  }
  // A last line without its line feed still counts. Nothing follows it, so the answer of on_line
  // is not needed.
  if (!pending.empty()) {
    std::string_view raw = pending;
    if (raw.back() == '\r') raw.remove_suffix(1);
    on_line(utf8::sanitize(raw));
  }
}

// Keeps the first 256 KiB of the error output and reads the rest away until the pipe closes.
std::string read_error_output(UniqueFd fd) {
  // The descriptor belongs to this function and closes when it returns.
  std::string kept;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The inner minimum keeps the subtraction from wrapping. With 260000 bytes kept of 262144,
    // room is 2144 and the rest of the chunk is dropped; once full, room is 0 and reading goes on
    // only so that the program never blocks on a full pipe.
    const std::size_t room = kErrorOutputKeep - std::min(kErrorOutputKeep, kept.size());
    kept.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
  // Repaired after the cut, which may have fallen inside a character.
  return utf8::sanitize(kept);
}

// The size an information object announces: "filesize" when that key is present, else "filesize_approx";
// counted only when it is a non-negative integer.
std::optional<std::uint64_t> announced_size(const json& info) {
  // The caller passes a null value when the information line could not be read.
  if (!info.is_object()) return std::nullopt;
  auto found = info.find("filesize");
  if (found == info.end()) found = info.find("filesize_approx");
  if (found == info.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  // A signed integer is taken only when it is not negative, so the cast cannot turn it into a huge
  // size.
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  return std::nullopt;
}

// Overall progress across the streams of a run (video then audio, each starting again at 0).
class ProgressCounter {
 public:
  // The figures to report for one progress line, if any.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> on_line(std::string_view rest,
                                                                 std::optional<std::uint64_t> size) {
    // The fields follow the progress template of yt_dlp_download_args: downloaded bytes, total,
    // estimated total, status. Each space separates, so an empty field keeps its position, and
    // there is at least one field even for empty text.
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
      const std::size_t space = rest.find(' ', start);
      fields.push_back(
          rest.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
    // yt-dlp writes NA for a figure it does not have, which counts as 0 here.
    const std::uint64_t downloaded = parse_progress_number(fields[0]).value_or(0);
    std::uint64_t line_total = 0;
    if (fields.size() > 1) {
      // The exact total wins; the estimate is looked at only when the exact one is not a number.
      if (auto total = parse_progress_number(fields[1])) {
        line_total = *total;
      } else if (fields.size() > 2) {
        line_total = parse_progress_number(fields[2]).value_or(0);
      }
    }
    const bool finished = fields.size() > 3 && fields[3] == "finished";

    // A count that falls means that the next stream began without a "finished" line for the one
    // before, whose bytes are therefore added to the base.
    if (downloaded < current_) base_ = saturating_add(base_, current_);
    if (finished) {
      // With a video of 100 bytes finished, the base is 100 and the current count 0; 5 bytes of
      // audio then make 105 overall. Resetting the current count keeps those 100 bytes from being
      // added again on the next line.
      base_ = saturating_add(base_, downloaded);
      current_ = 0;
    } else {
      current_ = downloaded;
    }
    const std::uint64_t overall = saturating_add(base_, current_);
    std::uint64_t total = 0;
    // The announced size serves as the total only while it is larger than what has been received,
    // so the progress never passes its total.
    if (size && *size > overall) {
      total = *size;
    } else if (finished) {
      total = overall;
    } else {
      // Taking the larger of the two figures keeps the total from falling below the overall count
      // when the line gives no total.
      total = saturating_add(base_, std::max(line_total, downloaded));
    }
    const std::uint64_t gained = overall > last_ ? overall - last_ : 0;
    // Small steps are held back to limit the number of reports; the end of a stream is reported
    // whatever its step.
    if (gained < kProgressStepBytes && !finished) return std::nullopt;
    // Moved only when a report is made, so that small steps add up until they reach the threshold.
    last_ = overall;
    return std::make_pair(overall, total);
  }

 private:
  // Bytes of the streams already completed.
  std::uint64_t base_ = 0;
  // Bytes of the stream under way, 0 between streams.
  std::uint64_t current_ = 0;
  // The overall count at the last report.
  std::uint64_t last_ = 0;
};

bool is_plain_file(const fs::path& path) {
  // With an error code given, a path that cannot be examined counts as no file instead of
  // throwing.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

// ---- Small rules ----------------------------------------------------------------------------------------

std::optional<std::string> check_link_address(std::string_view url) {
  std::string address = utf8::trim(url);
  // The scheme is matched in lower case only, and after trimming, so spaces around a pasted
  // address do no harm.
  const bool web = address.rfind("https://", 0) == 0 || address.rfind("http://", 0) == 0;
  if (!web || address.size() > kLinkAddressMaxBytes) return std::nullopt;
  // White space inside refuses the address, the Unicode kinds included.
  for (char32_t cp : utf8::decode_lossy(address)) {
    if (utf8::is_white_space(cp)) return std::nullopt;
  }
  return address;
}

fs::path yt_dlp_cache_dir(const fs::path& data_dir) {
  // Passed as --cache-dir, which keeps yt-dlp's cache in the data folder rather than in its
  // default place.
  return data_dir / "cache" / "yt-dlp";
}

std::string yt_dlp_js_runtime(const RuntimePaths& paths) {
  std::error_code ec;
  // Gives "node:" and the full path when that path is absolute and exists; otherwise the bare
  // name, which leaves the search to yt-dlp.
  if (paths.node.is_absolute() && fs::exists(paths.node, ec)) {
    std::string value = "node:";
    value += paths.node.string();
    return value;
  }
  return "node";
}

std::vector<std::string> yt_dlp_download_args(const RuntimePaths& paths, const std::string& token,
                                              const fs::path& folder, const std::string& address,
                                              LinkRunMode::Kind kind, bool js_runtimes) {
  const bool import = kind == LinkRunMode::Import;
  // --ignore-config keeps the user's own yt-dlp settings out of the run. --quiet with --progress
  // and --newline leaves progress on lines of its own, as read_output_lines needs. The format asks
  // for the best video with the best audio, or else the best single file.
  std::vector<std::string> args = {"--ignore-config", "--no-playlist",
                                   "--no-warnings",   "--quiet",
                                   "--progress",      "--newline",
                                   "--no-mtime",      "-f",
                                   "bv*+ba/b",        "-S"};
  // A sort order, not a filter: an import prefers 1080 and then H.264, a download the highest
  // resolution and then frame rate, and a video that has neither is still fetched.
  args.emplace_back(import ? "res:1080,vcodec:h264,ext:mp4:m4a" : "res,fps,ext:mp4:m4a");
  // The first option covers separate streams that are merged, the second a single file that comes
  // in another container; the names given later end in .mp4 on the strength of both.
  args.insert(args.end(), {"--merge-output-format", "mp4", "--remux-video", "mp4"});
  if (import) args.insert(args.end(), {"--max-filesize", std::to_string(kImportMaxBytes)});
  // --print can imply simulation, where nothing is downloaded; this keeps the download real.
  args.emplace_back("--no-simulate");

  // Printed just before the download begins, so that the limits on duration, size and live streams
  // can act early. The token at the head of the line tells it from other output.
  std::string info = "before_dl:";
  info += token;
  info += "_INFO %(.{title,duration,is_live,extractor_key,filesize,filesize_approx})j";
  // Printed after merging and moving, when the path is the final one.
  std::string file = "after_move:";
  file += token;
  file += "_FILE %(filepath)s";
  // The leading "download:" selects which progress template is set. The order of the four fields
  // is the one ProgressCounter::on_line reads by position.
  std::string progress = "download:";
  progress += token;
  progress +=
      "_PROGRESS %(progress.downloaded_bytes)s %(progress.total_bytes)s %(progress.total_bytes_estimate)s "
      "%(progress.status)s";
  // Files are named after the token, which is how remove_partial_downloads and
  // check_downloaded_file recognise those of this run.
  std::string output = token;
  output += ".%(ext)s";
  args.insert(args.end(), {"--print", info, "--print", file, "--progress-template", progress, "--cache-dir",
                           yt_dlp_cache_dir(paths.data_dir).string(), "-P", folder.string(), "-o", output});
  if (paths.ffmpeg_dir) args.insert(args.end(), {"--ffmpeg-location", paths.ffmpeg_dir->string()});
  // Left out for a yt-dlp that does not know the option, since it would stop on it.
  if (js_runtimes) args.insert(args.end(), {"--js-runtimes", yt_dlp_js_runtime(paths)});
  // After "--" nothing is read as an option, so the address must stay last.
  args.insert(args.end(), {"--", address});
  return args;
}

std::string sanitize_title(std::string_view text) {
  std::u32string words;
  bool in_word = false;
  for (char32_t cp : utf8::decode_lossy(text)) {
    if (keeps_in_title(cp)) {
      // The space is written only when a further word begins, so runs of dropped characters become
      // one space and none stands at either end: "Hello,  World! (2024)" gives "Hello World 2024".
      // Slashes and dots are dropped too, so a title cannot name another folder.
      if (!in_word && !words.empty()) words.push_back(' ');
      words.push_back(cp);
      in_word = true;
    } else {
      in_word = false;
    }
  }
  // Counted in code points, so the cut never splits a character's encoding.
  if (words.size() > 80) words.resize(80);
  // A title with nothing to keep, such as one made of emoji only, still gives a usable name.
  return words.empty() ? std::string("video") : utf8::encode(words);
}

std::string classify_yt_dlp_error(std::string_view error_output) {
  struct Group {
    const char* code;
    // Written in lower case, because they are searched in lowered text.
    std::vector<std::string_view> phrases;
  };
  // "Not a video" comes before "inaccessible", whose "not available" would otherwise swallow "requested
  // format is not available".
  static const Group groups[] = {
      {"disk_full", {"no space left", "errno 28", "disk full"}},
      {"link_unavailable", {"not a bot", "http error 429", "too many requests"}},
      {"link_unsupported", {"unsupported url", "is not a valid url", "no suitable extractor"}},
      {"link_not_video", {"no video formats found", "requested format is not available", "no formats"}},
      {"link_inaccessible",
       {"private video", "video is private", "this video is private", "video unavailable", "has been removed",
        "has been deleted", "no longer available", "not available", "does not exist", "members-only",
        "join this channel", "sign in to confirm your age", "age-restricted", "this post is",
        "account is private", "http error 404", "http error 410"}},
      {"offline",
       {"unable to download webpage", "getaddrinfo", "name or service not known",
        "temporary failure in name resolution", "nodename nor servname", "network is unreachable",
        "connection refused", "timed out", "no route to host", "failed to resolve", "errno 11001",
        "unable to connect", "connection reset"}},
  };
  const std::string lower = ascii_lower(error_output);
  // The first group with a match wins, so the order of the groups is part of the rule: "Unable to
  // download webpage: HTTP Error 404" gives link_inaccessible, whose group stands before offline.
  for (const auto& group : groups) {
    for (auto phrase : group.phrases) {
      if (contains(lower, phrase)) return group.code;
    }
  }
  // Also the answer for empty error output.
  return "link_unavailable";
}

std::optional<std::uint64_t> parse_progress_number(std::string_view text) {
  std::string trimmed = utf8::trim(text);
  std::string_view digits = trimmed;
  // from_chars does not accept a leading plus, so one is removed by hand.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  // Read as a floating-point number because an estimate may have a fraction: "1048576.5" gives
  // 1048576.
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be the number: "12abc" and "NA" are refused.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan", which have no byte count.
  if (std::isnan(value) || std::isinf(value) || value < 0) return std::nullopt;
  // The bound is 2 to the power 64. Converting a double that large to the integer type is
  // undefined, so it is capped first.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

void remove_partial_downloads(const fs::path& folder, const std::string& token,
                              const std::optional<fs::path>& keep) {
  // Each name starts with the empty text, so without this test the whole folder would be deleted.
  if (token.empty()) return;
  std::error_code ec;
  // Collected first and deleted after the listing, since deleting while a folder is being read
  // leaves it open which entries the listing still shows.
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    if (entry.filename().string().rfind(token, 0) != 0) continue;
    // Compares paths as written, so `keep` must be built from the same `folder`, as the run does.
    if (keep && entry == *keep) continue;
    doomed.push_back(entry);
  }
  for (const auto& entry : doomed) {
    std::error_code ignored;
    // Errors are ignored one by one: an entry that cannot be removed does not save the others.
    fs::remove_all(entry, ignored);
  }
}

std::optional<fs::path> check_downloaded_file(const std::string& reported, const fs::path& folder,
                                              const std::string& token) {
  if (reported.empty() || token.empty()) return std::nullopt;
  std::error_code ec;
  // Links and ".." are resolved on both sides, so that the comparison is between real places and
  // not spellings.
  const fs::path file = fs::weakly_canonical(fs::path(reported), ec);
  if (ec) return std::nullopt;
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  // Compared component by component: for the folder /data/imports, the file /data/imports2/a.mp4
  // differs at the last folder name, where a comparison of text would have matched.
  const auto [in_root, in_file] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  // The folder must be used up entirely and something must remain of the file's path: the folder
  // itself is refused.
  if (in_root != root.end() || in_file == file.end()) return std::nullopt;
  if (file.filename().string().rfind(token, 0) != 0) return std::nullopt;
  // The report alone is not enough: the file must be there, and be a regular one.
  if (!is_plain_file(file)) return std::nullopt;
  return file;
}

PlaceResult rename_no_replace(const fs::path& from, const fs::path& to) {
  // The kernel tests the name and moves the file in one step, so nothing can appear under that
  // name in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return PlaceResult::Done;
  if (errno == EEXIST) return PlaceResult::Taken;
  // These three say that the flag is not supported here; any other error is about the move itself
  // and ends the attempt.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return PlaceResult::Failed;

  // File systems without the flag: a hard link fails on an existing name.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    // The link gave the file its second name, and dropping the first completes the move.
    return PlaceResult::Done;
  }
  // errno is still that of link, since unlink runs only after a link that worked.
  if (errno == EEXIST) return PlaceResult::Taken;
  // Without hard links either: claim the name exclusively, then replace only that claim.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // O_EXCL makes the creation fail when the name exists, so success means the empty file there is
  // this call's own.
  if (fd < 0) return errno == EEXIST ? PlaceResult::Taken : PlaceResult::Failed;
  ::close(fd);
  // Replaces the empty claim in one step. If that fails, the claim is removed so that no empty
  // file stays under the name.
  if (::rename(from.c_str(), to.c_str()) == 0) return PlaceResult::Done;
  ::unlink(to.c_str());
  return PlaceResult::Failed;
}

Result<fs::path> move_to_free_name(const fs::path& from, const fs::path& folder, const std::string& name) {
  // Split at the last dot: "a.b.mp4" gives "a.b" and ".mp4". A dot at the start does not begin an
  // extension.
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  constexpr int kLastNumber = 99999;
  // The first try has no number: "clip.mp4", then "clip (2).mp4", then "clip (3).mp4".
  for (int n = 1; n <= kLastNumber; ++n) {
    std::string candidate = stem;
    if (n > 1) {
      candidate += " (";
      candidate += std::to_string(n);
      candidate += ")";
    }
    candidate += extension;
    const fs::path target = folder / candidate;
    // The move itself tells whether the name is free; testing beforehand would leave a gap for
    // another program to take it.
    switch (rename_no_replace(from, target)) {
      case PlaceResult::Done:
        return target;
      case PlaceResult::Taken:
        continue;
      case PlaceResult::Failed:
        // The trouble is not the name, so further numbers would not help.
        return make_error("disk_full");
    }
  }
  return make_error("disk_full");
}

Result<fs::path> downloads_folder(const EnvLookup& env) {
  TRY_ASSIGN(fs::path home, user_base_dir("HOME", "", env));
  home = home.lexically_normal();
  // A trailing slash survives normalisation as an empty last component: "/home/me/" becomes
  // "/home/me". The first test leaves a bare "/" alone.
  if (home.has_relative_path() && home.filename().empty()) home = home.parent_path();
  auto config = user_base_dir("XDG_CONFIG_HOME", ".config", env);
  // From here on, whatever is missing or unreadable leads back to the home folder.
  if (!config) return home;
  const auto dirs = read_file(*config / "user-dirs.dirs", kSmallFileCeiling);
  std::istringstream in(dirs ? *dirs : std::string());
  std::string line;
  // Overwritten by each usable line, so the last one wins, as it would in a shell reading the
  // file.
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    const std::string_view text = line;
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    const std::size_t start = text.find_first_not_of(" \t");
    // The key must be the first thing on the line after blanks, which also passes over lines
    // commented out with "#".
    if (start == std::string_view::npos || text.substr(start, kKey.size()) != kKey) continue;
    std::string_view value = text.substr(start + kKey.size());
    if (value.size() < 2 || value.front() != '"') continue;
    value.remove_prefix(1);
    std::string unquoted;
    bool closed = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '"') {
        closed = true;
        break;
      }
      // A backslash makes the next character literal, so an escaped quote does not close the
      // value.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unquoted.push_back(value[i]);
    }
    if (!closed) continue;
    constexpr std::string_view kHome = "$HOME";
    // $HOME counts only as a whole component: "$HOMEPAGE/x" is not expanded and, not being
    // absolute, is ignored.
    if (unquoted.rfind(kHome, 0) == 0 && (unquoted.size() == kHome.size() || unquoted[kHome.size()] == '/')) {
      const std::string rest = unquoted.substr(kHome.size());
      // For "$HOME/Downloads" the rest is "/Downloads", and its slash is dropped because joining
      // an absolute path would replace the home folder. "$HOME" or "$HOME/" means the home folder
      // itself.
      found = rest.find_first_not_of('/') == std::string::npos ? home : home / rest.substr(1);
    } else if (!unquoted.empty() && unquoted.front() == '/') {
      found = fs::path(unquoted);
    }
  }
  return found ? *found : home;
}

// ---- Cancel -------------------------------------------------------------------------------------------

void cancel_link_import(const SlotHandle<ChildProcess>& slot) {
  slot->with([&slot](std::optional<ChildProcess>& child) {
    // Without a child in the slot, before the start or after the run has taken it back, a cancel
    // does nothing.
    if (!child) return;
    // Set before the kill, so that the flag is already up when the run sees the program end and
    // reports "cancelled" rather than a download error.
    if (auto cancelled = registered_run(slot.get())) cancelled->store(true);
    kill_process_tree(*child);
  });
}

// ---- The run --------------------------------------------------------------------------------------------

Result<json> run_yt_dlp_download(const RuntimePaths& paths, const SlotHandle<ChildProcess>& slot,
                                 const std::string& url, const LinkProgressFn& progress,
                                 const LinkRunMode& mode) {
  const bool import = mode.kind == LinkRunMode::Import;
  const auto address = check_link_address(url);
  if (!address) return failure("link_unsupported");

  // An import ignores mode.folder and goes to the data folder's own "imports".
  const fs::path folder = import ? paths.data_dir / "imports" : mode.folder;
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) return failure("disk_full");
  }

  // Held until the function returns, by whichever way. A second run on the same slot is refused
  // with an error, not with a failure in JSON.
  auto claim = SlotClaim::take(slot.get());
  if (!claim) return make_error("busy");
  if (!yt_dlp_installed(paths)) return failure("downloader_missing");

  // Drawn anew for each run. It marks the run's output lines and files, so the clean-up can work
  // by name in a folder that also holds other files.
  const std::string token = random_hex(8);
  SpawnOptions command;
  const fs::path exe = choose_yt_dlp(paths);
  command.argv.push_back(exe.string());
  // The version is asked of the very executable that will run, so the options match it.
  const auto args = yt_dlp_download_args(paths, token, folder, *address, mode.kind,
                                         yt_dlp_knows_js_runtimes(probe_yt_dlp_version(exe)));
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  // With no input to read, the program cannot sit waiting for an answer.
  command.in = Stdio::Null;
  command.out = Stdio::Pipe;
  command.err = Stdio::Pipe;
  // yt-dlp runs ffmpeg of its own: that one too must end with the program.
  command.end_group_with_parent = true;
  auto spawned = ChildProcess::spawn(command);
  if (!spawned) return failure("link_unavailable");

  // The pipes are taken out before the child goes into the slot: reading can then last the whole
  // run without holding the slot, which a cancel needs.
  UniqueFd out = spawned->take_stdout();
  UniqueFd err = spawned->take_stderr();
  // From here on a cancel can reach the program.
  slot->with([&spawned](std::optional<ChildProcess>& stored) { stored = std::move(spawned).value(); });

  // Written by the reader thread, so it may be read only after the join below.
  std::string error_output;
  std::thread error_reader;
  try {
    // Both pipes are read at once: if the error pipe filled up unread, the program would block
    // while this side waited for its output.
    error_reader = std::thread(
        [&error_output, fd = std::move(err)]() mutable { error_output = read_error_output(std::move(fd)); });
  } catch (const std::system_error&) {
    // Without a reader the error output is closed; the run goes on without it.
  }

  json info;
  std::optional<std::uint64_t> size;
  std::string reported_file;
  ProgressCounter counter;
  bool too_long = false, too_large = false, live = false;
  const std::string info_prefix = token + "_INFO ";
  const std::string progress_prefix = token + "_PROGRESS ";
  const std::string file_prefix = token + "_FILE ";

  read_output_lines(out.get(), [&](const std::string& line) {
    const std::string_view text = line;
    if (text.rfind(info_prefix, 0) == 0) {
      auto parsed = parse_json(text.substr(info_prefix.size()));
      // Information that cannot be parsed becomes null: the run goes on, without its early limits
      // and with null details in the result.
      info = parsed ? std::move(parsed).value() : json();
      size = announced_size(info);
      if (info.is_object()) {
        auto duration = info.find("duration");
        // The duration limit applies to imports only; live streams are refused in both modes.
        if (import && duration != info.end() && duration->is_number() &&
            duration->get<double>() > kImportMaxDurationSecs) {
          too_long = true;
        }
        auto is_live = info.find("is_live");
        if (is_live != info.end() && is_live->is_boolean() && is_live->get<bool>()) live = true;
        if (import && size && *size > kImportMaxBytes) too_large = true;
      }
      if (too_long || too_large || live) {
        // A limit, not the user: the run's cancel flag stays as it is.
        slot->with([](std::optional<ChildProcess>& child) {
          if (child) kill_process_tree(*child);
        });
        // Stops the reading; the flags set above give the reason once the program has been waited
        // for.
        return false;
      }
    } else if (text.rfind(progress_prefix, 0) == 0) {
      // The prefix is removed, so the counter sees only the four figures. The callback may be
      // empty.
      if (auto figures = counter.on_line(text.substr(progress_prefix.size()), size); figures && progress) {
        progress(figures->first, figures->second);
      }
    } else if (text.rfind(file_prefix, 0) == 0) {
      reported_file = utf8::trim(text.substr(file_prefix.size()));
    }
    return true;
  });
  // Closed before the wait: a program still writing then gets an error instead of blocking on a
  // pipe that nobody reads.
  out.reset();

  // Taken out of the slot before the wait, so that a later cancel cannot signal a process that has
  // already ended. An empty slot counts as a failed program.
  std::optional<ChildProcess> child = slot->take();
  const bool process_ok = child && child->wait() == 0;
  // The reader ends when the error pipe closes; joining it makes error_output complete and safe to
  // read.
  if (error_reader.joinable()) error_reader.join();

  // Used for each failure from here on, so that none leaves files of this run behind.
  auto fail = [&](const std::string& code) {
    remove_partial_downloads(folder, token);
    return failure(code);
  };
  // Looked at first, because a killed program also ends with a bad status and perhaps an error
  // text, which would give a misleading code.
  if (claim->cancelled().exchange(false)) return fail("cancelled");
  if (too_long) return fail("video_too_long");
  if (!import) {
    if (live) return fail("link_unsupported");
  } else {
    // The text is searched as well as the flag, because the limit given as --max-filesize is
    // judged by yt-dlp itself, apart from the information line.
    if (too_large || contains(ascii_lower(error_output), "larger than max-filesize") ||
        contains(error_output, "File is larger")) {
      return fail("link_too_large");
    }
    if (live) return fail("link_unsupported");
  }

  const auto file = check_downloaded_file(reported_file, folder, token);
  // A program that ended well but left no usable file had no video to give; otherwise its error
  // output names the cause.
  if (!file) return fail(process_ok ? "link_not_video" : classify_yt_dlp_error(error_output));
  // A file is not enough when the program failed: it may be incomplete.
  if (!process_ok) return fail(classify_yt_dlp_error(error_output));

  // Points into `info`, which must stay unchanged until the result is built.
  const json* title = nullptr;
  if (info.is_object()) {
    auto found = info.find("title");
    if (found != info.end() && found->is_string() && !found->get_ref<const std::string&>().empty())
      title = &*found;
  }
  const std::string clean = sanitize_title(title ? title->get_ref<const std::string&>() : std::string());
  fs::path target;
  if (import) {
    std::string name = clean;
    name += ' ';
    // Part of the token sets imports of the same title apart: "My clip!" with a token starting
    // 3f9a1c becomes "My clip 3f9a1c.mp4". A name that is taken all the same fails the run.
    name += token.substr(0, 6);
    name += ".mp4";
    target = folder / name;
    if (rename_no_replace(*file, target) != PlaceResult::Done) return fail("disk_full");
  } else {
    // A download has no token in its name, so a title already present gets a number instead.
    auto placed = move_to_free_name(*file, folder, clean + ".mp4");
    if (!placed) return fail("disk_full");
    target = *placed;
  }
  // Clears what else the run left under its token; the finished file is spared even if its title
  // happens to begin with the token.
  remove_partial_downloads(folder, token, target);

  // The details start as null and are filled in below where known, so a successful result has the
  // same five keys whatever the site gave.
  json result = {{"ok", true},
                 {"path", utf8::sanitize(target.string())},
                 {"title", nullptr},
                 {"durationSec", nullptr},
                 {"platform", nullptr}};
  // The title as the site gave it; only the file name uses the cleaned form.
  if (title) result["title"] = *title;
  if (info.is_object()) {
    auto duration = info.find("duration");
    // Copied as the JSON number it was, whole or with a fraction.
    if (duration != info.end() && duration->is_number()) result["durationSec"] = *duration;
    auto platform = info.find("extractor_key");
    if (platform != info.end() && platform->is_string())
      result["platform"] = ascii_lower(platform->get_ref<const std::string&>());
  }
  return result;
}

// ---- Title characters ---------------------------------------------------------------------------------

namespace {

// clang-format off
const CodeRange kTitleChars[] = {
    {0x30, 0x39}, {0x41, 0x5A}, {0x61, 0x7A}, {0xAA, 0xAA}, {0xB2, 0xB3}, {0xB5, 0xB5}, {0xB9, 0xBA},
    {0xBC, 0xBE}, {0xC0, 0xD6}, {0xD8, 0xF6}, {0xF8, 0x2C1}, {0x2C6, 0x2D1}, {0x2E0, 0x2E4}, {0x2EC, 0x2EC},
    {0x2EE, 0x2EE}, {0x345, 0x345}, {0x370, 0x374}, {0x376, 0x377}, {0x37A, 0x37D}, {0x37F, 0x37F},
    {0x386, 0x386}, {0x388, 0x38A}, {0x38C, 0x38C}, {0x38E, 0x3A1}, {0x3A3, 0x3F5}, {0x3F7, 0x481},
    {0x48A, 0x52F}, {0x531, 0x556}, {0x559, 0x559}, {0x560, 0x588}, {0x5B0, 0x5BD}, {0x5BF, 0x5BF},
    {0x5C1, 0x5C2}, {0x5C4, 0x5C5}, {0x5C7, 0x5C7}, {0x5D0, 0x5EA}, {0x5EF, 0x5F2}, {0x610, 0x61A},
    {0x620, 0x657}, {0x659, 0x669}, {0x66E, 0x6D3}, {0x6D5, 0x6DC}, {0x6E1, 0x6E8}, {0x6ED, 0x6FC},
    {0x6FF, 0x6FF}, {0x710, 0x73F}, {0x74D, 0x7B1}, {0x7C0, 0x7EA}, {0x7F4, 0x7F5}, {0x7FA, 0x7FA},
    {0x800, 0x817}, {0x81A, 0x82C}, {0x840, 0x858}, {0x860, 0x86A}, {0x870, 0x887}, {0x889, 0x88E},
    {0x8A0, 0x8C9}, {0x8D4, 0x8DF}, {0x8E3, 0x8E9}, {0x8F0, 0x93B}, {0x93D, 0x94C}, {0x94E, 0x950},
    {0x955, 0x963}, {0x966, 0x96F}, {0x971, 0x983}, {0x985, 0x98C}, {0x98F, 0x990}, {0x993, 0x9A8},
    {0x9AA, 0x9B0}, {0x9B2, 0x9B2}, {0x9B6, 0x9B9}, {0x9BD, 0x9C4}, {0x9C7, 0x9C8}, {0x9CB, 0x9CC},
    {0x9CE, 0x9CE}, {0x9D7, 0x9D7}, {0x9DC, 0x9DD}, {0x9DF, 0x9E3}, {0x9E6, 0x9F1}, {0x9F4, 0x9F9},
    {0x9FC, 0x9FC}, {0xA01, 0xA03}, {0xA05, 0xA0A}, {0xA0F, 0xA10}, {0xA13, 0xA28}, {0xA2A, 0xA30},
    {0xA32, 0xA33}, {0xA35, 0xA36}, {0xA38, 0xA39}, {0xA3E, 0xA42}, {0xA47, 0xA48}, {0xA4B, 0xA4C},
    {0xA51, 0xA51}, {0xA59, 0xA5C}, {0xA5E, 0xA5E}, {0xA66, 0xA75}, {0xA81, 0xA83}, {0xA85, 0xA8D},
    {0xA8F, 0xA91}, {0xA93, 0xAA8}, {0xAAA, 0xAB0}, {0xAB2, 0xAB3}, {0xAB5, 0xAB9}, {0xABD, 0xAC5},
    {0xAC7, 0xAC9}, {0xACB, 0xACC}, {0xAD0, 0xAD0}, {0xAE0, 0xAE3}, {0xAE6, 0xAEF}, {0xAF9, 0xAFC},
    {0xB01, 0xB03}, {0xB05, 0xB0C}, {0xB0F, 0xB10}, {0xB13, 0xB28}, {0xB2A, 0xB30}, {0xB32, 0xB33},
    {0xB35, 0xB39}, {0xB3D, 0xB44}, {0xB47, 0xB48}, {0xB4B, 0xB4C}, {0xB56, 0xB57}, {0xB5C, 0xB5D},
    {0xB5F, 0xB63}, {0xB66, 0xB6F}, {0xB71, 0xB77}, {0xB82, 0xB83}, {0xB85, 0xB8A}, {0xB8E, 0xB90},
    {0xB92, 0xB95}, {0xB99, 0xB9A}, {0xB9C, 0xB9C}, {0xB9E, 0xB9F}, {0xBA3, 0xBA4}, {0xBA8, 0xBAA},
    {0xBAE, 0xBB9}, {0xBBE, 0xBC2}, {0xBC6, 0xBC8}, {0xBCA, 0xBCC}, {0xBD0, 0xBD0}, {0xBD7, 0xBD7},
    {0xBE6, 0xBF2}, {0xC00, 0xC03}, {0xC05, 0xC0C}, {0xC0E, 0xC10}, {0xC12, 0xC28}, {0xC2A, 0xC39},
    {0xC3D, 0xC44}, {0xC46, 0xC48}, {0xC4A, 0xC4C}, {0xC55, 0xC56}, {0xC58, 0xC5A}, {0xC5D, 0xC5D},
    {0xC60, 0xC63}, {0xC66, 0xC6F}, {0xC78, 0xC7E}, {0xC80, 0xC83}, {0xC85, 0xC8C}, {0xC8E, 0xC90},
    {0xC92, 0xCA8}, {0xCAA, 0xCB3}, {0xCB5, 0xCB9}, {0xCBD, 0xCC4}, {0xCC6, 0xCC8}, {0xCCA, 0xCCC},
    {0xCD5, 0xCD6}, {0xCDD, 0xCDE}, {0xCE0, 0xCE3}, {0xCE6, 0xCEF}, {0xCF1, 0xCF2}, {0xD00, 0xD0C},
    {0xD0E, 0xD10}, {0xD12, 0xD3A}, {0xD3D, 0xD44}, {0xD46, 0xD48}, {0xD4A, 0xD4C}, {0xD4E, 0xD4E},
    {0xD54, 0xD63}, {0xD66, 0xD78}, {0xD7A, 0xD7F}, {0xD81, 0xD83}, {0xD85, 0xD96}, {0xD9A, 0xDB1},
    {0xDB3, 0xDBB}, {0xDBD, 0xDBD}, {0xDC0, 0xDC6}, {0xDCF, 0xDD4}, {0xDD6, 0xDD6}, {0xDD8, 0xDDF},
    {0xDE6, 0xDEF}, {0xDF2, 0xDF3}, {0xE01, 0xE3A}, {0xE40, 0xE46}, {0xE4D, 0xE4D}, {0xE50, 0xE59},
    {0xE81, 0xE82}, {0xE84, 0xE84}, {0xE86, 0xE8A}, {0xE8C, 0xEA3}, {0xEA5, 0xEA5}, {0xEA7, 0xEB9},
    {0xEBB, 0xEBD}, {0xEC0, 0xEC4}, {0xEC6, 0xEC6}, {0xECD, 0xECD}, {0xED0, 0xED9}, {0xEDC, 0xEDF},
    {0xF00, 0xF00}, {0xF20, 0xF33}, {0xF40, 0xF47}, {0xF49, 0xF6C}, {0xF71, 0xF81}, {0xF88, 0xF97},
    {0xF99, 0xFBC}, {0x1000, 0x1036}, {0x1038, 0x1038}, {0x103B, 0x1049}, {0x1050, 0x109D}, {0x10A0, 0x10C5},
    {0x10C7, 0x10C7}, {0x10CD, 0x10CD}, {0x10D0, 0x10FA}, {0x10FC, 0x1248}, {0x124A, 0x124D},
    {0x1250, 0x1256}, {0x1258, 0x1258}, {0x125A, 0x125D}, {0x1260, 0x1288}, {0x128A, 0x128D},
    {0x1290, 0x12B0}, {0x12B2, 0x12B5}, {0x12B8, 0x12BE}, {0x12C0, 0x12C0}, {0x12C2, 0x12C5},
    {0x12C8, 0x12D6}, {0x12D8, 0x1310}, {0x1312, 0x1315}, {0x1318, 0x135A}, {0x1369, 0x137C},
    {0x1380, 0x138F}, {0x13A0, 0x13F5}, {0x13F8, 0x13FD}, {0x1401, 0x166C}, {0x166F, 0x167F},
    {0x1681, 0x169A}, {0x16A0, 0x16EA}, {0x16EE, 0x16F8}, {0x1700, 0x1713}, {0x171F, 0x1733},
    {0x1740, 0x1753}, {0x1760, 0x176C}, {0x176E, 0x1770}, {0x1772, 0x1773}, {0x1780, 0x17B3},
    {0x17B6, 0x17C8}, {0x17D7, 0x17D7}, {0x17DC, 0x17DC}, {0x17E0, 0x17E9}, {0x17F0, 0x17F9},
    {0x1810, 0x1819}, {0x1820, 0x1878}, {0x1880, 0x18AA}, {0x18B0, 0x18F5}, {0x1900, 0x191E},
    {0x1920, 0x192B}, {0x1930, 0x1938}, {0x1946, 0x196D}, {0x1970, 0x1974}, {0x1980, 0x19AB},
    {0x19B0, 0x19C9}, {0x19D0, 0x19DA}, {0x1A00, 0x1A1B}, {0x1A20, 0x1A5E}, {0x1A61, 0x1A74},
    {0x1A80, 0x1A89}, {0x1A90, 0x1A99}, {0x1AA7, 0x1AA7}, {0x1ABF, 0x1AC0}, {0x1ACC, 0x1ACE},
    {0x1B00, 0x1B33}, {0x1B35, 0x1B43}, {0x1B45, 0x1B4C}, {0x1B50, 0x1B59}, {0x1B80, 0x1BA9},
    {0x1BAC, 0x1BE5}, {0x1BE7, 0x1BF1}, {0x1C00, 0x1C36}, {0x1C40, 0x1C49}, {0x1C4D, 0x1C7D},
    {0x1C80, 0x1C88}, {0x1C90, 0x1CBA}, {0x1CBD, 0x1CBF}, {0x1CE9, 0x1CEC}, {0x1CEE, 0x1CF3},
    {0x1CF5, 0x1CF6}, {0x1CFA, 0x1CFA}, {0x1D00, 0x1DBF}, {0x1DE7, 0x1DF4}, {0x1E00, 0x1F15},
    {0x1F18, 0x1F1D}, {0x1F20, 0x1F45}, {0x1F48, 0x1F4D}, {0x1F50, 0x1F57}, {0x1F59, 0x1F59},
    {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D}, {0x1F5F, 0x1F7D}, {0x1F80, 0x1FB4}, {0x1FB6, 0x1FBC},
    {0x1FBE, 0x1FBE}, {0x1FC2, 0x1FC4}, {0x1FC6, 0x1FCC}, {0x1FD0, 0x1FD3}, {0x1FD6, 0x1FDB},
    {0x1FE0, 0x1FEC}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FFC}, {0x2070, 0x2071}, {0x2074, 0x2079},
    {0x207F, 0x2089}, {0x2090, 0x209C}, {0x2102, 0x2102}, {0x2107, 0x2107}, {0x210A, 0x2113},
    {0x2115, 0x2115}, {0x2119, 0x211D}, {0x2124, 0x2124}, {0x2126, 0x2126}, {0x2128, 0x2128},
    {0x212A, 0x212D}, {0x212F, 0x2139}, {0x213C, 0x213F}, {0x2145, 0x2149}, {0x214E, 0x214E},
    {0x2150, 0x2189}, {0x2460, 0x249B}, {0x24B6, 0x24FF}, {0x2776, 0x2793}, {0x2C00, 0x2CE4},
    {0x2CEB, 0x2CEE}, {0x2CF2, 0x2CF3}, {0x2CFD, 0x2CFD}, {0x2D00, 0x2D25}, {0x2D27, 0x2D27},
    {0x2D2D, 0x2D2D}, {0x2D30, 0x2D67}, {0x2D6F, 0x2D6F}, {0x2D80, 0x2D96}, {0x2DA0, 0x2DA6},
    {0x2DA8, 0x2DAE}, {0x2DB0, 0x2DB6}, {0x2DB8, 0x2DBE}, {0x2DC0, 0x2DC6}, {0x2DC8, 0x2DCE},
    {0x2DD0, 0x2DD6}, {0x2DD8, 0x2DDE}, {0x2DE0, 0x2DFF}, {0x2E2F, 0x2E2F}, {0x3005, 0x3007},
    {0x3021, 0x3029}, {0x3031, 0x3035}, {0x3038, 0x303C}, {0x3041, 0x3096}, {0x309D, 0x309F},
    {0x30A1, 0x30FA}, {0x30FC, 0x30FF}, {0x3105, 0x312F}, {0x3131, 0x318E}, {0x3192, 0x3195},
    {0x31A0, 0x31BF}, {0x31F0, 0x31FF}, {0x3220, 0x3229}, {0x3248, 0x324F}, {0x3251, 0x325F},
    {0x3280, 0x3289}, {0x32B1, 0x32BF}, {0x3400, 0x4DBF}, {0x4E00, 0xA48C}, {0xA4D0, 0xA4FD},
    {0xA500, 0xA60C}, {0xA610, 0xA62B}, {0xA640, 0xA66E}, {0xA674, 0xA67B}, {0xA67F, 0xA6EF},
    {0xA717, 0xA71F}, {0xA722, 0xA788}, {0xA78B, 0xA7CA}, {0xA7D0, 0xA7D1}, {0xA7D3, 0xA7D3},
    {0xA7D5, 0xA7D9}, {0xA7F2, 0xA805}, {0xA807, 0xA827}, {0xA830, 0xA835}, {0xA840, 0xA873},
    {0xA880, 0xA8C3}, {0xA8C5, 0xA8C5}, {0xA8D0, 0xA8D9}, {0xA8F2, 0xA8F7}, {0xA8FB, 0xA8FB},
    {0xA8FD, 0xA92A}, {0xA930, 0xA952}, {0xA960, 0xA97C}, {0xA980, 0xA9B2}, {0xA9B4, 0xA9BF},
    {0xA9CF, 0xA9D9}, {0xA9E0, 0xA9FE}, {0xAA00, 0xAA36}, {0xAA40, 0xAA4D}, {0xAA50, 0xAA59},
    {0xAA60, 0xAA76}, {0xAA7A, 0xAABE}, {0xAAC0, 0xAAC0}, {0xAAC2, 0xAAC2}, {0xAADB, 0xAADD},
    {0xAAE0, 0xAAEF}, {0xAAF2, 0xAAF5}, {0xAB01, 0xAB06}, {0xAB09, 0xAB0E}, {0xAB11, 0xAB16},
    {0xAB20, 0xAB26}, {0xAB28, 0xAB2E}, {0xAB30, 0xAB5A}, {0xAB5C, 0xAB69}, {0xAB70, 0xABEA},
    {0xABF0, 0xABF9}, {0xAC00, 0xD7A3}, {0xD7B0, 0xD7C6}, {0xD7CB, 0xD7FB}, {0xF900, 0xFA6D},
    {0xFA70, 0xFAD9}, {0xFB00, 0xFB06}, {0xFB13, 0xFB17}, {0xFB1D, 0xFB28}, {0xFB2A, 0xFB36},
    {0xFB38, 0xFB3C}, {0xFB3E, 0xFB3E}, {0xFB40, 0xFB41}, {0xFB43, 0xFB44}, {0xFB46, 0xFBB1},
    {0xFBD3, 0xFD3D}, {0xFD50, 0xFD8F}, {0xFD92, 0xFDC7}, {0xFDF0, 0xFDFB}, {0xFE70, 0xFE74},
    {0xFE76, 0xFEFC}, {0xFF10, 0xFF19}, {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A}, {0xFF66, 0xFFBE},
    {0xFFC2, 0xFFC7}, {0xFFCA, 0xFFCF}, {0xFFD2, 0xFFD7}, {0xFFDA, 0xFFDC}, {0x10000, 0x1000B},
    {0x1000D, 0x10026}, {0x10028, 0x1003A}, {0x1003C, 0x1003D}, {0x1003F, 0x1004D}, {0x10050, 0x1005D},
    {0x10080, 0x100FA}, {0x10107, 0x10133}, {0x10140, 0x10178}, {0x1018A, 0x1018B}, {0x10280, 0x1029C},
    {0x102A0, 0x102D0}, {0x102E1, 0x102FB}, {0x10300, 0x10323}, {0x1032D, 0x1034A}, {0x10350, 0x1037A},
    {0x10380, 0x1039D}, {0x103A0, 0x103C3}, {0x103C8, 0x103CF}, {0x103D1, 0x103D5}, {0x10400, 0x1049D},
    {0x104A0, 0x104A9}, {0x104B0, 0x104D3}, {0x104D8, 0x104FB}, {0x10500, 0x10527}, {0x10530, 0x10563},
    {0x10570, 0x1057A}, {0x1057C, 0x1058A}, {0x1058C, 0x10592}, {0x10594, 0x10595}, {0x10597, 0x105A1},
    {0x105A3, 0x105B1}, {0x105B3, 0x105B9}, {0x105BB, 0x105BC}, {0x10600, 0x10736}, {0x10740, 0x10755},
    {0x10760, 0x10767}, {0x10780, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x10800, 0x10805},
    {0x10808, 0x10808}, {0x1080A, 0x10835}, {0x10837, 0x10838}, {0x1083C, 0x1083C}, {0x1083F, 0x10855},
    {0x10858, 0x10876}, {0x10879, 0x1089E}, {0x108A7, 0x108AF}, {0x108E0, 0x108F2}, {0x108F4, 0x108F5},
    {0x108FB, 0x1091B}, {0x10920, 0x10939}, {0x10980, 0x109B7}, {0x109BC, 0x109CF}, {0x109D2, 0x10A03},
    {0x10A05, 0x10A06}, {0x10A0C, 0x10A13}, {0x10A15, 0x10A17}, {0x10A19, 0x10A35}, {0x10A40, 0x10A48},
    {0x10A60, 0x10A7E}, {0x10A80, 0x10A9F}, {0x10AC0, 0x10AC7}, {0x10AC9, 0x10AE4}, {0x10AEB, 0x10AEF},
    {0x10B00, 0x10B35}, {0x10B40, 0x10B55}, {0x10B58, 0x10B72}, {0x10B78, 0x10B91}, {0x10BA9, 0x10BAF},
    {0x10C00, 0x10C48}, {0x10C80, 0x10CB2}, {0x10CC0, 0x10CF2}, {0x10CFA, 0x10D27}, {0x10D30, 0x10D39},
    {0x10E60, 0x10E7E}, {0x10E80, 0x10EA9}, {0x10EAB, 0x10EAC}, {0x10EB0, 0x10EB1}, {0x10F00, 0x10F27},
    {0x10F30, 0x10F45}, {0x10F51, 0x10F54}, {0x10F70, 0x10F81}, {0x10FB0, 0x10FCB}, {0x10FE0, 0x10FF6},
    {0x11000, 0x11045}, {0x11052, 0x1106F}, {0x11071, 0x11075}, {0x11082, 0x110B8}, {0x110C2, 0x110C2},
    {0x110D0, 0x110E8}, {0x110F0, 0x110F9}, {0x11100, 0x11132}, {0x11136, 0x1113F}, {0x11144, 0x11147},
    {0x11150, 0x11172}, {0x11176, 0x11176}, {0x11180, 0x111BF}, {0x111C1, 0x111C4}, {0x111CE, 0x111DA},
    {0x111DC, 0x111DC}, {0x111E1, 0x111F4}, {0x11200, 0x11211}, {0x11213, 0x11234}, {0x11237, 0x11237},
    {0x1123E, 0x1123E}, {0x11280, 0x11286}, {0x11288, 0x11288}, {0x1128A, 0x1128D}, {0x1128F, 0x1129D},
    {0x1129F, 0x112A8}, {0x112B0, 0x112E8}, {0x112F0, 0x112F9}, {0x11300, 0x11303}, {0x11305, 0x1130C},
    {0x1130F, 0x11310}, {0x11313, 0x11328}, {0x1132A, 0x11330}, {0x11332, 0x11333}, {0x11335, 0x11339},
    {0x1133D, 0x11344}, {0x11347, 0x11348}, {0x1134B, 0x1134C}, {0x11350, 0x11350}, {0x11357, 0x11357},
    {0x1135D, 0x11363}, {0x11400, 0x11441}, {0x11443, 0x11445}, {0x11447, 0x1144A}, {0x11450, 0x11459},
    {0x1145F, 0x11461}, {0x11480, 0x114C1}, {0x114C4, 0x114C5}, {0x114C7, 0x114C7}, {0x114D0, 0x114D9},
    {0x11580, 0x115B5}, {0x115B8, 0x115BE}, {0x115D8, 0x115DD}, {0x11600, 0x1163E}, {0x11640, 0x11640},
    {0x11644, 0x11644}, {0x11650, 0x11659}, {0x11680, 0x116B5}, {0x116B8, 0x116B8}, {0x116C0, 0x116C9},
    {0x11700, 0x1171A}, {0x1171D, 0x1172A}, {0x11730, 0x1173B}, {0x11740, 0x11746}, {0x11800, 0x11838},
    {0x118A0, 0x118F2}, {0x118FF, 0x11906}, {0x11909, 0x11909}, {0x1190C, 0x11913}, {0x11915, 0x11916},
    {0x11918, 0x11935}, {0x11937, 0x11938}, {0x1193B, 0x1193C}, {0x1193F, 0x11942}, {0x11950, 0x11959},
    {0x119A0, 0x119A7}, {0x119AA, 0x119D7}, {0x119DA, 0x119DF}, {0x119E1, 0x119E1}, {0x119E3, 0x119E4},
    {0x11A00, 0x11A32}, {0x11A35, 0x11A3E}, {0x11A50, 0x11A97}, {0x11A9D, 0x11A9D}, {0x11AB0, 0x11AF8},
    {0x11C00, 0x11C08}, {0x11C0A, 0x11C36}, {0x11C38, 0x11C3E}, {0x11C40, 0x11C40}, {0x11C50, 0x11C6C},
    {0x11C72, 0x11C8F}, {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6}, {0x11D00, 0x11D06}, {0x11D08, 0x11D09},
    {0x11D0B, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D41}, {0x11D43, 0x11D43},
    {0x11D46, 0x11D47}, {0x11D50, 0x11D59}, {0x11D60, 0x11D65}, {0x11D67, 0x11D68}, {0x11D6A, 0x11D8E},
    {0x11D90, 0x11D91}, {0x11D93, 0x11D96}, {0x11D98, 0x11D98}, {0x11DA0, 0x11DA9}, {0x11EE0, 0x11EF6},
    {0x11FB0, 0x11FB0}, {0x11FC0, 0x11FD4}, {0x12000, 0x12399}, {0x12400, 0x1246E}, {0x12480, 0x12543},
    {0x12F90, 0x12FF0}, {0x13000, 0x1342E}, {0x14400, 0x14646}, {0x16800, 0x16A38}, {0x16A40, 0x16A5E},
    {0x16A60, 0x16A69}, {0x16A70, 0x16ABE}, {0x16AC0, 0x16AC9}, {0x16AD0, 0x16AED}, {0x16B00, 0x16B2F},
    {0x16B40, 0x16B43}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16B63, 0x16B77}, {0x16B7D, 0x16B8F},
    {0x16E40, 0x16E96}, {0x16F00, 0x16F4A}, {0x16F4F, 0x16F87}, {0x16F8F, 0x16F9F}, {0x16FE0, 0x16FE1},
    {0x16FE3, 0x16FE3}, {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08},
    {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B150, 0x1B152},
    {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A}, {0x1BC70, 0x1BC7C}, {0x1BC80, 0x1BC88},
    {0x1BC90, 0x1BC99}, {0x1BC9E, 0x1BC9E}, {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378}, {0x1D400, 0x1D454},
    {0x1D456, 0x1D49C}, {0x1D49E, 0x1D49F}, {0x1D4A2, 0x1D4A2}, {0x1D4A5, 0x1D4A6}, {0x1D4A9, 0x1D4AC},
    {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB}, {0x1D4BD, 0x1D4C3}, {0x1D4C5, 0x1D505}, {0x1D507, 0x1D50A},
    {0x1D50D, 0x1D514}, {0x1D516, 0x1D51C}, {0x1D51E, 0x1D539}, {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544},
    {0x1D546, 0x1D546}, {0x1D54A, 0x1D550}, {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D6C0}, {0x1D6C2, 0x1D6DA},
    {0x1D6DC, 0x1D6FA}, {0x1D6FC, 0x1D714}, {0x1D716, 0x1D734}, {0x1D736, 0x1D74E}, {0x1D750, 0x1D76E},
    {0x1D770, 0x1D788}, {0x1D78A, 0x1D7A8}, {0x1D7AA, 0x1D7C2}, {0x1D7C4, 0x1D7CB}, {0x1D7CE, 0x1D7FF},
    {0x1DF00, 0x1DF1E}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024},
    {0x1E026, 0x1E02A}, {0x1E100, 0x1E12C}, {0x1E137, 0x1E13D}, {0x1E140, 0x1E149}, {0x1E14E, 0x1E14E},
    {0x1E290, 0x1E2AD}, {0x1E2C0, 0x1E2EB}, {0x1E2F0, 0x1E2F9}, {0x1E7E0, 0x1E7E6}, {0x1E7E8, 0x1E7EB},
    {0x1E7ED, 0x1E7EE}, {0x1E7F0, 0x1E7FE}, {0x1E800, 0x1E8C4}, {0x1E8C7, 0x1E8CF}, {0x1E900, 0x1E943},
    {0x1E947, 0x1E947}, {0x1E94B, 0x1E94B}, {0x1E950, 0x1E959}, {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF},
    {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D}, {0x1EE00, 0x1EE03}, {0x1EE05, 0x1EE1F},
    {0x1EE21, 0x1EE22}, {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27}, {0x1EE29, 0x1EE32}, {0x1EE34, 0x1EE37},
    {0x1EE39, 0x1EE39}, {0x1EE3B, 0x1EE3B}, {0x1EE42, 0x1EE42}, {0x1EE47, 0x1EE47}, {0x1EE49, 0x1EE49},
    {0x1EE4B, 0x1EE4B}, {0x1EE4D, 0x1EE4F}, {0x1EE51, 0x1EE52}, {0x1EE54, 0x1EE54}, {0x1EE57, 0x1EE57},
    {0x1EE59, 0x1EE59}, {0x1EE5B, 0x1EE5B}, {0x1EE5D, 0x1EE5D}, {0x1EE5F, 0x1EE5F}, {0x1EE61, 0x1EE62},
    {0x1EE64, 0x1EE64}, {0x1EE67, 0x1EE6A}, {0x1EE6C, 0x1EE72}, {0x1EE74, 0x1EE77}, {0x1EE79, 0x1EE7C},
    {0x1EE7E, 0x1EE7E}, {0x1EE80, 0x1EE89}, {0x1EE8B, 0x1EE9B}, {0x1EEA1, 0x1EEA3}, {0x1EEA5, 0x1EEA9},
    {0x1EEAB, 0x1EEBB}, {0x1F100, 0x1F10C}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
    {0x1FBF0, 0x1FBF9}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B738}, {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1},
    {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A},
};
// clang-format on
const std::size_t kTitleCharsCount = sizeof kTitleChars / sizeof kTitleChars[0];

}  // namespace

}  // namespace trovalex
