/*
 * Turns a set of fetch limits into one bounded GET that gathers the body in memory. The deadline
 * is computed twice: from the cap before the start, then again from the length once the server
 * announces one. The outcome is sorted into the body or a French error text.
 */
#include "update/update_fetch.hpp"

#include <algorithm>

#include "net/curl_handle.hpp"
#include "net/transfer.hpp"

namespace trovalex {

std::chrono::milliseconds fetch_deadline(const FetchLimits& limits, std::optional<std::uint64_t> announced) {
  const std::uint64_t expected = announced.value_or(limits.max_bytes);
  const std::uint64_t rate = std::max<std::uint64_t>(limits.deadline_bytes_per_second, 1);
  // Whole seconds and the remainder are converted apart, so large sizes are not multiplied by 1000
  // first. 60,000,000 bytes at 32,768 per second give 1831 s and 1792 bytes over, so 1,831,054 ms.
  const auto sized = std::chrono::milliseconds(expected / rate * 1000 + expected % rate * 1000 / rate);
  return std::max(limits.deadline_floor, sized);
}

FetchLimits manifest_fetch_limits() {
  FetchLimits limits;
  limits.max_bytes = kManifestMaxBytes;
  // Without an announced length the 1 MiB cap gives 32 s, slightly above this floor.
  limits.deadline_floor = std::chrono::seconds(30);
  return limits;
}

FetchLimits package_fetch_limits() {
  FetchLimits limits;
  limits.max_bytes = kPackageMaxBytes;
  return limits;
}

Result<std::string> fetch_https(const std::string& url, const FetchLimits& limits, const OnChunk& on_chunk) {
  std::string body;
  TransferRequest request;
  request.url = url;
  request.redirects = 5;
  request.fail_on_error_status = true;  // an error page is no package
  request.on_body = [&](std::string_view block, std::optional<std::uint64_t> announced) {
    body.append(block);
    if (on_chunk) on_chunk(block.size(), announced);
    return true;
  };
  // Judged once the server has announced a length; the longest it can be (no length) bounds the rest.
  request.deadline_for_length = [&](std::uint64_t announced) { return fetch_deadline(limits, announced); };
  TransferLimits bounds(limits.max_bytes, fetch_deadline(limits, std::nullopt), limits.floor);
  bounds.connect = limits.connect_timeout;

  const TransferResult result = perform_transfer(request, bounds);
  if (result.code == CURLE_FAILED_INIT) return make_error(kNoHttpClient);
  if (result.past_deadline)
    return make_error(std::string("transfert interrompu : ") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  // Tested before the status, so that a 200 answer cut off at the cap is reported as too large.
  if (result.over_cap)
    return make_error("réponse trop grande (plus de " + std::to_string(limits.max_bytes) + " octets)");
  if (result.code == CURLE_HTTP_RETURNED_ERROR ||
      (result.ok() && (result.status < 200 || result.status > 299)))
    return make_error("le serveur a répondu " + std::to_string(result.status));
  if (!result.ok()) return make_error("transfert interrompu : " + result.error());
  return body;
}

}  // namespace trovalex
