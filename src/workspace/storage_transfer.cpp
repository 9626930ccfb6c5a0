/*
 * Runs PUT and GET transfers on storage addresses and reduces each result to a TransferOutcome.
 * The two PUT forms meet in put_source and differ only in where the body comes from. An answered
 * outcome means that a final status arrived, not that it was a good one, so callers must test the
 * status too.
 */
#include "workspace/storage_transfer.hpp"

#include "core/regular_file.hpp"
#include "net/transfer_body.hpp"

namespace trovalex {

namespace {

// A storage answer to a PUT is a few hundred bytes at most.
constexpr std::uint64_t kPutAnswerBytes = 1 << 20;

// The status is copied even when the transfer failed; storage_download relies on this for error
// statuses.
TransferOutcome outcome_of(const TransferResult& result) {
  TransferOutcome outcome;
  outcome.status = result.status;
  if (!result.ok()) outcome.transport_error = result.error();
  return outcome;
}

TransferOutcome put_source(const std::string& url, const std::string& content_type, BodySource source,
                           const TransferLimits& limits) {
  TransferRequest request;
  request.method = "PUT";
  request.url = url;
  request.headers = {{"Content-Type", content_type}};
  // The request only points at the source, which lives until this function returns and is read
  // again after the transfer.
  request.body = &source;
  TransferOutcome outcome = outcome_of(perform_transfer(request, limits));
  // Tested after the transfer, because reading happens during it. The local cause replaces
  // whatever message the broken transfer left.
  if (source.read_error) {
    outcome.read_failed = true;
    outcome.transport_error = "lecture impossible";
  }
  return outcome;
}

}  // namespace

TransferLimits storage_put_limits(std::chrono::milliseconds deadline) {
  return TransferLimits(kPutAnswerBytes, deadline, kNoSpeedFloor);
}

TransferOutcome storage_put(const std::string& url, const std::string& content_type, std::string_view body,
                            const TransferLimits& limits) {
  return put_source(url, content_type, BodySource::of_bytes(body), limits);
}

TransferOutcome storage_put_file(const std::string& url, const std::string& content_type, int fd,
                                 std::uint64_t length, const TransferLimits& limits) {
  return put_source(url, content_type, BodySource::of_file(fd, 0, length), limits);
}

TransferOutcome storage_download(const std::string& url, int fd, const TransferLimits& limits) {
  TransferRequest request;
  request.url = url;
  request.redirects = 5;
  request.fail_on_error_status = true;  // an error page is not written to the file
  // The return value tells whether the block was written. The descriptor is not closed here: it
  // stays with the caller.
  request.on_body = [fd](std::string_view block, std::optional<std::uint64_t>) {
    return write_all(fd, block) == 0;
  };
  const TransferResult result = perform_transfer(request, limits);
  TransferOutcome outcome = outcome_of(result);
  // libcurl reports a status of 400 or more as an error in this mode. Clearing it turns a 404 into
  // an answered outcome with status 404.
  if (result.code == CURLE_HTTP_RETURNED_ERROR) outcome.transport_error.reset();  // the status says it
  // Comes last so that a local write failure has the final word.
  if (result.write_failed) outcome.transport_error = "écriture impossible";
  return outcome;
}

}  // namespace trovalex
