/*
 * Page commands are sent through a real Dispatcher to the site view commands, with a fake host and
 * a fake service at the far ends. The host records each view operation as text in the order it
 * happens, so the cases check sequences as well as replies. The service configuration, the session
 * store and the focus-reload flag are shared by the whole process; the fixture sets them before
 * each case and puts them back afterwards. The navigation and new-window handlers exist only once
 * a site_show has created the view, so the case that calls them directly shows a page first.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "core/service_config.hpp"
#include "session/session_store.hpp"
#include "session/site_view_commands.hpp"
#include "support/fake_host.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using nlohmann::json;
using testing::FakeService;
using testing::TempDir;

// What the page would receive: success with a value, or failure with the error text in the same
// field. The defaults describe a failure with a null value, which is also what call() returns when
// no answer comes.
struct Reply {
  bool ok = false;
  json value;
};

class SiteCommandsTest : public ::testing::Test {
 protected:
  // The commands find the service and the session through process-wide state, so both must be in
  // place before the first call. A token is saved so that the commands run as signed in.
  void SetUp() override {
    set_service_config(ServiceConfig{fake.base_url(), fake.ca_file()});
    set_session_store(SessionStore(dir / "Trovalex"));
    ASSERT_TRUE(session_store()->save_session_token("tok"));
    process_flags().reload_site_on_focus = false;
  }
  // Undoes what SetUp installed, so that a later case in the same process does not use this case's
  // folder or service.
  void TearDown() override {
    set_session_store(std::nullopt);
    set_service_config(service_config_from_build());
    process_flags().reload_site_on_focus = false;
  }

  // One call through the dispatcher, as the page makes it; asynchronous commands are waited for.
  Reply call(const std::string& name, const json& args) {
    // The replier fills this in, either during handle() or later while the host's loop is pumped.
    // It stays empty until then, which is how the wait below knows that an answer has come.
    std::optional<Reply> reply;
    dispatcher.handle(PageCall{name, args.dump(), std::make_shared<Replier>([&](bool ok, std::string body) {
                                 reply = Reply{ok, json::parse(body)};
                               })});
    EXPECT_TRUE(host.pump_until([&] { return reply.has_value(); })) << name;
    return reply.value_or(Reply{});
  }

  // The zero width is deliberate: the host must be given 1 instead, so these bounds appear below
  // as [80.0,56.0,1.0,600.0].
  const json bounds = {{"x", 80}, {"y", 56}, {"width", 0}, {"height", 600}};
  // The order of these members matters. The service's initializer uses the folder, and the
  // dispatcher is given the host and the pool, so each is built before what depends on it and
  // destroyed after it.
  TempDir dir;
  FakeService fake{dir / "certs"};
  testing::FakeHost host;
  BlockingPool pool;
  Dispatcher dispatcher{std::move(CommandTable::build(site_command_specs())).value(), host, pool};
};

TEST_F(SiteCommandsTest, ShowMakesTheViewThenNavigatesIt) {
  // Without a view, showing it again (no path) does nothing; the other commands neither.
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, json>>{{"site_show", {{"path", nullptr}, {"bounds", bounds}}},
                                                 {"site_show", {{"bounds", bounds}}},
                                                 {"site_bounds", {{"bounds", bounds}}},
                                                 {"site_hide", json::object()},
                                                 {"site_clip", {{"hole", {1, 2, 3, 4}}}}}) {
    // A missing path and a null path are treated alike, and bounds may be an object or an array of
    // four numbers, as the hole is here.
    const Reply r = call(name, args);
    EXPECT_TRUE(r.ok) << name;
    EXPECT_EQ(r.value, nullptr) << name;
  }
  // Success alone would not show that nothing was done; the empty record does.
  EXPECT_TRUE(host.site_calls.empty());

  // The first starts with two slashes, which in a URL introduces another host; the second has no
  // leading slash and the third is empty. A path must start with exactly one slash.
  for (const char* path : {"//evil.example/x", "dashboard", ""}) {
    const Reply r = call("site_show", {{"path", path}, {"bounds", bounds}});
    EXPECT_FALSE(r.ok) << path;
    EXPECT_EQ(r.value, "adresse refusée") << path;
  }

  // "/dashboard" with a query right after it is no web-session path: the base address is used as it is.
  Reply r = call("site_show", {{"path", "/dashboard?tab=1"}, {"bounds", bounds}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(fake.requests().empty());
  const std::string first = fake.base_url() + "/dashboard?tab=1";
  // A new view is created with its address and bounds already set, so no separate load, show or
  // focus follows, only the stacking.
  EXPECT_EQ(host.site_calls,
            (std::vector<std::string>{"create " + first + " [80.0,56.0,1.0,600.0]", "stack"}));
  ASSERT_TRUE(host.site_setup);
  EXPECT_EQ(host.site_setup->user_agent,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0 TrovalexDesktop/0.5.168");
  EXPECT_EQ(host.site_setup->background, "#0b0d12");

  // A page below /dashboard opens through the web session; the existing view is moved, loaded, shown,
  // stacked and focused, in that order.
  host.site_calls.clear();
  const std::string signed_url = fake.base_url() + "/auth/web?t=9";
  // The address is read from "url" inside "data" in the service's answer, and it replaces the base
  // address entirely.
  fake.queue({{200, json{{"data", {{"url", signed_url}}}}.dump()}});
  r = call("site_show", {{"path", "/dashboard/videos"}, {"bounds", {1, 2, 300, 400}}});
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(json::parse(fake.requests()[0].body), json({{"path", "/dashboard/videos"}}));
  // The bounds come before the load and the show, so the view is already in its new place when it
  // appears.
  EXPECT_EQ(host.site_calls, (std::vector<std::string>{"bounds [1.0,2.0,300.0,400.0]", "load " + signed_url,
                                                       "show", "stack", "focus"}));

  // Without a web-session address the base address is used.
  host.site_calls.clear();
  // A failure of the service does not fail the command; the page then opens without the web
  // session.
  fake.queue({{500, "{}"}});
  r = call("site_show", {{"path", "/dashboard"}, {"bounds", bounds}});
  ASSERT_TRUE(r.ok);
  // Entry 0 is the move to the new bounds, so the load is entry 1.
  EXPECT_EQ(host.site_calls.at(1), "load " + fake.base_url() + "/dashboard");

  // No path: the view comes back where it was asked to be, as it is.
  host.site_calls.clear();
  r = call("site_show", {{"path", nullptr}, {"bounds", bounds}});
  ASSERT_TRUE(r.ok);
  // Neither a load nor a focus is recorded: the page keeps its state and the keyboard focus is not
  // moved.
  EXPECT_EQ(host.site_calls, (std::vector<std::string>{"bounds [80.0,56.0,1.0,600.0]", "show", "stack"}));
}

TEST_F(SiteCommandsTest, HostFailuresEndTheCommand) {
  // Without a main window the command must stop before it prepares a view, hence the check that no
  // setup was handed over.
  host.has_window = false;
  Reply r = call("site_show", {{"path", "/compte"}, {"bounds", bounds}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "fenêtre principale introuvable");
  EXPECT_FALSE(host.site_setup);

  host.has_window = true;
  // Names the host operation that is to fail. The host's error text comes back unchanged as the
  // reply.
  host.site_fails = "create";
  r = call("site_show", {{"path", "/compte"}, {"bounds", bounds}});
  EXPECT_EQ(r.value, "échec create");
  host.site_fails.clear();
  // A failed creation must not be remembered as a view. This call has to create one, which the
  // rest of the case then works on.
  ASSERT_TRUE(call("site_show", {{"path", "/compte"}, {"bounds", bounds}}).ok);

  host.site_calls.clear();
  host.site_fails = "load";
  r = call("site_show", {{"path", "/videos"}, {"bounds", bounds}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "échec load");
  // The move succeeded before the load failed. The show, stack and focus steps that would follow
  // are not reached, so an error leaves the steps already done in place.
  EXPECT_EQ(host.site_calls, (std::vector<std::string>{"bounds [80.0,56.0,1.0,600.0]"}));

  host.site_fails = "bounds";
  EXPECT_EQ(call("site_bounds", {{"bounds", bounds}}).value, "échec bounds");
  // Showing the view again without a path starts with the same move, so it fails with the same
  // error.
  EXPECT_EQ(call("site_show", {{"path", nullptr}, {"bounds", bounds}}).value, "échec bounds");
  host.site_fails = "hide";
  EXPECT_EQ(call("site_hide", json::object()).value, "échec hide");

  host.site_fails.clear();
  host.site_calls.clear();
  EXPECT_TRUE(call("site_bounds", {{"bounds", {0, 0, 10, 10}}}).ok);
  EXPECT_TRUE(call("site_hide", json::object()).ok);
  // A change of bounds is followed by a new stacking; hiding needs nothing more.
  EXPECT_EQ(host.site_calls, (std::vector<std::string>{"bounds [0.0,0.0,10.0,10.0]", "stack", "hide"}));

  // With the height left out, the error names the argument, the command and the missing field, and
  // the host is not involved.
  r = call("site_bounds", {{"bounds", {{"x", 1}, {"y", 2}, {"width", 3}}}});
  EXPECT_EQ(r.value, "invalid args `bounds` for command `site_bounds`: missing field `height`");
}

TEST_F(SiteCommandsTest, ClipCutsTheMenuOutAtTheViewsScale) {
  ASSERT_TRUE(call("site_show", {{"path", "/compte"}, {"bounds", bounds}}).ok);
  host.site_calls.clear();
  // Bounds arrive in the page's units and the hole is cut in the view's. At 1.5, x 10 becomes 15
  // and y 20 becomes 30; the right edge is 15 + 150 + 1 = 166 and the bottom edge 30 + 75 + 1 =
  // 106. The last number scales too, from 32 to 48.
  host.site_scale = 1.5;
  EXPECT_TRUE(call("site_clip", {{"hole", {{"x", 10}, {"y", 20}, {"width", 100}, {"height", 50}}}}).ok);
  // A null hole removes the cut, and so does leaving the argument out, as the last of these calls
  // does.
  EXPECT_TRUE(call("site_clip", {{"hole", nullptr}}).ok);
  // With no scale reported, 1 is used: the edges are 10 + 100 + 1 = 111 and 20 + 50 + 1 = 71.
  host.site_scale.reset();
  EXPECT_TRUE(call("site_clip", {{"hole", {10, 20, 100, 50}}}).ok);
  EXPECT_TRUE(call("site_clip", json::object()).ok);
  EXPECT_EQ(host.site_calls, (std::vector<std::string>{"hole [15,30,166,106,48]", "hole none",
                                                       "hole [10,20,111,71,32]", "hole none"}));
  const Reply r = call("site_clip", {{"hole", "menu"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            "invalid args `hole` for command `site_clip`: invalid type: string \"menu\", expected struct "
            "SiteBounds");
}

TEST_F(SiteCommandsTest, OpenSiteBrowser) {
  Reply r = call("open_site_browser", {{"path", "/dashboard/reglages/assistants"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(host.opened_uris(), std::vector<std::string>{fake.base_url() + "/dashboard/reglages/assistants"});
  r = call("open_site_browser", {{"path", "//evil.example"}});
  EXPECT_EQ(r.value, "adresse refusée");
  // The count is still that of the first call, so the refused path never reached the browser.
  EXPECT_EQ(host.opened_uris().size(), 1u);

  // A failed opening is reported twice: as the command's error, and as an event that carries the
  // step and the address.
  host.open_fails = true;
  r = call("open_site_browser", {{"path", "/x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "opener: no handler for " + fake.base_url() + "/x");
  const auto events = host.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "browser:failed");
  EXPECT_EQ(events[0].second, json({{"step", "site.browser"}, {"url", fake.base_url() + "/x"}}));
}

TEST_F(SiteCommandsTest, NavigationsAndNewWindows) {
  ASSERT_TRUE(call("site_show", {{"path", "/compte"}, {"bounds", bounds}}).ok);
  // The handlers were handed to the host when the view was created, so the show above must come
  // first.
  const SiteViewHandlers& handlers = host.site_setup->handlers;
  const std::string base = fake.base_url();

  // A true result lets the view load the address. The second argument tells whether the page
  // itself navigates or only a frame in it.
  EXPECT_TRUE(handlers.navigation(base + "/dashboard/videos", true));
  EXPECT_TRUE(handlers.navigation("about:blank", true));
  // Refused outright: the address is not passed to the browser either, as the empty list below
  // confirms.
  EXPECT_FALSE(handlers.navigation("file:///etc/passwd", true));
  EXPECT_TRUE(host.opened_uris().empty());

  // Another site: to the browser when the page itself goes there; a frame of another site loads.
  EXPECT_TRUE(handlers.navigation("https://video.example/embed/1", false));
  EXPECT_TRUE(host.opened_uris().empty());
  EXPECT_FALSE(handlers.navigation("https://video.example/watch", true));
  // A mail link goes to the system even from a frame, unlike the embedded https page above.
  EXPECT_FALSE(handlers.navigation("mailto:aide@trovalex.com", false));
  EXPECT_EQ(host.opened_uris(),
            (std::vector<std::string>{"https://video.example/watch", "mailto:aide@trovalex.com"}));

  // An account-connection page opens in the browser, signed in when the service gives an address, and the
  // view is reloaded when the window next gains the focus.
  fake.queue({{500, "{}"}});
  // The handler refuses the navigation at once and sets the flag, while the request to the service
  // finishes later; that is why the opening is waited for.
  EXPECT_FALSE(handlers.navigation(base + "/api/connect/tiktok?state=s1", false));
  EXPECT_TRUE(process_flags().reload_site_on_focus.load());
  ASSERT_TRUE(host.pump_until([&] { return host.opened_uris().size() == 3; }));
  // This is the third opening, after the two above. The address already has a query, so the marker
  // is joined with "&", and the service was asked about the same extended path.
  EXPECT_EQ(host.opened_uris()[2], base + "/api/connect/tiktok?state=s1&from=desktop");
  EXPECT_EQ(json::parse(fake.requests().back().body),
            json({{"path", "/api/connect/tiktok?state=s1&from=desktop"}}));

  host.open_fails = true;
  // The navigation stays refused when the browser cannot be opened; the page does not load in the
  // view as a fallback. Only the event tells of the failure.
  EXPECT_FALSE(handlers.navigation("https://evil.example/", true));
  EXPECT_EQ(host.events().back().second, json({{"step", "site.external"}, {"url", "https://evil.example/"}}));
  host.open_fails = false;

  // New windows: the site's pages load in the view, others go to the browser; none is ever made.
  host.site_calls.clear();
  handlers.new_window(base + "/dashboard/popup");
  handlers.new_window("https://pay.example/");
  handlers.new_window("file:///x");
  EXPECT_EQ(host.site_calls, std::vector<std::string>{"load " + base + "/dashboard/popup"});
  // The file address came last, yet the last opened one is still the https page: it was dropped
  // without a load or an opening.
  EXPECT_EQ(host.opened_uris().back(), "https://pay.example/");
}

TEST_F(SiteCommandsTest, DownloadsGoToTheDownloadsFolderUnderAFreeName) {
  const auto downloads = dir / "Téléchargements";
  std::filesystem::create_directories(downloads);
  std::filesystem::create_directories(dir / "config");
  std::ofstream(dir / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
  // Replaces the real environment, so the result depends on the folders made here and not on those
  // of the user running the tests.
  const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    const std::string key = name;
    if (key == "HOME") return dir.path().string();
    if (key == "XDG_CONFIG_HOME") return (dir / "config").string();
    return std::nullopt;
  };
  // The file name sits percent-encoded inside a query parameter of the link. Decoded it is "Clip
  // 1.mp4", which takes precedence over the suggested name "1" passed below.
  const std::string link =
      "https://acct.r2.cloudflarestorage.com/o/"
      "1?response-content-disposition=attachment%3B%20filename%3D%22Clip%"
      "201.mp4%22&X-Amz-Signature=abc";
  EXPECT_EQ(site_download_destination(link, "1", env), downloads / "Clip 1.mp4");
  // Takes the first name, so that the same link must now give the next free one, numbered from 2.
  std::ofstream(downloads / "Clip 1.mp4") << "x";
  EXPECT_EQ(site_download_destination(link, "1", env), downloads / "Clip 1 (2).mp4");
  // With neither a name in the link nor a suggested one, a fixed name is used rather than the last
  // part of the path.
  EXPECT_EQ(site_download_destination("https://x.example/a", "", env), downloads / "Trovalex.mp4");

  // No Downloads folder named: the home folder.
  const EnvLookup home_only = [&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "HOME") return (dir / "home").string();
    if (std::string(name) == "XDG_CONFIG_HOME") return (dir / "no-config").string();
    return std::nullopt;
  };
  // The home folder here was never created: the function returns the path without requiring that
  // it exists.
  EXPECT_EQ(site_download_folder(home_only), dir / "home");

  // The page is told the file's name alone, without its folder, and null when the download ended
  // without a path.
  on_site_download_finished(host, true, downloads / "Clip 1 (2).mp4");
  on_site_download_finished(host, false, std::nullopt);
  const auto events = host.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "site:download");
  EXPECT_EQ(events[0].second, json({{"name", "Clip 1 (2).mp4"}, {"ok", true}}));
  EXPECT_EQ(events[1].second, json({{"name", nullptr}, {"ok", false}}));
}

}  // namespace
}  // namespace trovalex
