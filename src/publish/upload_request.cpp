/*
 * Sends one PUT whose body is a stretch of an open file, and gathers what the caller needs from
 * it: the status, the Range header, the body if wanted, or the error. The callbacks fill the
 * answer while the transfer runs, and a failed transfer then has its partial content removed. A
 * local read failure is kept apart from a network one.
 */
#include "publish/upload_request.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "net/curl_handle.hpp"
#include "net/transfer.hpp"
#include "net/transfer_body.hpp"

namespace trovalex {

namespace {

bool starts_with_name(std::string_view line, std::string_view name) {
  // The colon must follow the name at once, so a longer name that begins the same way does not
  // match. This test also ensures that the line is long enough for the comparison.
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// Keeps the Range header of the last answer (an interim answer's headers are dropped with it).
void collect_header(std::string_view line, UploadAnswer& answer) {
  // A status line starts a new answer, so a Range from an earlier one cannot be taken for the
  // final one's.
  if (line.rfind("HTTP/", 0) == 0) {
    answer.range.reset();
  } else if (starts_with_name(line, "range")) {
    // Six characters are "range:" itself. "Range: bytes=0-99" with its line ending gives "
    // bytes=0-99", the space kept and the ending removed.
    std::string_view value = line.substr(6);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
      value.remove_suffix(1);
    answer.range = std::string(value);
  }
}

}  // namespace

// The handle is held as a plain pointer after release, so the destructor has to free it.
UploadConnection::UploadConnection() : curl_(new_curl_handle().release()) {}

UploadConnection::~UploadConnection() {
  CurlEasyDeleter{}(static_cast<CURL*>(curl_));
}

UploadAnswer UploadConnection::put(const UploadRequest& request) {
  UploadAnswer answer;
  CURL* c = static_cast<CURL*>(curl_);
  if (!c) {
    answer.transport_error = kNoHttpClient;
    return answer;
  }
  BodySource body = BodySource::of_file(request.body.fd, request.body.offset, request.body.length);
  TransferRequest transfer;
  transfer.method = "PUT";
  transfer.url = request.url;
  transfer.headers = request.headers;
  transfer.headers.emplace_back("Accept", "");  // no Accept header: a blank value removes it
  transfer.body = &body;
  // Only a final answer that the caller reads needs its body.
  if (request.keep_answer_body)
    transfer.on_body = [&](std::string_view block, std::optional<std::uint64_t>) {
      answer.body.append(block);
      return true;
    };
  transfer.on_header = [&](std::string_view line) { collect_header(line, answer); };

  const TransferResult result = perform_transfer(c, transfer, request.limits);
  // A code of 0 means that the file ended before the promised length; any other is an errno value.
  if (body.read_error)
    answer.read_error = std::string("lecture du clip impossible : ") +
                        (*body.read_error != 0 ? std::strerror(*body.read_error) : "fin du fichier atteinte");
  if (!result.ok()) {
    // A failed read also breaks the transfer, so only the read error is reported then: it is the
    // cause.
    if (!answer.read_error) answer.transport_error = result.error();
    answer.body.clear();
    answer.range.reset();
    return answer;
  }
  answer.status = result.status;
  return answer;
}

}  // namespace trovalex
