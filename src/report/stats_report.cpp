/*
 * Builds the JSON of a finished job's figures on top of report_json, adding a filtered "stats"
 * object, and hands it to the background sender, which treats it as it would an error report.
 */
#include "report/stats_report.hpp"

#include "report/report_sender.hpp"

namespace trovalex {

using nlohmann::json;

namespace {
constexpr std::size_t kMaxStats = 40;
constexpr std::size_t kMaxStatText = 200;
}  // namespace

json build_stats(const json& stats, const json& extra, const RedactionContext& context) {
  json out = json::object();
  for (const json* source : {&stats, &extra}) {
    if (!source->is_object()) continue;
    for (const auto& [raw_key, value] : source->items()) {
      // Two raw keys can filter to one, as "a b" and "ab" do, and the later value then wins. The
      // empty fallback marks a key with nothing left, which is dropped.
      const std::string key = sanitize_identifier(raw_key, "");
      if (key.empty() || value.is_array() || value.is_object()) continue;
      // A key already taken is replaced whatever the count; a new one only below the limit.
      if (!out.contains(key) && out.size() >= kMaxStats) continue;
      out[key] = value.is_string()
                     ? json(first_chars(redact_text(value.get<std::string>(), context), kMaxStatText))
                     : value;
    }
  }
  return out;
}

json stats_report_json(const std::string& job_id, const json& stats, const json& extra,
                       const RedactionContext& context) {
  // No message or stack, so report_json leaves those keys out.
  ErrorReport report{"job_done", "done", std::nullopt, std::nullopt, job_id};
  json out = report_json(report, context);
  out["stats"] = build_stats(stats, extra, context);
  return out;
}

void send_stats_report(const std::filesystem::path& data_dir, const std::string& job_id, const json& stats,
                       const json& extra) {
  send_report_in_background(data_dir, stats_report_json(job_id, stats, extra, current_redaction_context()));
}

}  // namespace trovalex
