/*
 * Turns the service's reply, either data or an error, into a Result, and builds the read of one
 * post on that call. The id check comes first because ids are joined to the address as they are.
 */
#include "publish/publication_api.hpp"

#include <variant>

#include "core/service_config.hpp"
#include "session/service_api.hpp"

namespace trovalex {

using nlohmann::json;

Result<json> call_publication_api(const std::string& method, const std::string& path,
                                  const std::optional<json>& body) {
  const std::string url = get_service_base_url() + "/api/desktop/v1/publication" + path;
  auto reply = call_service_api(method, url, body);
  if (auto* data = std::get_if<json>(&reply)) return std::move(*data);
  const ApiError& error = std::get<ApiError>(reply);
  return make_error(error.text_or(kPublicationOffline), error.code);
}

// Characters such as "/", "?", "&" and "%" all fail, so an id that passes cannot change the path
// or query it is joined to.
bool is_valid_publication_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '_') return false;
  }
  return true;
}

json make_json_string_array(const std::vector<std::string>& texts) {
  // Starting from an explicit array makes an empty list come out as [], where a default json value
  // would be null.
  json array = json::array();
  for (const auto& text : texts)
    array.push_back(text);
  return array;
}

Result<json> fetch_post(const std::string& post_id) {
  if (!is_valid_publication_id(post_id)) return make_error("publication inconnue");
  TRY_ASSIGN(json data, call_publication_api("GET", "/posts?ids=" + post_id));
  // The list is either under "posts" or the data itself. An object without "posts" stays selected,
  // fails the array test and ends as not found.
  json* list = &data;
  if (data.is_object()) {
    const auto posts = data.find("posts");
    if (posts != data.end()) list = &*posts;
  }
  if (list->is_array()) {
    for (json& post : *list) {
      if (!post.is_object()) continue;
      const auto id = post.find("id");
      if (id != post.end() && id->is_string() && id->get_ref<const std::string&>() == post_id)
        return std::move(post);
    }
  }
  return make_error("publication introuvable");
}

}  // namespace trovalex
