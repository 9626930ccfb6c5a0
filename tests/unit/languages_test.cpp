/*
 * Table tests for turning the locale names of the user's environment, in order of preference, into
 * language tags for the web view and into the one language the program speaks.
 */
#include "app/languages.hpp"

#include <gtest/gtest.h>

namespace trovalex {
namespace {

TEST(WebViewLanguages, FromLocaleNamesInOrder) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;
  };
  // Encoding and modifier suffixes are dropped before duplicates are merged: fr_FR.UTF-8 and fr_FR
  // both give fr-fr, listed once. C, POSIX, empty and malformed names give nothing.
  const Case cases[] = {
      {{"fr_FR.UTF-8", "fr_FR", "fr.UTF-8", "fr", "C"}, {"fr-fr", "fr"}},
      {{"de_CH", "de", "en", "C"}, {"de-ch", "de", "en"}},
      {{"sr_RS@latin", "sr_RS", "sr@latin", "sr"}, {"sr-rs", "sr"}},
      {{"C.UTF-8", "C"}, {}},
      {{"POSIX"}, {}},
      {{"pt_BR", "pt_br", ""}, {"pt-br"}},
      {{"x;y", "en"}, {"en"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(web_view_languages(c.names), c.want) << c.names.front();
}

// The program speaks the first of the user's languages it has texts in, as the page chooses its own.
TEST(InterfaceLanguage, FirstOfTheUsersLanguagesTheProgramHasTextsIn) {
  struct Case {
    std::vector<std::string> names;
    std::string_view want;
  };
  const Case cases[] = {
      {{"de_CH.UTF-8", "de_CH", "de", "C"}, "de"},
      {{"pt_BR.UTF-8", "pt_BR", "pt", "es_ES", "C"}, "es"},
      {{"zh_TW", "zh", "C"}, "zh"},
      {{"nb_NO", "C"}, "fr"},
      {{"C.UTF-8", "C"}, "fr"},
      {{}, "fr"},
  };
  // The last row has no names, and front() on an empty vector is undefined.
  for (const auto& c : cases)
    EXPECT_EQ(interface_language(c.names), c.want) << (c.names.empty() ? "" : c.names.front());
}

}  // namespace
}  // namespace trovalex
