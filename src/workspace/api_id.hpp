// The check every identifier passes before it is placed in a service address.
#pragma once

#include <string_view>

namespace trovalex {

// 1 to 100 bytes of ASCII letters, digits, "-" and "_": such an identifier never needs percent-encoding.
bool is_valid_api_id(std::string_view id);

}  // namespace trovalex
