// AI scene clips on the service: the address builder, the uniform result of every scene, character-sheet
// and upload call, the request identifier of paid creations, and the six scene commands. The core carries
// the page's JSON to the service unchanged and brings the service's answers back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/result.hpp"
#include "session/service_api.hpp"

namespace trovalex {

// {base}/api/desktop/v1 followed by `path` (which begins with "/").
std::string scene_api_url(std::string_view path);

// The answer of a call that reached the service: {ok: true, data} or {ok: false, status, error}.
// NOLINTNEXTLINE(bugprone-exception-escape): moving nlohmann::json is noexcept
struct SceneResult {
  bool ok = false;
  nlohmann::json data;       // ok: the reply's data member, or null
  std::uint16_t status = 0;  // not ok: the HTTP status
  nlohmann::json error;      // not ok: the reply's error object, or {"code": "server_error"}
  nlohmann::json to_json() const;
};

// The outcome of one authorised request as a scene result; "offline" when it never got an HTTP status.
Result<SceneResult> wrap_scene_result(const ApiResult& outcome);

// One authorised request whose answer is a scene result's JSON.
Result<nlohmann::json> scene_request(const std::string& method, std::string_view path,
                                     const std::optional<nlohmann::json>& body,
                                     const std::optional<std::string>& request_id = std::nullopt);

// The request identifier kept only when it is 36 hexadecimal digits or "-"; anything else is dropped.
std::optional<std::string> valid_request_id(const std::optional<std::string>& request_id);

// {models, voices, styles}: the three catalogue requests in order, the first transport failure ending it.
Result<nlohmann::json> load_scene_catalog(std::string_view lang);

// scene_catalog, scene_draft, scene_quote, scene_create, scene_get, scene_cancel.
std::vector<CommandSpec> scene_command_specs();

}  // namespace trovalex
