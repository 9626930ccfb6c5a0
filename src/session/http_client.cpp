#include "session/http_client.hpp"

#include <algorithm>

#include "net/curl_handle.hpp"
#include "net/transfer_body.hpp"

namespace trovalex {

TransferLimits service_limits(std::chrono::milliseconds deadline) {
  return TransferLimits(kServiceAnswerBytes, deadline, kTrickle);
}

HttpResponse perform_http(const HttpRequest& request, const TransferLimits& limits) {
  HttpResponse response;
  BodySource body = BodySource::of_bytes(request.body ? std::string_view(*request.body) : std::string_view());
  TransferRequest transfer;
  transfer.method = request.method;
  transfer.url = request.url;
  transfer.headers = request.headers;
  transfer.body = request.body ? &body : nullptr;
  transfer.on_body = [&](std::string_view block, std::optional<std::uint64_t> announced) {
    // Room for the whole answer at once when it says its length (within the cap, as the transfer holds it):
    // a body grown block by block is moved each time it doubles, and may end up taking twice its size.
    if (response.body.empty() && announced)
      response.body.reserve(static_cast<std::size_t>(std::min(*announced, limits.answer_bytes)));
    response.body.append(block);
    return true;
  };
  const TransferResult result = perform_transfer(transfer, limits);
  if (!result.ok()) {
    response.transport_error = result.code == CURLE_FAILED_INIT ? std::string(kNoHttpClient) : result.error();
    response.no_answer = no_answer_kind(result);
    response.no_answer_text = no_answer_text(result, limits);
    if (answer_cut_short(result)) {
      response.cut_short = true;
      response.status = result.status;
    }
    response.body.clear();
    return response;
  }
  response.status = result.status;
  return response;
}

}  // namespace trovalex
