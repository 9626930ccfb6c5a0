// Material for AI scenes and character sheets: a file from the page sent to the service in three steps (an
// upload slot, one PUT of the bytes to the slot's storage address, the completion), and the service's
// reading state of uploaded files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/result.hpp"

namespace trovalex {

// The file name as the service receives it: control characters dropped, the first 200 characters kept.
std::string clean_material_name(std::string_view name);

// {ok: true, data: {assetId}}, or the service's refusal of the slot or of the completion; fails with
// "project_missing", "invalid_request", "offline", "server_error" or "upload_failed".
Result<nlohmann::json> upload_scene_material(const std::string& project_id, const std::string& filename,
                                             const std::string& content_type, std::string_view data);

// The service's statuses of 1 to 50 uploaded assets; "invalid_request" for any other list.
Result<nlohmann::json> get_upload_statuses(const std::vector<std::string>& ids);

// scene_upload, scene_uploads.
std::vector<CommandSpec> scene_upload_command_specs();

}  // namespace trovalex
