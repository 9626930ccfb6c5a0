// What the children run by Node share: the check that the installed pipeline script is the one this
// build shipped, their environment, and the identifier rule for what reaches a path or a command line.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/child_process.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "core/runtime_paths.hpp"

namespace trovalex {

// 1 to 80 characters among A-Z, a-z, 0-9, "_" and "-".
bool is_valid_id(std::string_view text);

// The digest the installed pipeline script must have: the shipped script's, fixed at build time (the test
// build takes TROVALEX_TEST_PIPELINE_DIGEST when it is set).
std::string expected_pipeline_digest(const EnvLookup& env = system_env);

Result<void> verify_pipeline_script(const std::filesystem::path& path, const std::string& expected_digest);

// Half the processors, at least 1 and at most 4 (2 processors are assumed when none are reported).
unsigned worker_thread_count(unsigned logical_processors);

using EnvEdits = std::map<std::string, std::optional<std::string>>;

// The model and worker variables; `inherited_path` is the core's own PATH.
void set_model_env(EnvEdits& env, const RuntimePaths& paths, unsigned logical_processors,
                   const std::optional<std::string>& inherited_path);

void set_gateway_env(EnvEdits& env);

enum class ChildKind { PipelineJob, EditPreview, PhraseSearch, LiveClipper };

// The whole environment edit of one child kind.
EnvEdits child_environment(ChildKind kind, const RuntimePaths& paths, const std::optional<std::string>& token,
                           bool online);

}  // namespace trovalex
