#include "app/languages.hpp"

#include <gtest/gtest.h>

namespace trovalex {
namespace {

TEST(WebViewLanguages, FromLocaleNamesInOrder) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;
  };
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

}  // namespace
}  // namespace trovalex
