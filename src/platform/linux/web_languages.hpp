// The user's languages for a web view's context.
#pragma once

#include <webkit2/webkit2.h>

namespace trovalex {

// Gives the context the user's preferred languages, as the environment names them (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG), even when no matching locale is compiled on the system.
void apply_user_languages(WebKitWebContext* context);

}  // namespace trovalex
