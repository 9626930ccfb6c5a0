// The statistics report of a finished job: the job's figures, filtered, sent like an error report but with
// no text file.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "report/error_report.hpp"

namespace trovalex {

// At most 40 entries: the members of `stats` (when an object) then of `extra`, in key order, keys filtered,
// texts masked then cut to 200 characters, arrays and objects dropped. A later equal key replaces the
// earlier value; the limit applies to new keys only.
nlohmann::json build_stats(const nlohmann::json& stats, const nlohmann::json& extra,
                           const RedactionContext& context);

nlohmann::json stats_report_json(const std::string& job_id, const nlohmann::json& stats,
                                 const nlohmann::json& extra, const RedactionContext& context);

// Builds the report and sends it from a thread of its own.
void send_stats_report(const std::filesystem::path& data_dir, const std::string& job_id,
                       const nlohmann::json& stats, const nlohmann::json& extra);

}  // namespace trovalex
