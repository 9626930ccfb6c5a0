// The service's online workspace: projects, their videos, automations and the account's sounds, with the
// address builders and failure mapping that the video save and the edit references share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/result.hpp"
#include "session/service_api.hpp"

namespace trovalex {

// {base}/api/desktop/v1/espace followed by `path` (empty or beginning with "/").
std::string workspace_api_url(std::string_view path);

// `workspace_api_url(path)`, with "?type=" and the kind only for exactly "clip" or "pub".
std::string workspace_video_url(std::string_view path, const std::optional<std::string>& kind);

// The ASCII letters of a language code, case kept, at most five.
std::string locale_letters(std::string_view locale);

// GET of the workspace view (path "") or of a project's videos (path "/videos") for a language and an
// optional project; an invalid project identifier is left out. Fails with a text for the user.
Result<nlohmann::json> get_workspace_resource(std::string_view path, std::string_view locale,
                                              const std::optional<std::string>& project_id);

// The code of a refused workspace request: the body's "/error/code" text, else "server_error".
std::string workspace_error_code(const std::optional<nlohmann::json>& body);

// One authorised request whose failure is a code: "offline" without an answer, else
// `workspace_error_code` of the refusal; the failure's machine code (`failure_code`) goes beside it.
Result<nlohmann::json> workspace_code_request(const std::string& method, const std::string& url,
                                              const std::optional<nlohmann::json>& body);

// The same with failures as texts for the user ("pas de réseau" with the network down, else what happened:
// the service out of reach, an answer past its cap or too slow), with the machine code beside them.
Result<nlohmann::json> workspace_text_request(const std::string& method, const std::string& url,
                                              const std::optional<nlohmann::json>& body);

// workspace_get, workspace_videos, workspace_rename, workspace_automation, workspace_video_delete,
// account_sounds.
std::vector<CommandSpec> workspace_call_specs();

}  // namespace trovalex
