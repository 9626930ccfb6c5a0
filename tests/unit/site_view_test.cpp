/*
 * Pins down the rules for a site shown in a view inside the app: which paths and hosts it may
 * load, what becomes of a navigation, a new window or a download, and where the view is placed and
 * cut out on the screen. Most tests walk a table of inputs with their expected results and stream
 * the input into the failure message, so a new rule usually means a new row. The functions under
 * test build on each other: an address is split into parts, the parts feed the host and storage
 * checks, and those feed the navigation decision. The hole tests follow the same line, from scaled
 * coordinates to the pixels taken out of the view.
 */
#include "session/site_view.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace trovalex {
namespace {

using nlohmann::json;

TEST(SiteRules, PathRule) {
  // One leading slash is required and a second one right after it is refused, because a browser
  // reads "//evil.example" as another host. Later double slashes, as in "/a//b", do no harm. The
  // leading space in " /x" is not trimmed away first.
  const std::pair<const char*, bool> cases[] = {
      {"/dashboard", true},      {"/", true},     {"/a//b", true}, {"", false}, {"dashboard", false},
      {"//evil.example", false}, {"///x", false}, {" /x", false},
  };
  for (const auto& [path, allowed] : cases)
    EXPECT_EQ(is_allowed_site_path(path), allowed) << path;

  // The match is on whole segments: "/dashboard" itself or anything below "/dashboard/", so
  // "/dashboards" fails although it shares the prefix. The function expects a path without its
  // query; "/dashboard?tab=1" is refused.
  const std::pair<const char*, bool> session_paths[] = {
      {"/dashboard", true},        {"/dashboard/reglages", true}, {"/dashboard/", true},
      {"/dashboard?tab=1", false}, {"/dashboards", false},        {"/x/dashboard", false},
  };
  for (const auto& [path, signed_in] : session_paths)
    EXPECT_EQ(is_web_session_path(path), signed_in) << path;
}

// Reads bounds as the dispatcher hands them over: from call text with its repeated keys noted.
Result<SiteBounds> bounds_from(const std::string& text) {
  // A parsed JSON object holds one value per key, so a repeated key would vanish here. The parser
  // reports the repeats beside the value, which is what lets the "duplicate field" row below fail
  // as it must.
  auto parsed = parse_json_noting_repeats(text);
  if (!parsed) return parsed.error();
  // The node points into `parsed`, so `parsed` has to stay alive until read_site_bounds has
  // returned.
  const JsonNode node{parsed->value, "", &parsed->repeated_members};
  return read_site_bounds(node);
}

TEST(SiteRules, BoundsFromObjectsAndArrays) {
  // Members are found by name, in any order, unknown ones are skipped, and whole numbers are taken
  // where a fraction could stand.
  auto read = bounds_from(R"({"height":4.5,"width":3,"y":-2,"x":1,"other":"ignored"})");
  ASSERT_TRUE(read) << read.message();
  EXPECT_EQ(read->x, 1);
  EXPECT_EQ(read->y, -2);
  EXPECT_EQ(read->width, 3);
  EXPECT_EQ(read->height, 4.5);
  // An array is read by position as x, y, width, height, which makes 3.25 the width.
  read = bounds_from("[1, 2, 3.25, 4]");
  ASSERT_TRUE(read) << read.message();
  EXPECT_EQ(read->width, 3.25);

  // The messages are compared whole, so their wording is part of the contract. Too few and too
  // many array elements give different texts, and a string holding a number is not converted.
  const std::pair<const char*, const char*> errors[] = {
      {R"({"x":1,"y":2,"width":3})", "missing field `height`"},
      {R"({"x":1,"x":2,"y":2,"width":3,"height":4})", "duplicate field `x`"},
      {R"({"x":"1","y":2,"width":3,"height":4})", "invalid type: string \"1\", expected f64"},
      {"[1,2,3]", "invalid length 3, expected struct SiteBounds with 4 elements"},
      {"[1,2,3,4,5]", "invalid length 5, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct SiteBounds"},
  };
  for (const auto& [text, message] : errors) {
    read = bounds_from(text);
    // A text that is wrongly accepted ends the test here, before a message is asked of a result
    // that has no error.
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.message(), message) << text;
  }

  // The view is never less than one pixel wide or high.
  const SiteBounds place = view_bounds({10, 20, 0, -5});
  // Zero and negative sizes are both raised to 1. The next pair shows that each side is raised on
  // its own: 0.5 becomes 1 while 300 stays.
  EXPECT_EQ(place.width, 1);
  EXPECT_EQ(place.height, 1);
  EXPECT_EQ(view_bounds({0, 0, 0.5, 300}).width, 1);
  EXPECT_EQ(view_bounds({0, 0, 0.5, 300}).height, 300);
}

TEST(SiteRules, AddressesOfSitePaths) {
  // Without a third argument the result is the base followed by the path and its query. With one,
  // that full address is the result and the path leaves no trace in it.
  EXPECT_EQ(*site_address("https://trovalex.com", "/dashboard?x=1", std::nullopt),
            "https://trovalex.com/dashboard?x=1");
  EXPECT_EQ(*site_address("https://trovalex.com", "/dashboard", "https://trovalex.com/auth/web?t=1"),
            "https://trovalex.com/auth/web?t=1");
  EXPECT_EQ(site_address("not an address", "/dashboard", std::nullopt).message(), "adresse refusée");
  EXPECT_EQ(site_address("https://", "/dashboard", std::nullopt).message(), "adresse refusée");
}

TEST(SiteRules, AddressParts) {
  // Scheme and host come out in lower case, while path, query and fragment are returned without
  // their "?" and "#" marks. The user, the password and the port do not end up in `host`, so host
  // comparisons need no further trimming.
  const auto a = parse_address("HTTPS://User:pw@Sub.Trovalex.COM:8443/a/b?x=1&y=2#top");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, "https");
  EXPECT_EQ(a->host, "sub.trovalex.com");
  EXPECT_EQ(a->path, "/a/b");
  EXPECT_EQ(a->query, "x=1&y=2");
  EXPECT_EQ(a->fragment, "top");
  // The brackets of an IPv6 host stay and its port goes. In the mailto address, which has no "//",
  // everything from the colon to the "?" is the path.
  EXPECT_EQ(parse_address("http://[::1]:80/x")->host, "[::1]");
  EXPECT_EQ(parse_address("mailto:a@b.fr?subject=x")->path, "a@b.fr");
  EXPECT_EQ(parse_address("about:blank")->scheme, "about");
  // The authority ends at the first slash, also a backslash of a web address.
  EXPECT_EQ(parse_address("https://evil.example\\@trovalex.com/")->host, "evil.example");
  // In order: nothing at all, no scheme, a web address with one slash, no host, a port that is not
  // a number, and a scheme that starts with a digit.
  for (const char* broken : {"", "trovalex.com/x", "https:/x", "https://", "http://host:port/", "1http://x"})
    EXPECT_FALSE(parse_address(broken)) << broken;

  // The empty piece between "&&" is dropped, but "=v" is kept with an empty name and "c" with an
  // empty value. "+" turns into a space and "%21" into "!". The byte FF cannot occur in UTF-8, so
  // it is replaced by U+FFFD, the three bytes EF BF BD.
  const auto pairs = form_pairs("a=1&&b=x+y%21&c&=v&d=%FF");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b", "x y!"}, {"c", ""}, {"", "v"}, {"d", "\xEF\xBF\xBD"}};
  EXPECT_EQ(pairs, expected);
}

TEST(SiteRules, HostAndStorageRules) {
  // A host passes when it equals the site or ends in a dot followed by the site;
  // "eviltrovalex.com" has the ending but not the dot. The payment pages are named host by host,
  // which is why "stripe.com" itself is refused.
  const std::tuple<const char*, const char*, bool> hosts[] = {
      {"trovalex.com", "trovalex.com", true},
      {"app.trovalex.com", "trovalex.com", true},
      {"a.b.trovalex.com", "trovalex.com", true},
      {"eviltrovalex.com", "trovalex.com", false},
      {"trovalex.com.evil.example", "trovalex.com", false},
      {"checkout.stripe.com", "trovalex.com", true},
      {"billing.stripe.com", "trovalex.com", true},
      {"js.stripe.com", "trovalex.com", true},
      {"stripe.com", "trovalex.com", false},
      // A view whose first address had no host keeps only the payment pages.
      {"evil.example.", "", false},
      {"", "", false},
      {"checkout.stripe.com", "", true},
  };
  // The row "evil.example." with an empty site matters: a bare suffix test would look for "." plus
  // nothing, and a host with a trailing dot would pass it.
  for (const auto& [host, site, allowed] : hosts)
    EXPECT_EQ(is_site_host_allowed(host, site), allowed) << host << " / " << site;

  const std::string bucket = "https://acct.r2.cloudflarestorage.com/clips/1.mp4";
  // A storage link needs three things at once: https, a host below r2.cloudflarestorage.com, and a
  // response-content-disposition that begins with "attachment" in lower case. The parameter may
  // stand anywhere in the query and is compared after decoding, so "attachment%3B%20filename..."
  // counts as well.
  const std::pair<std::string, bool> links[] = {
      {bucket + "?response-content-disposition=attachment%3B%20filename%3D%22a.mp4%22&X-Amz-Signature=1",
       true},
      {bucket + "?response-content-disposition=attachment", true},
      {bucket + "?x=1&response-content-disposition=attachment;+filename=a.mp4", true},
      {bucket + "?response-content-disposition=inline", false},
      {bucket + "?response-content-disposition=Attachment", false},
      {bucket, false},
      {"http://acct.r2.cloudflarestorage.com/x?response-content-disposition=attachment", false},
      {"https://r2.cloudflarestorage.com/x?response-content-disposition=attachment", false},
      {"https://.r2.cloudflarestorage.com/x?response-content-disposition=attachment", true},
      {"https://evil.example/x?response-content-disposition=attachment", false},
  };
  for (const auto& [link, storage] : links)
    EXPECT_EQ(is_storage_download_link(link), storage) << link;
}

TEST(SiteRules, NavigationDecision) {
  using Action = SiteNavigation::Action;
  const std::string site = "trovalex.com";
  // Each row holds the address, the action, the expected url and the expected path with query.
  // Connect pages get from=desktop exactly once: it is joined with "&" after "state=1", follows
  // the "?" directly when the query is empty, and is not added when already there. A fragment
  // stays in the url but not in the path. "/api/connect" with nothing below it is an ordinary page
  // of the site. A storage download is allowed in the view although its host is not the site's.
  const std::tuple<std::string, Action, std::string, std::string> cases[] = {
      {"https://trovalex.com/dashboard", Action::Allow, "", ""},
      {"http://app.trovalex.com/x", Action::Allow, "", ""},
      {"https://checkout.stripe.com/pay/cs_1", Action::Allow, "", ""},
      {"https://trovalex.com/api/connect/tiktok?state=1", Action::OpenConnectPage,
       "https://trovalex.com/api/connect/tiktok?state=1&from=desktop",
       "/api/connect/tiktok?state=1&from=desktop"},
      {"https://trovalex.com/api/publishing/connect/yt", Action::OpenConnectPage,
       "https://trovalex.com/api/publishing/connect/yt?from=desktop",
       "/api/publishing/connect/yt?from=desktop"},
      {"https://trovalex.com/api/connect/x?from=desktop&a=1#f", Action::OpenConnectPage,
       "https://trovalex.com/api/connect/x?from=desktop&a=1#f", "/api/connect/x?from=desktop&a=1"},
      {"https://trovalex.com/api/connect/x?", Action::OpenConnectPage,
       "https://trovalex.com/api/connect/x?from=desktop", "/api/connect/x?from=desktop"},
      {"https://trovalex.com/api/connect", Action::Allow, "", ""},
      {"https://acct.r2.cloudflarestorage.com/a.mp4?response-content-disposition=attachment", Action::Allow,
       "", ""},
      {"https://evil.example/page", Action::OpenExternal, "https://evil.example/page", ""},
      {"http://evil.example/", Action::OpenExternal, "http://evil.example/", ""},
      {"mailto:aide@trovalex.com", Action::OpenExternal, "mailto:aide@trovalex.com", ""},
      {"about:blank", Action::Allow, "", ""},
      {"file:///etc/passwd", Action::Deny, "", ""},
      {"javascript:alert(1)", Action::Deny, "", ""},
      {"trovalex-file://local/x", Action::Deny, "", ""},
      {"not an address", Action::Deny, "", ""},
  };
  for (const auto& [address, action, url, path] : cases) {
    // Allow and Deny leave both texts empty, OpenExternal fills the url alone, and OpenConnectPage
    // fills both.
    const SiteNavigation d = decide_site_navigation(address, site);
    EXPECT_EQ(d.action, action) << address;
    EXPECT_EQ(d.url, url) << address;
    EXPECT_EQ(d.path_with_query, path) << address;
  }

  // A new window for an address of the site replaces the page in the view, and one for another web
  // or mail address opens a popup. "about:blank", which a plain navigation allows, opens nothing
  // here.
  EXPECT_EQ(decide_site_new_window("https://app.trovalex.com/x", site), SiteNewWindow::LoadInView);
  EXPECT_EQ(decide_site_new_window("https://evil.example/", site), SiteNewWindow::OpenPopup);
  EXPECT_EQ(decide_site_new_window("mailto:a@b.fr", site), SiteNewWindow::OpenPopup);
  EXPECT_EQ(decide_site_new_window("about:blank", site), SiteNewWindow::Nothing);
  EXPECT_EQ(decide_site_new_window("file:///x", site), SiteNewWindow::Nothing);
}

TEST(SiteRules, DownloadFileNames) {
  const std::string link = "https://acct.r2.cloudflarestorage.com/o?response-content-disposition=";
  // Each row holds the link, the name the browser proposes and the expected name. The link's own
  // filename wins over the proposal, and of two dispositions the first counts. Folders are cut off
  // at "/" or "\", then each forbidden or control character becomes one "_", also U+0085, which
  // takes two bytes. Outer quotes and spaces go, so ` "a"b" ` ends as "a_b". When nothing usable
  // is left, or the name starts with a dot, the result is "Trovalex.mp4".
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {link + "attachment%3B%20filename%3D%22Clip%201.mp4%22", "", "Clip 1.mp4"},
      {link + "attachment; filename=../x:y.mp4", "", "x_y.mp4"},
      {link + "attachment; filename=\".hidden.mp4\"", "", "Trovalex.mp4"},
      // The name ends where the header's next parameter begins.
      {link + "attachment%3B%20filename%3D%22Clip.mp4%22%3B%20filename*%3DUTF-8''Clip.mp4", "", "Clip.mp4"},
      {link + "attachment; filename= \"a\"b\" ", "", "a_b"},
      {link + "attachment; filename=\"\"", "proposed.mp4", "proposed.mp4"},
      {link + "attachment", "proposed.mp4", "proposed.mp4"},
      {link + "attachment; filename=a.mp4&response-content-disposition=attachment; filename=b.mp4", "",
       "a.mp4"},
      {link + "attachment; filename=C:\\Users\\x\\c<d>e|f?g*.mp4", "", "c_d_e_f_g_.mp4"},
      {link + "attachment; filename=tab%09and%C2%85.mp4", "", "tab_and_.mp4"},
      {"https://trovalex.com/video.mp4", "dir/Vidéo.mp4", "Vidéo.mp4"},
      {"https://trovalex.com/video.mp4", "  ", "Trovalex.mp4"},
      {"https://trovalex.com/video.mp4", "", "Trovalex.mp4"},
      {"https://trovalex.com/video.mp4", "..", "Trovalex.mp4"},
  };
  for (const auto& [address, proposed, name] : cases)
    EXPECT_EQ(site_download_name(address, proposed), name) << address << " | " << proposed;
}

TEST(SiteRules, HoleAtScale) {
  // Left and top are the scaled values, 10 * 1.5 and 20 * 1.5. Right and bottom lie one further
  // than the scaled edge: (10 + 100) * 1.5 = 165 gives 166, and (20 + 50) * 1.5 = 105 gives 106.
  // The corner is 32 * 1.5 = 48.
  const SiteHole hole = hole_at_scale({10, 20, 100, 50}, 1.5);
  EXPECT_EQ(hole.left, 15);
  EXPECT_EQ(hole.top, 30);
  EXPECT_EQ(hole.right, 166);
  EXPECT_EQ(hole.bottom, 106);
  EXPECT_EQ(hole.corner, 48);

  // Rounding half up would turn -0.5 into 0, so this value tells the two ways of rounding apart.
  const SiteHole plain = hole_at_scale({-0.5, 0.5, 10, 10}, 1.0);
  EXPECT_EQ(plain.left, -1);  // half away from zero
  EXPECT_EQ(plain.top, 1);
  EXPECT_EQ(plain.corner, 32);

  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  // Converting a double that does not fit, or NaN, to int is undefined in C++, so the value has to
  // be limited first. Here left is -2e12 and right 4e12, and both stop at the ends of int, also
  // with the extra one added to the right edge.
  const SiteHole huge = hole_at_scale({-1e12, 0, 3e12, 1e12}, 2);
  EXPECT_EQ(huge.left, kMin);
  EXPECT_EQ(huge.right, kMax);
  EXPECT_EQ(huge.bottom, kMax);
  EXPECT_EQ(region_coordinate(std::numeric_limits<double>::quiet_NaN()), 0);
}

// One hole cut into the 200 by 100 view of the test below. The points are (x, y) pairs and index
// the pixel grid directly, so they must lie inside the view even when the hole does not.
struct HoleCase {
  const char* name;
  SiteHole hole;
  std::vector<std::pair<int, int>> inside;   // pixels of the view in the hole
  std::vector<std::pair<int, int>> outside;  // pixels of the view that stay
  int area;                                  // pixels in the hole; -1: not checked
};

TEST(SiteRules, HolePixelsOnTheView) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  constexpr int kWidth = 200;
  constexpr int kHeight = 100;
  // A hole is written as left, top, right, bottom, corner, with right and bottom exclusive: from
  // 10 to 110 and 20 to 70 makes 100 * 50 = 5000 pixels, with column 109 in and 110 out. The rows
  // with kMin and kMax guard the arithmetic, since kMax - kMin does not fit in an int. Holes
  // reaching past an edge must keep the rounding of the corners still in view and show none at the
  // edge of the view.
  const HoleCase cases[] = {
      {"square corners", {10, 20, 110, 70, 0}, {{10, 20}, {109, 69}}, {{9, 20}, {110, 69}, {10, 70}}, 5000},
      {"rounded corners",
       {10, 20, 110, 70, 32},
       {{60, 20}, {10, 45}, {109, 45}, {60, 69}, {60, 45}},
       {{10, 20}, {109, 20}, {10, 69}, {109, 69}, {9, 45}},
       -1},
      {"beyond every edge",
       {kMin, kMin, kMax, kMax, 64},
       {{0, 0}, {199, 0}, {0, 99}, {199, 99}},
       {},
       kWidth * kHeight},
      {"beyond the top left",
       {-50, -50, 100, 60, 32},
       {{0, 0}, {99, 30}, {50, 0}},
       {{99, 59}, {100, 30}, {0, 60}},
       -1},
      {"beyond the bottom right",
       {150, 80, kMax, kMax, 32},
       {{199, 99}, {160, 90}},
       {{150, 80}, {149, 99}},
       -1},
      {"corners larger than the hole",
       {10, 10, 50, 50, kMax},
       {{30, 30}, {30, 10}, {10, 30}},
       {{10, 10}, {49, 49}},
       -1},
      {"huge corners far away", {kMin, kMin, kMax, kMax, kMax}, {{0, 0}, {199, 99}}, {}, kWidth * kHeight},
      {"empty", {50, 50, 50, 80, 32}, {}, {{50, 50}}, 0},
      {"inside out", {kMax, 0, kMin, 10, 0}, {}, {{0, 0}, {199, 5}}, 0},
      {"off the view", {kMax - 10, kMax - 10, kMax, kMax, 8}, {}, {{199, 99}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rects = hole_pixels(c.hole, kWidth, kHeight);
    // The rectangles are painted onto a grid, so the test does not depend on how the hole is split
    // up or in which order the pieces come.
    std::vector<std::vector<bool>> cut(kHeight, std::vector<bool>(kWidth, false));
    for (const auto& r : rects) {
      // These have to be assertions that stop the test: the loops below write to the grid at these
      // coordinates without a check of their own.
      ASSERT_GT(r.width, 0);
      ASSERT_GT(r.height, 0);
      ASSERT_GE(r.x, 0);
      ASSERT_GE(r.y, 0);
      ASSERT_LE(r.x + r.width, kWidth);
      ASSERT_LE(r.y + r.height, kHeight);
      for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x)
          cut[y][x] = true;
    }
    for (const auto& [x, y] : c.inside)
      EXPECT_TRUE(cut[y][x]) << x << "," << y;
    for (const auto& [x, y] : c.outside)
      EXPECT_FALSE(cut[y][x]) << x << "," << y;
    // Counting painted pixels, rather than adding up rectangle sizes, counts a pixel once even if
    // two rectangles cover it.
    if (c.area >= 0) {
      int area = 0;
      for (const auto& row : cut)
        area += static_cast<int>(std::count(row.begin(), row.end(), true));
      EXPECT_EQ(area, c.area);
    }
  }
  // A view without width has no pixels to cut, whatever the hole.
  EXPECT_TRUE(hole_pixels({0, 0, 10, 10, 0}, 0, 100).empty());
}

}  // namespace
}  // namespace trovalex
