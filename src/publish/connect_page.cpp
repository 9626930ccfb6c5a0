/*
 * Builds the result page by placing two escaped texts into fixed markup, so that characters
 * special to HTML show as plain text.
 */
#include "publish/connect_page.hpp"

#include "core/utf8.hpp"

namespace trovalex {

namespace {

constexpr std::size_t kPageTextChars = 200;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text; otherwise the "&" in "&amp;" would be found again
  // without end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string escape_page_text(std::string_view text) {
  // Cutting comes before escaping, so an entity such as "&lt;" is never split.
  std::string kept = utf8::take_chars(text, kPageTextChars);
  // "&" must go first: done last, it would turn "&lt;" into "&amp;lt;".
  replace_all(kept, "&", "&amp;");
  replace_all(kept, "<", "&lt;");
  replace_all(kept, ">", "&gt;");
  replace_all(kept, "\"", "&quot;");
  return kept;
}

CallbackAnswer render_connect_result_page(std::string_view title, std::string_view text) {
  std::string page =
      "<!doctype html><meta charset=utf-8><meta name=viewport content=\"width=device-width\">"
      "<title>Trovalex</title><body style=\"font-family:system-ui;background:#141312;color:#ecebe6;"
      "display:grid;place-items:center;min-height:100vh;margin:0;padding:16px;box-sizing:border-box\">"
      "<div dir=auto style=\"text-align:center;max-width:28rem\"><h1 style=\"font-size:1.5rem\">";
  page += escape_page_text(title);
  page += "</h1><p style=\"color:#a8a59c\">";
  page += escape_page_text(text);
  page += "</p></div>";
  return {200, std::move(page), "text/html; charset=utf-8"};
}

}  // namespace trovalex
