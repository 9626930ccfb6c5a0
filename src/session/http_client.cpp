#include "session/http_client.hpp"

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
  transfer.on_body = [&](std::string_view block, std::optional<std::uint64_t>) {
    response.body.append(block);
    return true;
  };
  const TransferResult result = perform_transfer(transfer, limits);
  if (!result.ok()) {
    response.transport_error = result.code == CURLE_FAILED_INIT ? std::string(kNoHttpClient) : result.error();
    response.no_answer = no_answer_kind(result);
    response.no_answer_text = no_answer_text(result, limits);
    response.body.clear();
    return response;
  }
  response.status = result.status;
  return response;
}

}  // namespace trovalex
