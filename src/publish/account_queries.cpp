/*
 * Turns the publishing page's commands into calls to the publication service, and opens a post's
 * address in the browser. The account handlers read an id from the command's arguments, refuse it
 * if it is not valid, then build a path and return the service's answer unchanged. Publishing a
 * site video goes through post_site_video instead. The table at the end ties command names to
 * handlers and converters, and the handlers rely on it for the names of the arguments they read.
 */
#include "publish/account_queries.hpp"

#include <array>
#include <optional>
#include <string>

#include "publish/publication_api.hpp"
#include "publish/site_video_post.hpp"
#include "session/opener.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

constexpr const char* kUnknownAccount = "compte inconnu";

// Compared byte for byte and case-sensitively; only the start of an address is looked at.
constexpr std::array<std::string_view, 4> kPostSites = {
    "https://www.tiktok.com/",
    "https://www.youtube.com/",
    "https://youtube.com/",
    "https://www.instagram.com/",
};

// The account's path under "/comptes/", or "compte inconnu" before anything is sent.
Result<std::string> account_path(const std::string& account_id, std::string_view tail) {
  // The id goes into the path unescaped, so the check has to come before the two are joined. For
  // an accepted id abc and the tail "/stats", the result is "/comptes/abc/stats".
  if (!is_valid_publication_id(account_id)) return make_error(kUnknownAccount);
  return "/comptes/" + account_id + std::string(tail);
}

Result<json> account_posts(CommandContext& ctx) {
  const std::string account_id = ctx.args.text("accountId");
  // Checked here rather than by account_path because this id goes into a query string, not under
  // "/comptes/". It is not escaped there either.
  if (!is_valid_publication_id(account_id)) return make_error(kUnknownAccount);
  return call_publication_api("GET", "/posts?accountId=" + account_id);
}

Result<json> mark_published(CommandContext& ctx) {
  TRY_ASSIGN(std::string path, account_path(ctx.args.text("accountId"), "/publications"));
  json body = json::object();
  // Both arguments are optional in the command table, so they are copied as JSON values instead of
  // being read as text. The body carries both keys on every call.
  body["at"] = ctx.args.get("at");
  body["projectId"] = ctx.args.get("projectId");
  return call_publication_api("POST", path, body);
}

Result<json> tiktok_stats(CommandContext& ctx) {
  TRY_ASSIGN(std::string path, account_path(ctx.args.text("accountId"), "/stats"));
  // The path from account_path has no query yet, so "?" can start one here. With refresh false,
  // the parameter is left out rather than sent as 0.
  if (ctx.args.boolean("refresh")) path += "?refresh=1";
  return call_publication_api("GET", path);
}

Result<json> tiktok_creator(CommandContext& ctx) {
  TRY_ASSIGN(std::string path, account_path(ctx.args.text("accountId"), "/createur"));
  return call_publication_api("GET", path);
}

Result<json> tiktok_videos(CommandContext& ctx) {
  TRY_ASSIGN(std::string path, account_path(ctx.args.text("accountId"), "/videos"));
  // The test is on null and not on the number, so a cursor of 0 is still sent as "?cursor=0".
  if (!ctx.args.get("cursor").is_null()) path += "?cursor=" + std::to_string(ctx.args.u64("cursor"));
  return call_publication_api("GET", path);
}

Result<json> site_video_request_arg(const JsonNode& node) {
  // Reads the whole post just to make a bad one fail while arguments are converted. The result is
  // dropped, which is why publish_site_video reads the same JSON again.
  TRY_ASSIGN([[maybe_unused]] SiteVideoPost checked, read_site_video_post(node));
  return kept_as_sent();
}

Result<json> publish_site_video(CommandContext& ctx) {
  TRY_ASSIGN(SiteVideoPost request, read_site_video_post(JsonNode{ctx.args.get("request"), "", nullptr}));
  return post_site_video(request);
}

Result<json> open_post(CommandContext& ctx) {
  const std::string url = ctx.args.text("url");
  // Must stay ahead of open_in_browser: a refused address never reaches the browser.
  if (!is_openable_post_url(url)) return make_error("adresse refusée");
  if (auto opened = open_in_browser(ctx.host, url, "post.open"); !opened) return opened.error();
  return json(nullptr);
}

}  // namespace

bool is_openable_post_url(std::string_view url) {
  for (std::string_view site : kPostSites) {
    // substr stops at the end of the text, so an address shorter than the site simply compares
    // unequal. Each site ends with a slash, which keeps a longer host name with the same beginning
    // from matching.
    if (url.substr(0, site.size()) == site) return true;
  }
  return false;
}

// The argument names here must match those the handlers read from ctx.args. Only open_post is
// Sync; the commands that call the service are Async.
std::vector<CommandSpec> publishing_page_command_specs() {
  using K = CommandKind;
  return {
      {"publish_accounts",
       K::Async,
       {},
       StateAccess::none,
       [](CommandContext&) -> Result<json> { return call_publication_api("GET", "/comptes"); }},
      {"publish_account_posts", K::Async, {{"accountId", convert::text}}, StateAccess::none, account_posts},
      {"publish_mark",
       K::Async,
       {{"accountId", convert::text},
        {"at", convert::text, ArgPresence::optional},
        {"projectId", convert::text, ArgPresence::optional}},
       StateAccess::none,
       mark_published},
      {"tiktok_stats",
       K::Async,
       {{"accountId", convert::text}, {"refresh", convert::boolean}},
       StateAccess::none,
       tiktok_stats},
      {"tiktok_creator", K::Async, {{"accountId", convert::text}}, StateAccess::none, tiktok_creator},
      {"tiktok_videos",
       K::Async,
       {{"accountId", convert::text}, {"cursor", convert::u64, ArgPresence::optional}},
       StateAccess::none,
       tiktok_videos},
      {"publish_site_video",
       K::Async,
       {{"request", site_video_request_arg}},
       StateAccess::none,
       publish_site_video},
      {"open_post", K::Sync, {{"url", convert::text}}, StateAccess::none, open_post},
  };
}

}  // namespace trovalex
