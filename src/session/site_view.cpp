/*
 * Turns addresses, paths, bounds and download names into decisions and plain values, without
 * touching a window. parse_address is the base: the navigation, new-window, storage-link and
 * download-name rules work from its lower-case scheme and host or from its raw query, which
 * form_pairs decodes. A text it cannot take apart ends in the cautious answer: Deny, Nothing,
 * false or no name. Bounds go from JSON through site_bounds_arg and site_bounds_of to view_bounds
 * for placing the view, or to hole_at_scale for cutting it.
 */
#include "session/site_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "app_config.hpp"
#include "core/url_text.hpp"
#include "core/utf8.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_text(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_scheme_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

// The host of an authority: without the user name and the port, in lower case. None when the port is not
// a number or an IPv6 address is not closed.
std::optional<std::string> authority_host(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address holds colons of its own, so the port is looked for only after the "]":
  // "[::1]:80" gives the host "[::1]" and the port "80".
  if (std::string_view(authority).starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return lower_text(host);
}

bool query_holds(std::string_view query, std::string_view name, std::string_view value) {
  for (const auto& [n, v] : form_pairs(query)) {
    if (n == name && v == value) return true;
  }
  return false;
}

}  // namespace

std::string site_user_agent() {
  std::string agent(kDesktopBrowserAgent);
  agent += " TrovalexDesktop/";
  agent += config::kVersion;
  return agent;
}

Result<SiteBounds> read_site_bounds(const JsonNode& node) {
  static const FieldSpec kFields[] = {
      {"x", true, convert::f64},
      {"y", true, convert::f64},
      {"width", true, convert::f64},
      {"height", true, convert::f64},
  };
  TRY_ASSIGN(auto fields, read_struct("SiteBounds", kFields, node));
  return SiteBounds{fields.at("x").get<double>(), fields.at("y").get<double>(),
                    fields.at("width").get<double>(), fields.at("height").get<double>()};
}

Result<json> site_bounds_arg(const JsonNode& node) {
  TRY_ASSIGN(SiteBounds b, read_site_bounds(node));
  return json{{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}};
}

SiteBounds site_bounds_of(const json& value) {
  return SiteBounds{value.at("x").get<double>(), value.at("y").get<double>(), value.at("width").get<double>(),
                    value.at("height").get<double>()};
}

SiteBounds view_bounds(const SiteBounds& bounds) {
  SiteBounds out = bounds;
  out.width = std::max(out.width, 1.0);
  out.height = std::max(out.height, 1.0);
  return out;
}

// site_address joins the path to the base address with nothing between them. Without the leading
// "/", a path such as ".other/x" would lengthen the host instead of naming a page.
bool is_allowed_site_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && !std::string_view(path).starts_with("//");
}

bool is_web_session_path(std::string_view path) {
  return path == "/dashboard" || std::string_view(path).starts_with("/dashboard/");
}

std::optional<Address> parse_address(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_scheme_char(text[i], i == 0))
    ++i;
  if (i == 0 || i >= text.size() || text[i] != ':') return std::nullopt;
  Address out;
  out.scheme = lower_text(text.substr(0, i));
  std::string_view rest = text.substr(i + 1);

  // The fragment is cut off first and the query second: a "?" after the "#" belongs to the
  // fragment, and a "/" or "@" in either must not be read as part of the authority.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    out.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (std::string_view(rest).starts_with("//")) {
    rest.remove_prefix(2);
    // Browsers read a backslash as a slash in web addresses, so it ends the authority here too.
    // Otherwise "//one\.two/" would give the host "one\.two", which passes for a subdomain of
    // "two" although the browser goes to "one".
    const std::string_view ends = is_web_scheme(out.scheme) ? "/\\" : "/";
    const auto slash = rest.find_first_of(ends);
    const std::string_view authority = rest.substr(0, slash);
    auto host = authority_host(authority);
    if (!host) return std::nullopt;
    out.authority = std::string(authority);
    out.host = std::move(*host);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (is_web_scheme(out.scheme) && out.host.empty()) return std::nullopt;
  out.path = std::string(rest);
  return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Empty pieces are skipped and a piece without "=" gets an empty value: "a=1&&b" gives ("a",
  // "1") and ("b", ""). The text is split before it is decoded, so an encoded "%26" stays inside
  // its value.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(utf8::sanitize(percent_decode(name, true)),
                       utf8::sanitize(percent_decode(value, true)));
  }
  return pairs;
}

Result<std::string> site_address(const std::string& base_url, const std::string& path,
                                 const std::optional<std::string>& web_session_url) {
  std::string address;
  if (web_session_url) {
    address = *web_session_url;
  } else {
    address = base_url;
    address += path;
  }
  // Parsing serves as a check here; the address is returned as written, not rebuilt from its
  // parts.
  if (!parse_address(address)) return make_error(kAddressRefusedText);
  return address;
}

bool is_site_host_allowed(std::string_view host, std::string_view site_host) {
  if (!site_host.empty() && host == site_host) return true;
  // The character before the suffix must be a dot. With the site "site.org" (8 characters),
  // "a.site.org" has its dot at 10 - 8 - 1 = 1 and passes, while "mysite.org" has "y" there and
  // fails. The size test keeps that index from going below zero.
  if (!site_host.empty() && host.size() > site_host.size() + 1 && ends_with(host, site_host) &&
      host[host.size() - site_host.size() - 1] == '.')
    return true;
  return std::find(kPaymentHosts.begin(), kPaymentHosts.end(), host) != kPaymentHosts.end();
}

bool is_storage_download_link(std::string_view address) {
  const auto parsed = parse_address(address);
  if (!parsed || parsed->scheme != "https") return false;
  if (parsed->host.size() < kStorageDomainSuffix.size() || !ends_with(parsed->host, kStorageDomainSuffix))
    return false;
  if (!parsed->query) return false;
  for (const auto& [name, value] : form_pairs(*parsed->query)) {
    if (name == "response-content-disposition" && std::string_view(value).starts_with("attachment"))
      return true;
  }
  return false;
}

// The order of the tests matters: site and payment hosts come first, then storage downloads, which
// would otherwise go to the browser as foreign web addresses, then the rest. A scheme that matches
// no test, such as "file", keeps the default Deny.
SiteNavigation decide_site_navigation(std::string_view address, std::string_view site_host) {
  SiteNavigation out;
  const auto parsed = parse_address(address);
  if (!parsed) return out;
  const std::string& scheme = parsed->scheme;
  if (is_web_scheme(scheme) && is_site_host_allowed(parsed->host, site_host)) {
    if (!std::string_view(parsed->path).starts_with("/api/connect/") &&
        !std::string_view(parsed->path).starts_with("/api/publishing/connect/")) {
      out.action = SiteNavigation::Action::Allow;
      return out;
    }
    std::string query = parsed->query.value_or("");
    // The pair is added once: "a=1" becomes "a=1&from=desktop", an empty query becomes
    // "from=desktop", and a query that already holds it is kept as written.
    if (!parsed->query || !query_holds(*parsed->query, "from", "desktop")) {
      if (!query.empty()) query += "&";
      query += "from=desktop";
    }
    out.action = SiteNavigation::Action::OpenConnectPage;
    out.path_with_query = parsed->path;
    out.path_with_query += "?";
    out.path_with_query += query;
    out.url = scheme;
    out.url += "://";
    out.url += parsed->authority.value_or("");
    out.url += out.path_with_query;
    if (parsed->fragment) {
      out.url += "#";
      out.url += *parsed->fragment;
    }
    return out;
  }
  if (is_storage_download_link(address)) {
    out.action = SiteNavigation::Action::Allow;
    return out;
  }
  if (is_web_scheme(scheme) || scheme == "mailto") {
    out.action = SiteNavigation::Action::OpenExternal;
    out.url = std::string(address);
    return out;
  }
  if (scheme == "about") out.action = SiteNavigation::Action::Allow;
  return out;
}

// Has fewer cases than decide_site_navigation: a storage link counts as another site and becomes
// OpenPopup, and an account-connection page becomes LoadInView.
SiteNewWindow decide_site_new_window(std::string_view address, std::string_view site_host) {
  const auto parsed = parse_address(address);
  if (!parsed) return SiteNewWindow::Nothing;
  if (is_web_scheme(parsed->scheme) && is_site_host_allowed(parsed->host, site_host))
    return SiteNewWindow::LoadInView;
  if (is_web_scheme(parsed->scheme) || parsed->scheme == "mailto") return SiteNewWindow::OpenPopup;
  return SiteNewWindow::Nothing;
}

std::optional<std::string> download_name_from_link(std::string_view address) {
  const auto parsed = parse_address(address);
  if (!parsed || !parsed->query) return std::nullopt;
  // The first pair with this name decides. The value attachment; filename="clip.mp4"; x=1 is cut
  // after "filename=", then at the next ";", trimmed and freed of its quotes, which leaves
  // clip.mp4.
  for (const auto& [name, value] : form_pairs(*parsed->query)) {
    if (name != "response-content-disposition") continue;
    constexpr std::string_view kKey = "filename=";
    const auto start = value.find(kKey);
    if (start == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(value).substr(start + kKey.size());
    rest = rest.substr(0, rest.find(kKey));
    // The name is one parameter of the header: the next parameter begins after a ";".
    rest = rest.substr(0, rest.find(';'));
    std::string text = utf8::trim(rest);
    const auto first = text.find_first_not_of('"');
    if (first == std::string::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of('"') - first + 1);
    return text;
  }
  return std::nullopt;
}

std::string site_download_name(std::string_view address, std::string_view proposed_name) {
  std::string name;
  if (auto from_link = download_name_from_link(address)) {
    name = std::move(*from_link);
  } else if (!proposed_name.empty()) {
    name = utf8::sanitize(proposed_name);
  } else {
    name = kFallbackDownloadName;
  }
  // The folder part goes first, at either kind of slash, and the refused characters after it:
  // "a/b\c:1.mp4" becomes "c:1.mp4" and then "c_1.mp4".
  if (const auto cut = name.find_last_of("/\\"); cut != std::string::npos) name = name.substr(cut + 1);
  std::string clean;
  for (const char32_t cp : utf8::decode_lossy(utf8::trim(name))) {
    const bool refused = cp == '<' || cp == '>' || cp == ':' || cp == '"' || cp == '|' || cp == '?' ||
                         cp == '*' || utf8::is_control(cp);
    utf8::append(clean, refused ? U'_' : cp);
  }
  // The name is empty here when it was blank or ended in a slash. The dot test refuses ".." and
  // hidden names such as ".mp4".
  if (clean.empty() || clean.front() == '.') return std::string(kFallbackDownloadName);
  return clean;
}

// The limits are tested before the cast, because converting a double outside the range of int is
// undefined behaviour; infinities end at the limits too. 2.5 gives 3 and -2.5 gives -3.
int region_coordinate(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (rounded <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(rounded);
}

// The far edges come from the scaled sum, not from a rounded width, and then move one further;
// hole_pixels treats them as exclusive. With x 10, width 100 and scale 1.25, left is 12.5, rounded
// to 13, and right is 137.5, rounded to 138 and raised to 139.
SiteHole hole_at_scale(const SiteBounds& hole, double scale) {
  const auto plus_one = [](int v) { return v == std::numeric_limits<int>::max() ? v : v + 1; };
  SiteHole out;
  out.left = region_coordinate(hole.x * scale);
  out.top = region_coordinate(hole.y * scale);
  out.right = plus_one(region_coordinate((hole.x + hole.width) * scale));
  out.bottom = plus_one(region_coordinate((hole.y + hole.height) * scale));
  out.corner = region_coordinate(32 * scale);
  return out;
}

std::vector<PixelRect> hole_pixels(const SiteHole& hole, int view_width, int view_height) {
  // In 64 bits: the edges may be anywhere in the range of int, and so far apart that their distance is not.
  using Wide = std::int64_t;
  std::vector<PixelRect> out;
  const Wide left = hole.left, top = hole.top, right = hole.right, bottom = hole.bottom;
  const Wide width = right - left;
  const Wide height = bottom - top;
  if (width <= 0 || height <= 0 || view_width <= 0 || view_height <= 0) return out;
  // Adds the part of a rectangle [x0, x1) × [y0, y1) that lies on the view.
  const auto add = [&](Wide x0, Wide x1, Wide y0, Wide y1) {
    x0 = std::max<Wide>(x0, 0);
    y0 = std::max<Wide>(y0, 0);
    x1 = std::min<Wide>(x1, view_width);
    y1 = std::min<Wide>(y1, view_height);
    // A rectangle off the view has no extent left after the clipping and is dropped. The others
    // lie between 0 and the view's size, so the casts to int lose nothing.
    if (x1 > x0 && y1 > y0) {
      out.push_back(PixelRect{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                              static_cast<int>(y1 - y0)});
    }
  };
  // The corners' radius, no more than half the hole.
  const double radius = std::max(
      0.0, std::min({hole.corner / 2.0, static_cast<double>(width) / 2, static_cast<double>(height) / 2}));
  // Rounded up so that a partly curved row still counts as a corner row: a radius of 2.5 gives 3
  // rows.
  const auto corner_rows = static_cast<Wide>(std::ceil(radius));
  // How far the row `row` (counted from the nearer edge) starts inside the hole.
  const auto inset = [radius](Wide row) -> Wide {
    // Measured at the middle of the row. With radius 16, row 0 has dy 15.5 and an inset of 16 -
    // sqrt(15.75), rounded to 12; row 15 has dy 0.5 and an inset of 0.
    const double dy = radius - (static_cast<double>(row) + 0.5);
    if (dy <= 0) return 0;
    return std::llround(radius - std::sqrt(std::max(radius * radius - dy * dy, 0.0)));
  };
  // Only the corner rows that lie on the view: never more than its height, however large the corners.
  for (Wide row = std::max<Wide>(0, -top); row < std::min<Wide>(corner_rows, view_height - top); ++row) {
    const Wide in = inset(row);
    add(left + in, right - in, top + row, top + row + 1);
  }
  // The same curve mirrored: row 0 is the lowest, at bottom - 1, and the start value skips the
  // rows that lie below the view.
  for (Wide row = std::max<Wide>(0, bottom - view_height); row < std::min<Wide>(corner_rows, bottom); ++row) {
    const Wide in = inset(row);
    add(left + in, right - in, bottom - 1 - row, bottom - row);
  }
  // When the corner rows meet or cross there is no middle, and add drops it: a hole 5 high with 3
  // corner rows would run from top + 3 to top + 2.
  add(left, right, top + corner_rows, bottom - corner_rows);
  return out;
}

}  // namespace trovalex
