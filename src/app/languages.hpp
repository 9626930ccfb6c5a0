#pragma once

#include <string>
#include <vector>

namespace trovalex {

// The user's preferred languages for the web view, from the POSIX locale names the environment gives in
// order of preference (LANGUAGE, LC_ALL, LC_MESSAGES, LANG): "fr_FR.UTF-8" → "fr-fr"; the C and POSIX
// locales name no language. Duplicates keep their first place.
std::vector<std::string> web_view_languages(const std::vector<std::string>& locale_names);

}  // namespace trovalex
