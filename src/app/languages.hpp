#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace trovalex {

// The user's preferred languages for the web view, from the POSIX locale names the environment gives in
// order of preference (LANGUAGE, LC_ALL, LC_MESSAGES, LANG): "fr_FR.UTF-8" → "fr-fr"; the C and POSIX
// locales name no language. Duplicates keep their first place.
std::vector<std::string> web_view_languages(const std::vector<std::string>& locale_names);

// The languages the program's texts are written in; French is the program's own.
inline constexpr std::array<std::string_view, 10> kInterfaceLanguages = {"ar", "de", "en", "es", "fr",
                                                                         "it", "ja", "ru", "tr", "zh"};

// The language the program speaks to the user in, chosen as the page chooses its own: the first of the
// user's languages (POSIX locale names, in order of preference) that the program has texts in, by its base
// language ("de_CH" → "de"); French when there is none.
std::string_view interface_language(const std::vector<std::string>& locale_names);

}  // namespace trovalex
