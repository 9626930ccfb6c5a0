// The clip job request of the page and the pipeline's command line built from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"

namespace trovalex {

struct JobRequest {
  std::string source_path;
  std::optional<std::string> prompt, language, project_id, site_project_id;
  bool cleanup = false;
  std::optional<std::string> ai_broll;
  std::uint32_t clips = 1;
  std::uint32_t clip_length = 30;
  std::optional<std::string> clip_length_key;
  std::optional<double> range_start_sec, range_end_sec;
  bool resume = false;
  std::optional<std::uint32_t> more;
  bool passage = false;
  std::optional<nlohmann::json> style;
  std::optional<std::string> subtitle_language;
  std::optional<nlohmann::json> subtitles, sections;
  std::optional<std::string> batch_id;
  std::optional<std::vector<std::string>> montage_from;
  std::optional<std::uint32_t> edit_clip;
  std::optional<nlohmann::json> edit;
};

// Reads the request from its object form or its array form of 23 fields.
Result<JobRequest> read_job_request(const JsonNode& node);
// Converter for the "request" argument: checks it and keeps it as it came.
Result<nlohmann::json> job_request_arg(const JsonNode& node);

std::optional<std::string> build_style_argument(const std::optional<nlohmann::json>& style);
std::optional<std::string> build_launch_argument(const std::optional<nlohmann::json>& subtitles,
                                                 const std::optional<nlohmann::json>& sections,
                                                 std::uint32_t clips);
std::optional<std::string> build_montage_from_argument(const std::optional<std::vector<std::string>>& ids);
std::optional<std::string> check_ai_broll_mode(const std::optional<std::string>& value);
std::optional<std::string> check_language_code(const std::optional<std::string>& value);
std::string serialize_edit_json(const nlohmann::json& edit);

// "local-" and the milliseconds since 1970.
std::string new_project_id(std::uint64_t now_millis);

// The path of the edit file of a re-export: projects/<id>/media/edit-NN.json.
std::filesystem::path edit_file_path(const std::filesystem::path& data_dir, const std::string& project_id,
                                     std::uint32_t edit_clip);

// The options after the script's path. Fails with "more_invalid" or "passage_invalid".
Result<std::vector<std::string>> build_pipeline_options(
    const JobRequest& request, const std::string& project_id,
    const std::optional<std::filesystem::path>& edit_file);

std::vector<CommandSpec> job_command_specs();

}  // namespace trovalex
