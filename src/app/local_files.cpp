/*
 * Decides which local paths may be loaded and how many of a file's bytes one answer carries. A
 * path is resolved the same way when it is granted and when it is checked, so both sides compare
 * in one form. A Range header is first parsed without knowledge of the file, then fitted to its
 * size and to a shared byte budget, giving a plan whose parts the multipart helpers can frame. One
 * extension table gives both the content type and the choice of what counts as media.
 */
#include "app/local_files.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "core/url_text.hpp"

namespace trovalex {

// Works on the text of the paths alone: ".." is folded but symlinks are not followed, so both
// paths must be resolved beforehand if links matter. Comparing components keeps "/a/bc" out of
// "/a/b", which a string prefix test would let in.
bool path_within(const fs::path& path, const fs::path& folder) {
  const fs::path p = path.lexically_normal();
  const fs::path f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    // "/a/b/" iterates as "/", "a", "b" and an empty last component, which would match nothing in
    // "/a/b/c".
    if (fi->empty() && std::next(fi) == f.end()) return true;  // folder given with a trailing "/"
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

LocalFileScope::LocalFileScope(const fs::path& projects_dir) : projects_dir_(resolve(projects_dir)) {}

// A file that does not exist yet still resolves: the part that exists is canonicalised and the
// remainder is appended. If that fails, for instance on a loop of symlinks, the path is only
// normalised as text.
fs::path LocalFileScope::resolve(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

void LocalFileScope::grant_file(const fs::path& path) {
  std::lock_guard lock(mutex_);
  granted_.insert(resolve(path));
}

bool LocalFileScope::allows(const fs::path& path) const {
  // A relative path is refused here, since `resolve` would otherwise take it from the process's
  // working directory.
  if (!path.is_absolute()) return false;
  const fs::path resolved = resolve(path);
  // The folder itself is not allowed, only what lies below it. This test needs no lock because
  // `projects_dir_` is set in the constructor and not changed afterwards; the mutex guards
  // `granted_`.
  if (path_within(resolved, projects_dir_) && resolved != projects_dir_) return true;
  std::lock_guard lock(mutex_);
  return granted_.count(resolved) > 0;
}

namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits must fill the whole text: "12x", a sign or a value beyond 64 bits gives no number,
  // which makes the caller reject the entire header.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// One range of a header, before it is checked against the file. A suffix range "-n" has no first byte.
struct AskedRange {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;
};

// All or nothing: one unreadable item discards the whole list. "bytes=0-99,-50" gives {0, 99} and
// {none, 50}; "bytes=500-" leaves `last` empty, meaning up to the end of the file.
std::optional<std::vector<AskedRange>> parse_ranges(std::string_view header) {
  header = trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size()) return std::nullopt;
  for (std::size_t i = 0; i < kUnit.size(); ++i) {
    const char c = header[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != kUnit[i]) return std::nullopt;
  }
  header.remove_prefix(kUnit.size());
  std::vector<AskedRange> ranges;
  while (true) {
    const auto comma = header.find(',');
    const std::string_view item = trim(header.substr(0, comma));
    const auto dash = item.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view a = trim(item.substr(0, dash));
    const std::string_view b = trim(item.substr(dash + 1));
    AskedRange range;
    if (a.empty()) {
      range.last = parse_number(b);  // suffix length
      if (!range.last || *range.last == 0) return std::nullopt;
    } else {
      range.first = parse_number(a);
      if (!range.first) return std::nullopt;
      if (!b.empty()) {
        range.last = parse_number(b);
        if (!range.last || *range.last < *range.first) return std::nullopt;
      }
    }
    ranges.push_back(range);
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return ranges;
}

RangePlan whole_file(std::uint64_t size) {
  RangePlan plan;
  plan.status = 200;
  // `last` is inclusive, so an empty file gets no part: size - 1 would wrap to the largest 64-bit
  // value.
  if (size > 0) plan.parts.push_back({0, size - 1});
  return plan;
}

}  // namespace

std::optional<std::string> percent_decode_path(std::string_view text) {
  return percent_decode_strict(text);
}

std::string percent_encode_path(std::string_view path) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 127 shifts to an index from 0 to 15; a negative char would
  // index before the table. The byte 0xC3 becomes "%C3".
  for (unsigned char c : path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

RangePlan plan_range(const std::optional<std::string>& range_header, std::uint64_t size) {
  if (!range_header) return whole_file(size);
  const auto asked = parse_ranges(*range_header);
  if (!asked) return whole_file(size);

  RangePlan plan;
  std::uint64_t budget = kMaxRangeBytes;
  bool any_satisfiable = false;
  for (const AskedRange& range : *asked) {
    std::uint64_t first = 0, last = 0;
    if (!range.first) {
      if (size == 0) continue;
      // With a size of 1000, "-200" gives 800-999, and "-5000" starts at 0 instead of wrapping
      // below it.
      first = *range.last >= size ? 0 : size - *range.last;
      last = size - 1;
    } else {
      first = *range.first;
      if (first >= size) continue;
      last = std::min(range.last.value_or(size - 1), size - 1);
    }
    any_satisfiable = true;
    // Must precede the next line, where a zero budget would put `last` before `first`. Later
    // ranges are dropped once the budget is spent.
    if (budget == 0) break;
    // For a file of 5000000 bytes, "bytes=0-" is cut to 0-1023999; the client learns the real
    // extent from Content-Range and can ask for the rest.
    last = std::min(last, first + budget - 1);
    plan.parts.push_back({first, last});
    budget -= last - first + 1;
  }
  if (!any_satisfiable) {
    plan.status = 416;
    plan.parts.clear();
    plan.content_range = "bytes */" + std::to_string(size);
    return plan;
  }
  plan.status = 206;
  // Counts the parts planned, not the ranges asked: two ranges of which one starts past the end
  // give a plain single-part 206. There is at least one part here, since the first satisfiable
  // range meets a full budget.
  plan.multipart = plan.parts.size() > 1;
  if (!plan.multipart) {
    const ByteSpan& p = plan.parts.front();
    plan.content_range =
        "bytes " + std::to_string(p.first) + "-" + std::to_string(p.last) + "/" + std::to_string(size);
  }
  return plan;
}

std::string multipart_part_head(const std::string& boundary, const std::string& content_type,
                                const ByteSpan& part, std::uint64_t size) {
  // The leading line break ends the bytes of the part before. Anyone announcing a Content-Length
  // must add the size of this text for each part, and of the tail.
  return "\r\n--" + boundary + "\r\nContent-Type: " + content_type + "\r\nContent-Range: bytes " +
         std::to_string(part.first) + "-" + std::to_string(part.last) + "/" + std::to_string(size) +
         "\r\n\r\n";
}

std::string multipart_tail(const std::string& boundary) {
  return "\r\n--" + boundary + "--\r\n";
}

namespace {

const std::map<std::string, std::pair<const char*, bool>>& types() {
  // extension → (content type, played through the media server)
  static const std::map<std::string, std::pair<const char*, bool>> table = {
      {"mp4", {"video/mp4", true}},          {"m4v", {"video/mp4", true}},
      {"mov", {"video/quicktime", true}},    {"webm", {"video/webm", true}},
      {"mkv", {"video/x-matroska", true}},   {"avi", {"video/x-msvideo", true}},
      {"ts", {"video/mp2t", true}},          {"mp3", {"audio/mpeg", true}},
      {"m4a", {"audio/mp4", true}},          {"aac", {"audio/aac", true}},
      {"wav", {"audio/wav", true}},          {"ogg", {"audio/ogg", true}},
      {"opus", {"audio/ogg", true}},         {"flac", {"audio/flac", true}},
      {"jpg", {"image/jpeg", false}},        {"jpeg", {"image/jpeg", false}},
      {"png", {"image/png", false}},         {"webp", {"image/webp", false}},
      {"gif", {"image/gif", false}},         {"svg", {"image/svg+xml", false}},
      {"json", {"application/json", false}}, {"txt", {"text/plain", false}},
      {"vtt", {"text/vtt", false}},          {"ass", {"text/plain", false}},
      {"srt", {"text/plain", false}},
  };
  return table;
}

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  // `extension()` keeps its dot, which the table's keys lack: "clip.MP4" becomes "mp4". A name
  // such as ".mp4" has no extension and stays unknown.
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

std::string local_content_type(const fs::path& path) {
  auto it = types().find(lower_extension(path));
  return it == types().end() ? "application/octet-stream" : it->second.first;
}

std::vector<std::string> media_extensions() {
  std::vector<std::string> out;
  // The map is ordered by key, so the list comes out alphabetically.
  for (const auto& [ext, kind] : types()) {
    if (kind.second) out.push_back(ext);
  }
  return out;
}

bool is_media_file(const fs::path& path) {
  auto it = types().find(lower_extension(path));
  return it != types().end() && it->second.second;
}

}  // namespace trovalex
