#include "net/transfer_body.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace trovalex {

namespace {

// Larger reads than libcurl's default 64 KiB: a clip goes at the link's pace, not the callback's (see
// bench/).
constexpr long kUploadBufferBytes = 2L * 1024 * 1024;

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* source = static_cast<BodySource*>(user);
  const auto want =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * count, source->length - source->sent));
  if (want == 0) return 0;
  if (source->in_memory) {
    source->bytes.copy(buffer, want, static_cast<std::size_t>(source->sent));
    source->sent += want;
    return want;
  }
  for (;;) {
    const ssize_t n = ::pread(source->fd, buffer, want, static_cast<off_t>(source->offset + source->sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // an error, or the file shorter than announced
      source->read_error = n < 0 ? errno : 0;
      return CURL_READFUNC_ABORT;
    }
    source->sent += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

// A body is sent once: libcurl asks to rewind one only to send it again by itself, which is never wanted
// (a retry is the caller's own). The request then fails, and the caller's retry rule takes it from there.
int refuse_rewind(void* user, curl_off_t offset, int origin) {
  const auto* source = static_cast<BodySource*>(user);
  return origin == SEEK_SET && offset == 0 && source->sent == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

}  // namespace

void set_body_reader(CURL* curl, BodySource& source) {
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
  curl_easy_setopt(curl, CURLOPT_READDATA, &source);
  curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, refuse_rewind);
  curl_easy_setopt(curl, CURLOPT_SEEKDATA, &source);
}

void set_upload_body(CURL* curl, BodySource& source) {
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(source.length));
  set_body_reader(curl, source);
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

}  // namespace trovalex
