#include "platform/linux/web_languages.hpp"

#include <string>
#include <vector>

#include "app/languages.hpp"

namespace trovalex {

namespace {

// The user's locale names in order of preference, as GLib reads them from the environment.
std::vector<std::string> user_locale_names() {
  std::vector<std::string> names;
  for (const gchar* const* name = g_get_language_names(); *name != nullptr; ++name)
    names.emplace_back(*name);
  return names;
}

}  // namespace

std::string_view user_interface_language() {
  return interface_language(user_locale_names());
}

void apply_user_languages(WebKitWebContext* context) {
  const std::vector<std::string> languages = web_view_languages(user_locale_names());
  if (languages.empty()) return;
  std::vector<const gchar*> list;
  list.reserve(languages.size() + 1);
  for (const auto& language : languages)
    list.push_back(language.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());
}

}  // namespace trovalex
