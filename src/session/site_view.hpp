// The rules of the site view: which site paths may be shown, where the view goes, which addresses stay in
// it and which go to the browser, what its downloads are named and the hole cut in it under a menu. Pure
// functions; the commands and the handlers that act on them are in site_view_commands.hpp.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/result.hpp"
#include "host/host.hpp"

namespace trovalex {

// The refusal of a site path or address.
inline constexpr const char* kAddressRefusedText = "adresse refusée";
// The main window is gone when the site view must be made.
inline constexpr const char* kMainWindowMissingText = "fenêtre principale introuvable";

// The site view's look: an opaque background under its pages, and the user agent of a desktop browser
// followed by the application's own mark.
inline constexpr std::string_view kSiteBackground = "#0b0d12";
inline constexpr std::string_view kDesktopBrowserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0";
std::string site_user_agent();

// The payment provider's pages stay in the view: its checkout, billing, webhooks, script and metrics hosts.
inline constexpr std::array<std::string_view, 5> kPaymentHosts = {
    "checkout.stripe.com", "billing.stripe.com", "hooks.stripe.com", "js.stripe.com", "m.stripe.network"};
// The object storage's signed download links live under this domain.
inline constexpr std::string_view kStorageDomainSuffix = ".r2.cloudflarestorage.com";
// The name of a download that has no usable one.
inline constexpr std::string_view kFallbackDownloadName = "Trovalex.mp4";

// Reads `SiteBounds` from an object {x, y, width, height} (other members ignored) or from an array of
// exactly those four numbers.
Result<SiteBounds> read_site_bounds(const JsonNode& node);
// The same as a command argument: the bounds as an object {x, y, width, height}.
Result<nlohmann::json> site_bounds_arg(const JsonNode& node);
SiteBounds site_bounds_of(const nlohmann::json& value);

// The view's place: the bounds with width and height raised to at least one pixel.
SiteBounds view_bounds(const SiteBounds& bounds);

// A site path is shown only when it is not empty, begins with "/" and not with "//".
bool is_allowed_site_path(std::string_view path);
// "/dashboard" and the paths below it open signed in through a web session.
bool is_web_session_path(std::string_view path);

// An absolute address taken apart. The scheme and host are in lower case; the host keeps the brackets of
// an IPv6 address and loses any user name and port.
struct Address {
  std::string scheme;
  std::optional<std::string> authority;  // as written, after "//"
  std::string host;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};
// None when the text is not an absolute address (no scheme, or a web address without a host or with a
// broken port).
std::optional<Address> parse_address(std::string_view text);
// The pairs of a form-encoded query, decoded ("+" as a space; invalid UTF-8 replaced).
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// The address a site path is shown at: the web-session address when there is one, else the service's base
// address followed by the path. Fails with "adresse refusée" when that is no absolute address.
Result<std::string> site_address(const std::string& base_url, const std::string& path,
                                 const std::optional<std::string>& web_session_url);

// The site's own host, any of its subdomains, or one of the payment provider's hosts. An empty site host
// (a first address without one) admits only the payment provider's.
bool is_site_host_allowed(std::string_view host, std::string_view site_host);
// A signed link of the object storage that downloads as an attachment.
bool is_storage_download_link(std::string_view address);

// What becomes of a navigation of the site view.
struct SiteNavigation {
  enum class Action {
    Allow,            // the view goes there
    OpenConnectPage,  // an account-connection page: to the browser, signed in, with from=desktop
    OpenExternal,     // another site or a mail address: to the browser
    Deny,             // nothing happens
  };
  Action action = Action::Deny;
  std::string url;              // OpenConnectPage: the address with from=desktop; OpenExternal: the address
  std::string path_with_query;  // OpenConnectPage: its path and query, for the web session
};
SiteNavigation decide_site_navigation(std::string_view address, std::string_view site_host);

// What becomes of a request for a new window; no window is ever opened.
enum class SiteNewWindow {
  LoadInView,  // a page of the site: the view itself goes there
  OpenPopup,   // another site or a mail address: to the browser
  Nothing,
};
SiteNewWindow decide_site_new_window(std::string_view address, std::string_view site_host);

// The file name given by a storage link's "response-content-disposition" pair, if any.
std::optional<std::string> download_name_from_link(std::string_view address);
// The file name a download of `address` is saved under: the link's name, else the host's proposal, else
// "Trovalex.mp4"; without any folder part and with the characters file systems refuse replaced by "_".
std::string site_download_name(std::string_view address, std::string_view proposed_name);

// A region coordinate: rounded half away from zero, kept within 32 bits; 0 for an undefined value.
int region_coordinate(double value);
// The rounded rectangle cut out of the view for a menu's box at `scale` region units per logical pixel.
SiteHole hole_at_scale(const SiteBounds& hole, double scale);

// A rectangle of whole pixels of the view.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect&) const = default;
};
// The pixels of the hole that lie on a view of `view_width` × `view_height`: one rectangle per row of the
// rounded corners (their quarters of an ellipse `corner` wide and high, the radius no more than half the
// hole), then the straight middle. Empty when the hole is.
std::vector<PixelRect> hole_pixels(const SiteHole& hole, int view_width, int view_height);

}  // namespace trovalex
