#include "net/transfer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string_view>

#include "net/curl_handle.hpp"

namespace trovalex {

namespace {

#ifdef TROVALEX_TEST_HOOKS
std::atomic<long> floor_window_for_tests{0};  // seconds; 0: each floor's own
#endif

// The time a floor is judged over, in whole seconds: at least 1, as libcurl takes 0 as no floor at all.
long floor_seconds(const SpeedFloor& floor) {
#ifdef TROVALEX_TEST_HOOKS
  if (const long window = floor_window_for_tests.load(); window > 0) return window;
#endif
  return static_cast<long>(std::clamp<std::int64_t>(floor.over.count(), 1, std::numeric_limits<long>::max()));
}

struct Running {
  const TransferRequest* request = nullptr;
  const TransferLimits* limits = nullptr;
  CURL* curl = nullptr;
  std::chrono::steady_clock::time_point start;
  std::uint64_t received = 0;
  bool over_cap = false;
  bool write_failed = false;
  bool past_deadline = false;
};

std::optional<std::uint64_t> announced_length(CURL* curl) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    return static_cast<std::uint64_t>(length);
  return std::nullopt;
}

std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
  auto* run = static_cast<Running*>(user);
  const std::size_t n = size * count;
  if (n > run->limits->answer_bytes - run->received) {
    run->over_cap = true;
    return 0;  // ends the transfer
  }
  run->received += n;
  if (run->request->on_body &&
      !run->request->on_body(std::string_view(data, n), announced_length(run->curl))) {
    run->write_failed = true;
    return 0;
  }
  return n;
}

std::size_t header_line(char* data, std::size_t size, std::size_t count, void* user) {
  const auto* run = static_cast<Running*>(user);
  run->request->on_header(std::string_view(data, size * count));
  return size * count;
}

// Called as data moves and at least once a second while none does: a deadline sized from the announced
// length is judged here, once the answer has announced one.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* run = static_cast<Running*>(user);
  const auto length = announced_length(run->curl);
  if (!length) return 0;
  const auto allowed = std::min(run->limits->deadline, run->request->deadline_for_length(*length));
  if (std::chrono::steady_clock::now() - run->start <= allowed) return 0;
  run->past_deadline = true;
  return 1;
}

void set_method(CURL* c, const TransferRequest& request) {
  BodySource* body = request.body;
  if (request.method == "GET" && !body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->length : 0));
    if (body) set_body_reader(c, *body);
  } else if (body) {
    set_upload_body(c, *body);
    if (request.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

}  // namespace

TransferResult perform_transfer(CURL* c, const TransferRequest& request, const TransferLimits& limits) {
  TransferResult result;
  if (!c) {
    result.code = CURLE_FAILED_INIT;
    return result;
  }
  curl_easy_reset(c);
  apply_https_settings(c, request.url);
  // A connection of its own, closed after it: libcurl re-sends a request by itself only on a kept
  // connection that it finds closed, so it never does here.
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);

  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, curl_milliseconds(limits.deadline));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   curl_milliseconds(std::min(limits.connect, limits.deadline)));
  if (limits.floor) {
    // Neither a rate nor a time of 0, which libcurl takes as no floor at all (as it has after the reset).
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(limits.floor->bytes_per_second, 1L));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, floor_seconds(*limits.floor));
  }
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(
                       std::min<std::uint64_t>(limits.answer_bytes, std::numeric_limits<curl_off_t>::max())));

  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.redirects > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, request.fail_on_error_status ? 1L : 0L);
  if (request.redirects > 0) curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.redirects);
  set_method(c, request);

  Running run{&request, &limits, c, std::chrono::steady_clock::now()};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &run);
  if (request.on_header) {
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_line);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &run);
  }
  if (request.deadline_for_length) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &run);
  }

  CurlHeaders headers;
  for (const auto& [name, value] : request.headers)
    headers.add(name, value);
  headers.add("Expect:");  // the body goes at once, without a 100-continue round trip
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  run.start = std::chrono::steady_clock::now();
  result.code = curl_easy_perform(c);
  // The list, the buffer and the callbacks' data must outlive the request only.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  result.status = response_status(c);
  result.announced = announced_length(c);
  result.over_cap = run.over_cap || result.code == CURLE_FILESIZE_EXCEEDED;
  result.write_failed = run.write_failed;
  result.past_deadline = run.past_deadline;
  long os_error = 0;
  if (curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK) result.os_error = os_error;
  curl_off_t secured = 0;
  result.connected = curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &secured) == CURLE_OK && secured > 0;
  // The floor and the deadline end a transfer with the same code; only libcurl's message tells them
  // apart (its clock is not ours, so comparing times is no test: the two can differ by a millisecond).
  result.below_floor = !run.past_deadline && limits.floor && result.code == CURLE_OPERATION_TIMEDOUT &&
                       std::string_view(message).starts_with("Operation too slow");
  if (run.past_deadline) result.code = CURLE_OPERATION_TIMEDOUT;
  return result;
}

TransferResult perform_transfer(const TransferRequest& request, const TransferLimits& limits) {
  const CurlEasy curl = new_curl_handle();
  return perform_transfer(curl.get(), request, limits);
}

#ifdef TROVALEX_TEST_HOOKS
void set_speed_floor_window_for_tests(std::optional<std::chrono::seconds> window) {
  floor_window_for_tests.store(window ? std::max<long>(static_cast<long>(window->count()), 1) : 0);
}
#endif

}  // namespace trovalex
