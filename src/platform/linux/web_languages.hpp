// The user's languages for a web view's context.
#pragma once

#include <string_view>

#include <webkit2/webkit2.h>

namespace trovalex {

// Gives the context the user's preferred languages, as the environment names them (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG), even when no matching locale is compiled on the system.
void apply_user_languages(WebKitWebContext* context);

// The language of the program's texts for this user, chosen from the same names as the page chooses its own.
std::string_view user_interface_language();

}  // namespace trovalex
