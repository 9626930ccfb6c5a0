// Asking the service whether the stored session is still good, and the session record the page receives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/app_state.hpp"

namespace trovalex {

struct RefreshOutcome {
  enum class Kind { Refreshed, Ended, Unreachable };
  Kind kind = Kind::Unreachable;
  std::string end_code;     // with Ended: "signed_out", "session_expired" or "device_revoked"
  bool superseded = false;  // the stored session changed meanwhile: the answer was not applied
};

// Held while a refresh, a sign-in or a sign-out changes the stored session, so none undoes another.
std::mutex& session_change_mutex();

// One refresh against the service. The reply is applied only while the stored token is still the one sent.
RefreshOutcome refresh_session();

// {connected, reason, online, device, profile?, admin?}.
nlohmann::json build_session_record(const AppState& state);

// Signs out: stops the running job, deletes the session, clears `online`.
void sign_out_session(AppState& state);

// session_state, session_refresh, session_logout.
std::vector<CommandSpec> session_command_specs();

}  // namespace trovalex
