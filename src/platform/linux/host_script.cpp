/*
 * Turns the script template into runnable JavaScript by replacing each marker with a JSON literal,
 * which brings its own quotes and escapes.
 */
#include "platform/linux/host_script.hpp"

#include <nlohmann/json.hpp>

namespace trovalex::gtk {

namespace {

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  // Searching resumes past the inserted text, so a value containing its own marker cannot loop
  // forever.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string host_script(const std::string& media_base, const std::string& file_base,
                        const std::vector<std::string>& media_extensions, const std::string& call_key) {
  std::string script = kHostScriptTemplate;
  // An unquoted null is falsy in the script, so convertFileSrc then sends media through fileBase
  // too.
  replace_all(script, "@MEDIA_BASE@", media_base.empty() ? "null" : nlohmann::json(media_base).dump());
  replace_all(script, "@FILE_BASE@", nlohmann::json(file_base).dump());
  replace_all(script, "@MEDIA_EXTENSIONS@", nlohmann::json(media_extensions).dump());
  replace_all(script, "@CALL_KEY@", nlohmann::json(call_key).dump());
  return script;
}

}  // namespace trovalex::gtk
