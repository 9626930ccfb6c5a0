// The guided brief: the service reads a request written in the Create view (and may ask about it) before
// a local clip job starts. The core only forwards the two calls; the page holds the dialogue.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/result.hpp"

namespace trovalex {

// POST of `body` to the brief's address followed by `path`; resolves with the reply's data (null when it has
// none), fails with "offline" or the service's refusal in French.
Result<nlohmann::json> post_brief(std::string_view path, const nlohmann::json& body);

// A brief identifier that may go into an address: 1 to 64 ASCII letters, digits, "-" and "_".
bool is_brief_id(std::string_view id);

Result<nlohmann::json> start_brief(const nlohmann::json& body);
Result<nlohmann::json> answer_brief(const std::string& id, const nlohmann::json& body);

std::vector<CommandSpec> brief_command_specs();

}  // namespace trovalex
