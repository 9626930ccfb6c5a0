#include "session/http_client.hpp"

#include "net/curl_handle.hpp"
#include "net/transfer_body.hpp"

namespace trovalex {

HttpResponse perform_http(const HttpRequest& request) {
  HttpResponse response;
  const CurlEasy curl = https_handle(request.url);
  if (!curl) {
    response.transport_error = kNoHttpClient;
    return response;
  }
  CURL* c = curl.get();
  TextSink body{&response.body};
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_to_text);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);

  CurlHeaders headers;
  for (const auto& [name, value] : request.headers)
    headers.add(name, value);
  headers.add("Expect:");  // no 100-continue round trip before a body

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    response.transport_error = curl_easy_strerror(rc);
    response.body.clear();
    return response;
  }
  response.status = response_status(c);
  return response;
}

}  // namespace trovalex
