// Signing in through the browser: a one-shot loopback server, the site's sign-in page opened with its port
// and a random state, and the wait for the site to send the browser back with a token or an error.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "core/result.hpp"

namespace trovalex {

// The sign-in code when the site sent a token that could not be stored (a folder that cannot be written, a
// token the store refuses).
inline constexpr const char* kSignInUnsaved = "login_unsaved";

struct SignInOptions {
  // Opens the sign-in page (the browser, or a test's stand-in).
  std::function<void(const std::string& url)> open;
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds poll{500};
};

// The sign-in page: base, "/desktop/connexion?port=…&state=…&device=…&platform=windows&version=…".
std::string sign_in_page_url(int port, const std::string& state);

// "login_refused:<error>" for a short lower-case code, else "login_refused".
std::string refusal_code(const std::string& error);

// The pages the browser shows after the callback.
std::string sign_in_page_html(bool success);

// Waits for the callback; on success the token is stored. Fails with a sign-in code, kSignInUnsaved among
// them.
Result<void> sign_in_with_browser(const SignInOptions& options);

// session_login and session_login_cancel.
std::vector<CommandSpec> sign_in_command_specs();

}  // namespace trovalex
