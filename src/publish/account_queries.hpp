// The page's reads of what the service knows about the publishing accounts (the account list, an account's
// posts, TikTok's creator information, statistics and videos), the manual "published" mark, the
// publishing of a video the service stores and the opening of a post's address in the browser.
#pragma once

#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"

namespace trovalex {

// True when `url` begins with the address of one of the platform sites a post link may open.
bool is_openable_post_url(std::string_view url);

// publish_accounts, publish_account_posts, publish_mark, tiktok_stats, tiktok_creator, tiktok_videos,
// publish_site_video and open_post.
std::vector<CommandSpec> publishing_page_command_specs();

}  // namespace trovalex
