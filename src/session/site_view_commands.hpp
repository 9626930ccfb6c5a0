// The site view's commands (site_show, site_bounds, site_hide, site_clip, open_site_browser) and what the
// view does when its page navigates, asks for a window or downloads a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "core/blocking_pool.hpp"
#include "core/paths.hpp"
#include "host/host.hpp"
#include "session/site_view.hpp"

namespace trovalex {

// A navigation of the view to `address`: true lets it go on. An account-connection page of the site opens
// in the browser through the web session (and the view is reloaded when the window next gains the focus);
// another site or a mail address opens in the browser ("site.external"). While the host cannot tell the
// page from one of its frames (`frame_known` false), a page of another site is let through: the host asks
// again when the answer for the page itself arrives, so frames of other sites keep working.
bool on_site_navigation(Host& host, BlockingPool& pool, const std::string& site_host,
                        const std::string& address, bool frame_known);

// A request for a new window: a page of the site loads in the view itself, another site or a mail address
// opens in the browser ("site.popup").
void on_site_new_window(Host& host, const std::string& site_host, const std::string& address);

// The folder the site's downloads go to: the user's Downloads folder, else the home folder, else the
// temporary folder.
std::filesystem::path site_download_folder(const EnvLookup& env = system_env);

// The file a download of `address` is saved to: a free name in the downloads folder.
std::filesystem::path site_download_destination(const std::string& address, const std::string& proposed_name,
                                                const EnvLookup& env = system_env);

// Tells the page that a download ended: "site:download" {ok, name}.
void on_site_download_finished(Host& host, bool ok, const std::optional<std::filesystem::path>& path);

// The handlers of a site view whose first address has the host `site_host`.
SiteViewHandlers site_view_handlers(Host& host, const std::string& site_host);

// site_show, site_bounds, site_hide, site_clip, open_site_browser.
std::vector<CommandSpec> site_command_specs();

}  // namespace trovalex
