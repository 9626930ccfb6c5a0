// The small page the local callback server shows in the browser at the end of a TikTok connection.
#pragma once

#include <string>
#include <string_view>

#include "app/loopback_callback_server.hpp"

namespace trovalex {

// The first 200 characters of `text`, then "&", "<", ">" and '"' escaped, in that order (so the result may
// be longer than 200 characters).
std::string escape_page_text(std::string_view text);

// 200, "text/html; charset=utf-8", the page with `title` as its heading and `text` under it.
CallbackAnswer render_connect_result_page(std::string_view title, std::string_view text);

}  // namespace trovalex
