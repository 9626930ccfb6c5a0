#include "program/area_links.hpp"

#include <optional>
#include <string>

#include "app/quit_rules.hpp"
#include "clips/link_import.hpp"
#include "core/app_state.hpp"
#include "core/paths.hpp"
#include "live/live_process.hpp"
#include "report/error_report.hpp"
#include "session/opener.hpp"

namespace trovalex {

void link_areas() {
  set_child_stoppers({
      .live = [](const AppState& state) { stop_live(state); },
      // Each run is marked cancelled before its process tree goes, so it leaves no partial file behind.
      .downloads =
          [](const AppState& state) {
            cancel_link_import(state.link_import_slot);
            cancel_link_import(state.video_download_slot);
          },
  });
  set_browser_failure_report([](const std::string& source, const std::string& text) {
    if (auto data_dir = resolve_app_data_dir()) {
      write_report(*data_dir, ErrorReport{"browser_failed", source, text, std::nullopt, std::nullopt});
    }
  });
}

}  // namespace trovalex
