/*
 * Turns an error into a text file in the "logs" folder and a JSON body for the service.
 * write_report gathers what must be masked, has the file written and old ones pruned, then passes
 * the JSON to the background sender. Both forms take the same path: identifiers are reduced to a
 * small ASCII alphabet, free texts are masked by redact_text and only then cut. No state is kept
 * between calls; what to mask travels in a RedactionContext.
 */
#include "report/error_report.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "app_config.hpp"
#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "report/report_sender.hpp"
#include "session/session_store.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

// Counted in code points, not bytes. The text file takes up to 4000 of the message and of the
// stack; the JSON allows 16000 for the stack.
constexpr std::size_t kTextLimit = 4000;
constexpr std::size_t kJsonStackLimit = 16000;
constexpr std::size_t kKeptReports = 20;

bool blank(const std::optional<std::string>& text) {
  if (!text) return true;
  for (char32_t cp : utf8::decode_lossy(*text)) {
    if (!utf8::is_white_space(cp)) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains `what` is not
  // matched again without end.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// Narrower than sanitize_identifier: "." and ":" are dropped too, and there is no fallback.
// "job:12.a" becomes "job12a"; an id with nothing left gives "", and report_json then omits jobId.
std::string filter_job_id(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) out.push_back(c);
    if (out.size() == 64) break;
  }
  return out;
}

}  // namespace

std::string report_platform() {
  return std::string(config::kPlatform) + " x86_64";
}

std::string sanitize_identifier(std::string_view text, std::string_view fallback) {
  std::string out;
  for (char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == ':' || c == '_';
    if (keep) out.push_back(c);
    if (out.size() == 64) break;
  }
  return out.empty() ? std::string(fallback) : out;
}

RedactionContext current_redaction_context() {
  RedactionContext context;
  context.home = system_env("HOME").value_or("");
  if (auto token = read_session_token()) {
    // The token is listed as stored and again without surrounding white space, since a text may
    // quote it in either form. The stored form is replaced first and the trimmed one catches the
    // rest.
    context.secrets.push_back(*token);
    const auto first = token->find_first_not_of(" \t\r\n");
    if (first != std::string::npos) {
      context.secrets.push_back(token->substr(first, token->find_last_not_of(" \t\r\n") - first + 1));
    }
  }
  return context;
}

std::string redact_word(std::string_view piece) {
  // The tail is the trailing white space.
  const std::u32string cps = utf8::decode_lossy(piece);
  std::size_t keep = cps.size();
  while (keep > 0 && utf8::is_white_space(cps[keep - 1]))
    --keep;
  const std::string word = utf8::encode(cps.substr(0, keep));
  const std::string tail = utf8::encode(cps.substr(keep));
  if (word.empty()) return std::string(piece);
  const std::string lower = lower_ascii(word);
  if (lower.find("http://") != std::string::npos || lower.find("https://") != std::string::npos ||
      lower.rfind("www.", 0) == 0) {
    return "<lien>" + tail;
  }
  if (word.find('@') != std::string::npos && word.find('.') != std::string::npos) return "<e-mail>" + tail;
  return std::string(piece);
}

std::string redact_text(std::string_view text, const RedactionContext& context) {
  std::string work(text);
  // Secrets and home are replaced in the whole text before it is split, so they are found inside
  // longer words too. A secret under 8 bytes is skipped, as it could match ordinary text; a home
  // of "/" would turn every slash into "~".
  for (const auto& secret : context.secrets) {
    if (secret.size() >= 8) replace_all(work, secret, "<jeton>");
  }
  if (context.home.size() > 1) replace_all(work, context.home, "~");

  const std::u32string cps = utf8::decode_lossy(work);
  std::string out;
  out.reserve(work.size());
  std::u32string piece;
  bool after_bearer = false;
  auto flush = [&] {
    if (piece.empty()) return;
    const std::string raw = utf8::encode(piece);
    std::size_t keep = piece.size();
    while (keep > 0 && utf8::is_white_space(piece[keep - 1]))
      --keep;
    if (keep > 0) {
      if (after_bearer) {
        out += "<jeton>" + utf8::encode(piece.substr(keep));
      } else {
        out += redact_word(raw);
      }
      // Only a piece with a word in it changes the flag, so extra spaces after "Bearer" do not
      // lose it: "Bearer", two spaces and "abc" give the pieces "Bearer ", " " and "abc", and
      // "abc" is still masked.
      after_bearer = lower_ascii(utf8::encode(piece.substr(0, keep))) == "bearer";
    } else {
      out += raw;
    }
    piece.clear();
  };
  for (char32_t cp : cps) {
    piece.push_back(cp);
    if (utf8::is_white_space(cp)) flush();
  }
  flush();
  return out;
}

std::string first_chars(std::string_view text, std::size_t count) {
  return utf8::take_chars(text, count);
}

std::string last_chars(std::string_view text, std::size_t count) {
  const std::u32string cps = utf8::decode_lossy(text);
  // This return also keeps the unsigned subtraction below from wrapping on a text shorter than
  // `count`.
  if (cps.size() <= count) return utf8::encode(cps);
  return utf8::encode(cps.substr(cps.size() - count));
}

std::string format_report_text(const ErrorReport& report, const RedactionContext& context) {
  std::string text = "Trovalex " + std::string(config::kVersion) + " \u00b7 " + report_platform();
  text += "\n\u00c9tape : " + sanitize_identifier(report.step, "prepare");
  text += "\nCode : " + sanitize_identifier(report.code, "unknown");
  // Masking comes before cutting, so a cut never leaves part of a link or an address in the clear.
  if (!blank(report.message))
    text += "\nMessage : " + first_chars(redact_text(*report.message, context), kTextLimit);
  if (!blank(report.stack)) text += "\n\n" + last_chars(redact_text(*report.stack, context), kTextLimit);
  return text;
}

json report_json(const ErrorReport& report, const RedactionContext& context) {
  json out = {
      {"code", sanitize_identifier(report.code, "unknown")},
      {"step", sanitize_identifier(report.step, "prepare")},
      {"version", std::string(config::kVersion)},
      {"os", report_platform()},
  };
  if (!blank(report.message)) out["message"] = first_chars(redact_text(*report.message, context), kTextLimit);
  if (!blank(report.stack)) out["stack"] = last_chars(redact_text(*report.stack, context), kJsonStackLimit);
  if (report.job_id) {
    if (std::string id = filter_job_id(*report.job_id); !id.empty()) out["jobId"] = id;
  }
  return out;
}

std::uint64_t unix_now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

json write_report_file(const std::filesystem::path& data_dir, const ErrorReport& report,
                       const RedactionContext& context, std::uint64_t now_millis) {
  const auto logs = data_dir / "logs";
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  // Trouble with the folder or the file costs only the local copy: the JSON is still built and
  // returned.
  if (!ec && std::filesystem::is_directory(logs, ec)) {
    const auto file = logs / ("rapport-" + std::to_string(now_millis) + ".txt");
    (void)write_file_atomic(file, format_report_text(report, context));
    std::vector<std::filesystem::path> reports;
    for (auto it = std::filesystem::directory_iterator(logs, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Only names of this pattern are counted and removed; the send log and the pending folder
      // share this directory.
      if (name.size() >= 8 && name.rfind("rapport-", 0) == 0 && name.size() > 4 &&
          name.compare(name.size() - 4, 4, ".txt") == 0 && utf8::is_valid(name)) {
        reports.push_back(it->path());
      }
    }
    if (reports.size() > kKeptReports) {
      // Current times in milliseconds all have the same number of digits, so path order is age
      // order. With 23 files, i runs from 0 to 2 and the three oldest go.
      std::sort(reports.begin(), reports.end());
      for (std::size_t i = 0; i + kKeptReports < reports.size(); ++i)
        std::filesystem::remove(reports[i], ec);
    }
  }
  return report_json(report, context);
}

void write_report(const std::filesystem::path& data_dir, const ErrorReport& report) {
  send_report_in_background(
      data_dir, write_report_file(data_dir, report, current_redaction_context(), unix_now_millis()));
}

}  // namespace trovalex
