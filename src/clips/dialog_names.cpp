#include "clips/dialog_names.hpp"

#include <algorithm>
#include <string_view>

#include "core/utf8.hpp"

namespace trovalex {

std::string clean_dialog_label(const std::optional<std::string>& label) {
  if (!label) return "Video";
  std::u32string kept;
  for (char32_t cp : utf8::decode_lossy(*label)) {
    if (kept.size() == 40) break;
    if (!utf8::is_control(cp)) kept.push_back(cp);
  }
  // Blanks at either end only push the label off-centre in the dialog's filter list.
  const auto first = std::find_if_not(kept.begin(), kept.end(), utf8::is_white_space);
  const auto last = std::find_if_not(kept.rbegin(), kept.rend(), utf8::is_white_space).base();
  if (first >= last) return "Video";
  return utf8::encode(std::u32string(first, last));
}

std::string default_video_file_name(const std::optional<std::string>& title) {
  if (!title || title->empty()) return "clip.mp4";
  constexpr std::u32string_view kRefused = U"<>:\"/\\|?*";
  std::u32string words;
  bool pending_space = false;
  for (char32_t cp : utf8::decode_lossy(*title)) {
    if (utf8::is_control(cp) || kRefused.find(cp) != std::u32string_view::npos || utf8::is_white_space(cp)) {
      pending_space = !words.empty();
      continue;
    }
    if (pending_space) words.push_back(U' ');
    pending_space = false;
    words.push_back(cp);
  }
  if (words.size() > 100) words.resize(100);
  // A title cut for display ends in an ellipsis, which a file name never carries.
  while (!words.empty() && (words.back() == U'.' || words.back() == U' ' || words.back() == U'\u2026'))
    words.pop_back();
  if (words.empty()) return "clip.mp4";
  return utf8::encode(words) + ".mp4";
}

}  // namespace trovalex
