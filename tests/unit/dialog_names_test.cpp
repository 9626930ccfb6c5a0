/*
 * Checks the two text cleaners behind the dialogs: one turns a clip title into a proposed .mp4
 * name, the other tidies a filter label. Both limit length in characters and fall back to a fixed
 * word when nothing is left, but control characters become spaces in a file name and vanish from a
 * label.
 */
#include "clips/dialog_names.hpp"

#include <gtest/gtest.h>

namespace trovalex {
namespace {

// Trimming follows the cut: 99 a's and " .b" are cut to 100 characters, and the space left at the
// end then goes, leaving 99.
TEST(DialogNames, DefaultVideoFileName) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "clip.mp4"},
      {"", "clip.mp4"},
      {"   ", "clip.mp4"},
      {"...", "clip.mp4"},
      {"Mon clip", "Mon clip.mp4"},
      {"a<b>c:d\"e/f\\g|h?i*j", "a b c d e f g h i j.mp4"},
      {"  Été   à\tParis \n", "Été à Paris.mp4"},
      {"tab\x01"
       "ctl\x7f"
       "x",
       "tab ctl x.mp4"},
      {"fin...  ", "fin.mp4"},
      {"déjà.mp4", "déjà.mp4.mp4"},
      {"日本語のタイトル", "日本語のタイトル.mp4"},
      {std::string(120, 'e'), std::string(100, 'e') + ".mp4"},
      {std::string(99, 'a') + " .b", std::string(99, 'a') + ".mp4"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(default_video_file_name(in), out) << in.value_or("<none>");
}

TEST(DialogNames, DefaultVideoFileNameCountsCharactersNotBytes) {
  std::string title;
  for (int i = 0; i < 120; ++i)
    title += "é";
  std::string expected;
  for (int i = 0; i < 100; ++i)
    expected += "é";
  EXPECT_EQ(default_video_file_name(title), expected + ".mp4");
}

// An ellipsis goes only at the end, together with dots and spaces around it.
TEST(DialogNames, DefaultVideoFileNameDropsTheEllipsisOfACutTitle) {
  const std::pair<std::string, std::string> cases[] = {
      {"Un peintre à Florence raconte comment il a appris à voir les…",
       "Un peintre à Florence raconte comment il a appris à voir les.mp4"},
      {"fin … ", "fin.mp4"},
      {"fin.…", "fin.mp4"},
      {"…", "clip.mp4"},
      {"Attendez… la suite", "Attendez… la suite.mp4"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(default_video_file_name(in), out) << in;
}

// Control characters go first, then the cut at 40, then the trim. So 38 leading spaces use up the
// limit and "abc" becomes "ab", while the \x01 after 39 x's costs nothing and y still fits.
TEST(DialogNames, CleanDialogLabel) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "Video"},
      {"", "Video"},
      {" \t ", "Video"},
      {"\x01\x02", "Video"},
      {"Vidéos", "Vidéos"},
      {"  Clip  ", "Clip"},
      {"\t Deux  mots\u00a0", "Deux  mots"},
      {" \x01 Vidéos \x02 ", "Vidéos"},
      {std::string(38, ' ') + "abc", "ab"},
      {"ab" + std::string(45, ' ') + "z", "ab"},
      {"a\nb\x7f"
       "c",
       "abc"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {std::string(39, 'x') + "\x01" + "yz", std::string(39, 'x') + "y"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(clean_dialog_label(in), out) << in.value_or("<none>");
}

}  // namespace
}  // namespace trovalex
