/*
 * Carries out the site view's commands and answers its events. site_show picks the address,
 * through a web session where the path calls for one, and hands the change to the main thread;
 * navigate makes the view on first use and gives it the handlers of site_view_handlers. Those
 * handlers ask the rules in site_view.hpp what to do with a navigation, a new window or a download
 * name, and act on the answer.
 */
#include "session/site_view_commands.hpp"

#include <future>
#include <memory>
#include <system_error>

#include "core/app_state.hpp"
#include "core/service_config.hpp"
#include "session/opener.hpp"
#include "session/service_api.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

// Runs `work` on the main thread, where every change to a web view is made, and waits for its result.
template <typename Work>
auto on_main_thread(Host& host, Work work) -> decltype(work()) {
  using Value = decltype(work());
  // Shared because the task may still be inside set_value when the waiting thread has its result
  // and leaves. The work can be held by reference, since this function returns only after it has
  // run. A caller on the main thread would wait for itself if the task is queued.
  auto promise = std::make_shared<std::promise<Value>>();
  auto future = promise->get_future();
  host.run_on_main([promise, &work] { promise->set_value(work()); });
  return future.get();
}

// The web-session lookups started by the site view's navigations.
BlockingPool& site_link_pool() {
  // Never destroyed: the program does not wait for a lookup when it ends.
  static BlockingPool* pool = new BlockingPool(8);
  return *pool;
}

// A success becomes JSON null, the answer of a command with nothing to report.
Result<json> done(const Result<void>& outcome) {
  if (!outcome) return outcome.error();
  return json(nullptr);
}

// Places, shows and stacks the view that exists (site_show without a path).
Result<void> show_existing(Host& host, const SiteBounds& bounds) {
  if (!host.site_view_exists()) return {};
  // Placed before it is shown, so that it does not appear at its former place. Unlike navigate,
  // this leaves the focus alone.
  if (auto placed = host.set_site_view_bounds(view_bounds(bounds)); !placed) return placed;
  if (auto shown = host.show_site_view(); !shown) return shown;
  host.stack_site_view();
  return {};
}

// Sends the view to `url`, making it the first time.
Result<void> navigate(Host& host, const std::string& url, const SiteBounds& bounds) {
  const SiteBounds place = view_bounds(bounds);
  if (host.site_view_exists()) {
    if (auto placed = host.set_site_view_bounds(place); !placed) return placed;
    if (auto loaded = host.load_site_view(url); !loaded) return loaded;
    if (auto shown = host.show_site_view(); !shown) return shown;
    host.stack_site_view();
    return host.focus_site_view();
  }
  if (!host.main_window_visible().has_value()) return make_error(kMainWindowMissingText);
  const auto parsed = parse_address(url);
  // The handlers keep this host, and a later load_site_view does not change it, so the address
  // that makes the view decides which site counts as its own.
  std::string site_host = parsed ? parsed->host : std::string();
  SiteViewSetup setup{url, place, site_user_agent(), std::string(kSiteBackground),
                      site_view_handlers(host, site_host)};
  if (auto made = host.create_site_view(setup); !made) return made;
  host.stack_site_view();
  return {};
}

Result<json> site_show(Host& host, const std::optional<std::string>& path, const SiteBounds& bounds) {
  if (!path) return done(on_main_thread(host, [&] { return show_existing(host, bounds); }));
  if (!is_allowed_site_path(*path)) return make_error(kAddressRefusedText);
  // This runs on a blocking thread already: the web-session lookup is waited for here.
  std::optional<std::string> signed_in;
  // Asked for before the step to the main thread, so a slow answer does not hold up the window.
  // When none comes back, site_address uses the base address and the path.
  if (is_web_session_path(*path)) signed_in = request_web_session_url(*path);
  TRY_ASSIGN(std::string url, site_address(get_service_base_url(), *path, signed_in));
  return done(on_main_thread(host, [&] { return navigate(host, url, bounds); }));
}

}  // namespace

// True lets the view go to the address; false keeps it where it is, whether or not something was
// opened in the browser.
bool on_site_navigation(Host& host, BlockingPool& pool, const std::string& site_host,
                        const std::string& address, bool frame_known) {
  const SiteNavigation decision = decide_site_navigation(address, site_host);
  switch (decision.action) {
    case SiteNavigation::Action::Allow:
      return true;
    case SiteNavigation::Action::OpenConnectPage:
      process_flags().reload_site_on_focus = true;
      open_site_link_in_browser(pool, host, decision.path_with_query, decision.url);
      return false;
    case SiteNavigation::Action::OpenExternal:
      // When frame_known is false, a foreign web address is let through in the view and only
      // mailto goes on to the browser. The result can be dereferenced because OpenExternal is
      // decided only for an address that parse_address has taken apart.
      if (!frame_known && parse_address(address)->scheme != "mailto") return true;
      (void)open_in_browser(host, decision.url, "site.external");
      return false;
    case SiteNavigation::Action::Deny:
      return false;
  }
  return false;
}

void on_site_new_window(Host& host, const std::string& site_host, const std::string& address) {
  switch (decide_site_new_window(address, site_host)) {
    case SiteNewWindow::LoadInView:
      if (host.site_view_exists()) (void)host.load_site_view(address);
      break;
    case SiteNewWindow::OpenPopup:
      (void)open_in_browser(host, address, "site.popup");
      break;
    case SiteNewWindow::Nothing:
      break;
  }
}

std::filesystem::path site_download_folder(const EnvLookup& env) {
  // Tries the downloads or home folder, then the system's temporary folder, then "/tmp". The
  // error_code form of temp_directory_path reports a missing folder instead of throwing.
  if (auto folder = downloads_or_home(env)) return *folder;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

std::filesystem::path site_download_destination(const std::string& address, const std::string& proposed_name,
                                                const EnvLookup& env) {
  return unique_download_path(site_download_folder(env), site_download_name(address, proposed_name));
}

void on_site_download_finished(Host& host, bool ok, const std::optional<std::filesystem::path>& path) {
  // The name stays null when there is no path or the path has no last part; otherwise the event
  // carries the bare file name, as in {"ok": true, "name": "clip.mp4"}.
  json name = nullptr;
  if (path && !path->filename().empty()) name = path->filename().string();
  host.emit("site:download", json{{"ok", ok}, {"name", std::move(name)}});
}

// The site's host is copied into the handlers because they outlive this call; the Host is held by
// reference and must outlive them.
SiteViewHandlers site_view_handlers(Host& host, const std::string& site_host) {
  SiteViewHandlers handlers;
  handlers.navigation = [&host, site_host](const std::string& address, bool frame_known) {
    return on_site_navigation(host, site_link_pool(), site_host, address, frame_known);
  };
  handlers.new_window = [&host, site_host](const std::string& address) {
    on_site_new_window(host, site_host, address);
  };
  handlers.download_destination = [](const std::string& address, const std::string& proposed_name) {
    return site_download_destination(address, proposed_name);
  };
  handlers.download_finished = [&host](bool ok, const std::optional<std::filesystem::path>& path) {
    on_site_download_finished(host, ok, path);
  };
  return handlers;
}

// site_show is Async because it may wait for a web-session lookup and for the main thread. The
// Sync commands call the Host directly, so they rely on being run on the main thread.
std::vector<CommandSpec> site_command_specs() {
  return {
      {"site_show",
       CommandKind::Async,
       {{"path", convert::text, ArgPresence::optional}, {"bounds", site_bounds_arg}},
       StateAccess::none,
       [](CommandContext& ctx) -> Result<json> {
         return site_show(ctx.host, ctx.args.opt_text("path"), site_bounds_of(ctx.args.get("bounds")));
       }},
      {"site_bounds",
       CommandKind::Sync,
       {{"bounds", site_bounds_arg}},
       StateAccess::none,
       [](CommandContext& ctx) -> Result<json> {
         Host& host = ctx.host;
         if (!host.site_view_exists()) return json(nullptr);
         if (auto placed = host.set_site_view_bounds(view_bounds(site_bounds_of(ctx.args.get("bounds"))));
             !placed)
           return placed.error();
         host.stack_site_view();
         return json(nullptr);
       }},
      {"site_hide",
       CommandKind::Sync,
       {},
       StateAccess::none,
       [](CommandContext& ctx) -> Result<json> {
         if (!ctx.host.site_view_exists()) return json(nullptr);
         return done(ctx.host.hide_site_view());
       }},
      {"site_clip",
       CommandKind::Sync,
       {{"hole", site_bounds_arg, ArgPresence::optional}},
       StateAccess::none,
       [](CommandContext& ctx) -> Result<json> {
         Host& host = ctx.host;
         if (!host.site_view_exists()) return json(nullptr);
         const json& given = ctx.args.get("hole");
         std::optional<SiteHole> hole;
         // A null hole is passed on as none, which differs from a hole without size. The scale
         // counts as 1 when the host gives none.
         if (!given.is_null())
           hole = hole_at_scale(site_bounds_of(given), host.site_view_scale().value_or(1.0));
         host.cut_site_view_hole(hole);
         return json(nullptr);
       }},
      {"open_site_browser",
       CommandKind::Sync,
       {{"path", convert::text}},
       StateAccess::none,
       [](CommandContext& ctx) -> Result<json> {
         const std::string path = ctx.args.text("path");
         // Checked before the join, as in site_show; the page is opened without asking for a web
         // session.
         if (!is_allowed_site_path(path)) return make_error(kAddressRefusedText);
         std::string url = get_service_base_url();
         url += path;
         return done(open_in_browser(ctx.host, url, "site.browser"));
       }},
  };
}

}  // namespace trovalex
