// Error reports: a small text file in the data folder's "logs" folder for the user and support, and a
// JSON body sent to the service from a thread of its own. Identifiers are filtered, texts masked (home
// folder, links, e-mail addresses, the session token) and then cut.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trovalex {

struct ErrorReport {
  std::string code;
  std::string step;
  std::optional<std::string> message;
  std::optional<std::string> stack;
  std::optional<std::string> job_id;
};

// "windows x86_64": the platform text the service expects.
std::string report_platform();

// Keeps ASCII letters, digits, "-", ".", ":" and "_", at most 64 of them; `fallback` when none is left.
std::string sanitize_identifier(std::string_view text, std::string_view fallback);

struct RedactionContext {
  std::string home;                  // replaced by "~" when longer than one character
  std::vector<std::string> secrets;  // replaced by "<jeton>" wherever they appear
};
// The user's home folder and the stored session token.
RedactionContext current_redaction_context();

// Masks one word (with its trailing white space): a link becomes "<lien>", an e-mail address "<e-mail>".
std::string redact_word(std::string_view piece);
// Masks a text word by word, keeping its white space exactly; the word after "Bearer" is masked too.
std::string redact_text(std::string_view text, const RedactionContext& context);

// First and last `count` characters (code points).
std::string first_chars(std::string_view text, std::size_t count);
std::string last_chars(std::string_view text, std::size_t count);

std::string format_report_text(const ErrorReport& report, const RedactionContext& context);
nlohmann::json report_json(const ErrorReport& report, const RedactionContext& context);

// Writes the report's text file in the "logs" folder, keeping the 20 newest, and returns the body to send.
nlohmann::json write_report_file(const std::filesystem::path& data_dir, const ErrorReport& report,
                                 const RedactionContext& context, std::uint64_t now_millis);

// Writes the report's file (keeping the 20 newest) and sends it from a detached thread. Never fails towards
// the caller; returns once the file is written.
void write_report(const std::filesystem::path& data_dir, const ErrorReport& report);

// Milliseconds since 1970 now (0 before 1970).
std::uint64_t unix_now_millis();

}  // namespace trovalex
