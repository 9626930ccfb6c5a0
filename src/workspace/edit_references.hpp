// Montage reference pictures of a workspace project: stored in three steps (declare, send the bytes to
// storage, complete), read back with what the service saw in them, removed.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/result.hpp"

namespace trovalex {

// {"id", "status"} of a stored picture. Fails with "project_missing", "invalid_request", "offline",
// "server_error", "upload_failed" or the service's code.
Result<nlohmann::json> upload_edit_reference(const std::string& project_id, const std::string& content_type,
                                             const std::string& data);

// edit_reference_upload, edit_reference_get, edit_reference_delete.
std::vector<CommandSpec> edit_reference_specs();

}  // namespace trovalex
