// The client of the service's publication interface ("{base}/api/desktop/v1/publication"), shared by every
// publishing feature: one authorised call with the publishing wording of its failures, the identifier
// check made before an id goes into a path or a query, and the read of one post.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace trovalex {

// A publication call that got no HTTP status because the network is down (the name does not resolve, no
// route) fails so; one whose service is out of reach, or whose answer was past its cap or too slow, says
// what happened instead.
inline constexpr const char* kPublicationOffline =
    "pas de réseau : la publication demande une connexion internet";

// One authorised call: `method` GET or POST, `path` beginning with "/" and holding only checked ids (it is
// not encoded). Gives the reply's "data" (null when it has none) or the failure text for the user, with the
// failure's machine code beside it.
Result<nlohmann::json> call_publication_api(const std::string& method, const std::string& path,
                                            const std::optional<nlohmann::json>& body = std::nullopt);

// 1 to 64 bytes, each an ASCII letter, an ASCII digit, "-" or "_". No trimming, no case folding.
bool is_valid_publication_id(std::string_view id);

// The texts as a JSON array of strings, in order ([] for none).
nlohmann::json make_json_string_array(const std::vector<std::string>& texts);

// The service's record of one post (a JSON object, returned as the service sent it), or a failure text:
// "publication inconnue" for an id that fails the check (nothing sent), "publication introuvable" when the
// reply holds no object with that "id".
Result<nlohmann::json> fetch_post(const std::string& post_id);

}  // namespace trovalex
