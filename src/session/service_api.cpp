/*
 * Sends requests that carry the stored token and sorts the answer into data, a transport failure
 * or a status failure. send_api_request does the exchange, and call_service_api turns its failures
 * into words for the user and a machine code. A second path, request_web_session_url, trades a
 * site path for an address that opens signed in, and gives no value when a step fails. The two
 * functions that take a pool run this path there, because it blocks until the answer or the
 * deadline.
 */
#include "session/service_api.hpp"

#include "app_config.hpp"
#include "core/json_read.hpp"
#include "core/service_config.hpp"
#include "core/utf8.hpp"
#include "session/device_identity.hpp"
#include "session/http_client.hpp"
#include "session/opener.hpp"
#include "session/session_store.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::chrono::seconds kWebSessionTimeout{10};

// Without a token no request is sent; this 401 made on the spot lets callers handle the case like
// a session the service refuses, with the code "refused".
StatusFailure no_session_failure() {
  return StatusFailure{401, json{{"error", {{"message", "connectez d'abord votre compte Trovalex"}}}}, false};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> service_headers(
    const std::string& token, const std::optional<std::string>& request_id) {
  // The store accepts a token with spaces around it, so they are trimmed before it goes into the
  // header.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"authorization", "Bearer " + utf8::trim(token)},
      {"x-device-id", get_device_id()},
      {"x-app-version", std::string(config::kVersion)},
  };
  if (request_id) headers.emplace_back("x-request-id", *request_id);
  return headers;
}

ApiResult send_api_request(const std::string& method, const std::string& url, const std::optional<json>& body,
                           const std::optional<std::string>& request_id) {
  ApiResult result;
  const auto token = read_session_token();
  if (!token) {
    result.failure = no_session_failure();
    return result;
  }
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = service_headers(*token, request_id);
  if (body) {
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
    request.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  const HttpResponse response = perform_http(request, service_limits(kRequestTimeout));
  // An answer that broke off came from the service: with its status, it is read as an answer whose body is
  // not JSON.
  if (response.transport_error && !response.cut_short) {
    result.failure = TransportFailure{*response.transport_error, response.no_answer, response.no_answer_text};
    return result;
  }
  if (response.status >= 400) {
    auto parsed = parse_json(response.body);
    // The status is kept even when the body is not JSON: a 503 with an HTML page gives 503 and no
    // body.
    StatusFailure failure{static_cast<std::uint16_t>(response.status), std::nullopt, false};
    if (parsed) failure.body = std::move(parsed).value();
    result.failure = std::move(failure);
    return result;
  }
  auto read = parse_json(response.body);
  if (!read) {
    // The last field marks the message as written here, so failure_code gives "failing" although
    // /error/message is a string.
    result.failure = StatusFailure{502, json{{"error", {{"message", "réponse illisible du serveur"}}}}, true};
    return result;
  }
  json& parsed = *read;
  if (parsed.is_object() && parsed.contains("data")) {
    result.data = std::move(parsed["data"]);
  } else {
    // A JSON null still counts as success, because ok() only asks whether data holds a value; a
    // reply of [] or {} ends here.
    result.data = json(nullptr);
  }
  return result;
}

std::string failure_code(const ApiFailure& failure) {
  if (const auto* transport = std::get_if<TransportFailure>(&failure))
    return std::string(no_answer_code(transport->what));
  const auto& refusal = std::get<StatusFailure>(failure);
  if (refusal.status == 401 || refusal.status == 403) return "refused";
  const json::json_pointer pointer("/error/message");
  // contains comes first because a const value may only be indexed at a pointer that exists. A 409
  // with {"error":{"message":"x"}} is "declined"; the same 409 without a body is "failing".
  const bool said = refusal.body && refusal.body->contains(pointer) && (*refusal.body)[pointer].is_string();
  return said && !refusal.unreadable ? "declined" : "failing";
}

std::variant<json, ApiError> call_service_api(const std::string& method, const std::string& url,
                                              const std::optional<json>& body) {
  ApiResult result = send_api_request(method, url, body);
  if (result.ok()) return std::move(*result.data);
  std::string code = failure_code(*result.failure);
  if (const auto* transport = std::get_if<TransportFailure>(&*result.failure)) {
    std::string words = transport->text;
    // For another kind of failure an empty text stays empty, and text_or then gives the caller's
    // words for a network that is down.
    if (words.empty() && transport->what == NoAnswer::unreachable) words = kServiceUnreachable;
    return ApiError{std::nullopt, std::move(code), std::move(words)};
  }
  const auto& failure = std::get<StatusFailure>(*result.failure);
  // The service's own message comes before the fixed words below, even for a 401 or a 404; those
  // serve replies without one.
  if (failure.body) {
    const json::json_pointer pointer("/error/message");
    if (failure.body->contains(pointer) && (*failure.body)[pointer].is_string()) {
      return ApiError{(*failure.body)[pointer].get<std::string>(), std::move(code), {}};
    }
  }
  if (failure.status == 401 || failure.status == 403) {
    return ApiError{"connexion Trovalex refusée : reconnectez l'application", std::move(code), {}};
  }
  if (failure.status == 404) return ApiError{"publication indisponible pour l'instant", std::move(code), {}};
  return ApiError{"le serveur Trovalex a répondu " + std::to_string(failure.status), std::move(code), {}};
}

std::optional<std::string> request_web_session_url(const std::string& path) {
  const auto token = read_session_token();
  if (!token) return std::nullopt;
  const std::string base = get_service_base_url();
  HttpRequest request;
  request.method = "POST";
  request.url = base + "/api/desktop/v1/session/web";
  request.headers = service_headers(*token, std::nullopt);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json{{"path", path}}.dump(-1, ' ', false, json::error_handler_t::replace);
  const HttpResponse response = perform_http(request, service_limits(kWebSessionTimeout));
  // An answer cut short has transport_error set, so even a 200 that broke off gives no address.
  if (response.transport_error || response.status >= 400) return std::nullopt;
  const auto read = parse_json(response.body);
  if (!read) return std::nullopt;
  const json& parsed = *read;
  const json::json_pointer pointer("/data/url");
  if (!parsed.contains(pointer) || !parsed[pointer].is_string()) return std::nullopt;
  // The slash in the test below closes the host name: base followed by more host characters does
  // not match, as it would with base alone.
  std::string url = parsed[pointer].get<std::string>();
  // Only an address of the service's own origin is opened.
  if (url.rfind(base + "/", 0) != 0) return std::nullopt;
  return url;
}

void fetch_site_view_url(BlockingPool& pool, const std::string& path,
                         std::function<void(std::optional<std::string>)> done) {
  pool.submit([path, done = std::move(done)] { done(request_web_session_url(path)); });
}

void open_site_link_in_browser(BlockingPool& pool, Host& host, const std::string& path_with_query,
                               const std::string& full_url) {
  // The strings are copied because the job may run after this call returns; host is held by
  // reference and must outlive the job.
  pool.submit([&host, path_with_query, full_url] {
    const std::string url = request_web_session_url(path_with_query).value_or(full_url);
    (void)open_in_browser(host, url, "site.link");
  });
}

}  // namespace trovalex
