/*
 * Reduces POSIX locale names to lower-case web language tags, then matches each tag's base
 * language, in the same order, against the languages the interface has.
 */
#include "app/languages.hpp"

#include <algorithm>

namespace trovalex {

std::vector<std::string> web_view_languages(const std::vector<std::string>& locale_names) {
  std::vector<std::string> out;
  for (const std::string& name : locale_names) {
    std::string tag = name.substr(0, name.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX") continue;
    bool valid = true;
    for (char& c : tag) {
      if (c == '_')
        c = '-';
      else if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
      else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
        valid = false;
    }
    if (!valid) continue;
    // Compared after normalising, so "fr_FR.UTF-8" and "fr_FR" give one "fr-fr".
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  }
  return out;
}

std::string_view interface_language(const std::vector<std::string>& locale_names) {
  for (const std::string& tag : web_view_languages(locale_names)) {
    const std::string_view base = std::string_view(tag).substr(0, tag.find('-'));
    for (const std::string_view language : kInterfaceLanguages) {
      // Returns the constant's view, not `base`, which points into a temporary list that dies with
      // this call.
      if (base == language) return language;
    }
  }
  return "fr";
}

}  // namespace trovalex
