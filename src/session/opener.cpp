#include "session/opener.hpp"

#include "core/paths.hpp"
#include "report/error_report.hpp"

namespace trovalex {

Result<void> open_in_browser(Host& host, const std::string& url, const std::string& source) {
  auto opened = host.open_uri(url);
  if (opened) return {};
  const std::string text = "opener: " + opened.message();
  if (auto data_dir = resolve_app_data_dir()) {
    write_report(*data_dir, ErrorReport{"browser_failed", source, text, std::nullopt, std::nullopt});
  }
  host.emit("browser:failed", nlohmann::json{{"url", url}, {"step", source}});
  return make_error(text);
}

}  // namespace trovalex
