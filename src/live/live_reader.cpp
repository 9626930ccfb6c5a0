/*
 * Turns the clipper's output into page messages, error reports, statistics and the start's
 * readiness signal. read_live_output cuts the bytes into lines and hands each parsed one to
 * handle_live_message, which files what needs filing and pushes the message to the outbox. The
 * reader fills the outbox under its mutex; the main thread empties it in batches, the next one
 * only after the page has run the last. When it is full the push waits, so reading stops and the
 * pipe itself holds the clipper back.
 */
#include "live/live_reader.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include <unistd.h>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/json_read.hpp"
#include "core/regular_file.hpp"
#include "core/utf8.hpp"
#include "core/worker.hpp"
#include "host/host.hpp"
#include "report/stats_report.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

constexpr std::size_t kTailReadBytes = 16 * 1024;
constexpr std::size_t kPageCodeChars = 60;
constexpr std::size_t kPageDetailChars = 500;
constexpr std::chrono::seconds kLiveDropLogEvery{5};
constexpr int kLiveQuietMs = 500;

struct Problem {
  std::string step;
  std::string code;
};

// The step and code of a message that calls for an error report.
std::optional<Problem> problem_of(const json& message, const std::string& type) {
  const auto stage = text_member(message, "stage");
  const auto code = text_member(message, "code");
  // The type fixes the default for a missing member: a "problem" without stage or code becomes
  // step "live.watch" with code "live_problem".
  if (type == "problem") return Problem{"live." + stage.value_or("watch"), code.value_or("live_problem")};
  if (type == "failed") return Problem{"live." + stage.value_or("clip"), code.value_or("clip_failed")};
  if (type == "error") return Problem{"live.watcher", code.value_or("live_error")};
  if (type == "state" && text_member(message, "state") == "error")
    return Problem{"live.watch", code.value_or("watch_error")};
  return std::nullopt;
}

void file_statistics(LiveReaderContext& context, const json& message) {
  json stats = {{"source", "live"}, {"state", "done"}};
  for (const char* key : {"renderMs", "sinceTriggerMs", "mode", "channelRemoved", "clipIndex"}) {
    if (auto it = message.find(key); it != message.end()) stats[key] = *it;
  }
  auto accounts = message.find("accountIds");
  // Only the number of accounts goes out, not their ids; a missing or non-array member counts as
  // 0.
  stats["accounts"] = accounts != message.end() && accounts->is_array() ? accounts->size() : 0;
  if (context.send_stats) context.send_stats(text_member(message, "clipId").value_or("live"), stats);
}

void file_problem(LiveReaderContext& context, const json& message, const Problem& problem) {
  std::string text;
  if (auto platform = text_member(message, "platform")) text = "plateforme " + *platform;
  if (auto detail = text_member(message, "detail")) {
    if (!text.empty()) text += " · ";
    text += *detail;
  }
  // The platform and detail are not part of the key, so the same step and code on two platforms
  // share one throttle.
  const std::string key = problem.step + ":" + problem.code;
  {
    std::lock_guard lock(context.throttle_lock);
    const auto now = context.now();
    auto it = context.last_reported.find(key);
    if (it != context.last_reported.end() &&
        std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < kLiveReportThrottle) {
      // A suppressed repeat leaves the stored time alone. Renewing it here would keep a steadily
      // repeating problem silent for as long as it lasts.
      return;
    }
    context.last_reported[key] = now;
  }
  // Built after the lock is released, since reading the log tail and filing the report touch the
  // disk.
  ErrorReport report{problem.code, problem.step, std::nullopt, live_log_tail(context.data_dir),
                     text_member(message, "clipId")};
  if (!text.empty()) report.message = text;
  if (context.file_report) context.file_report(report);
}

// The key of a progress message: what it tells the state of, which the next one about the same thing tells
// anew ("stats" replaces a channel's counters, "clip" a clip's whole state). A clip is in progress while it
// is fetched, queued or rendered; its other states are news in their own right.
std::optional<std::string> progress_key(const json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto type = text_member(message, "type");
  if (type == "stats") {
    auto channel = message.find("channelId");
    // dump() keeps JSON types apart: the number 7 and the string "7" give different keys. Messages
    // without a channelId all share "stats:".
    return "stats:" + (channel == message.end() ? std::string() : channel->dump());
  }
  if (type != "clip") return std::nullopt;
  auto clip = message.find("clip");
  if (clip == message.end() || !clip->is_object()) return std::nullopt;
  const auto status = text_member(*clip, "status");
  if (status != "fetching" && status != "queued" && status != "rendering") return std::nullopt;
  auto id = clip->find("id");
  return "clip:" + (id == clip->end() ? std::string() : id->dump());
}

// The key that a clip message in another state takes over: a progress message after it must not come before
// it.
std::optional<std::string> clip_key(const json& message) {
  if (!message.is_object() || text_member(message, "type") != "clip") return std::nullopt;
  auto clip = message.find("clip");
  if (clip == message.end() || !clip->is_object()) return std::nullopt;
  auto id = clip->find("id");
  // Must give the same text as progress_key for the same clip, or push would not find the entry to
  // erase.
  return "clip:" + (id == clip->end() ? std::string() : id->dump());
}

// Appends a core line to the live log, which the clipper's error output shares.
void append_live_log(const std::filesystem::path& data_dir, const std::string& text) {
  (void)append_to_file(data_dir / "logs" / "live.log", live_log_line(text));
}

}  // namespace

std::string live_log_line(const std::string& text) {
  return "[" + std::to_string(unix_now_secs()) + "] " + text + "\n";
}

// Queues a message, or overwrites the waiting one with the same progress key, which keeps its
// place in the queue. Blocks while the queue is full; a stop ends that wait and the message is
// then lost without being counted in dropped_.
void LiveOutbox::push(json message, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  const auto key = progress_key(message);
  if (key) {
    if (auto it = progress_.find(*key); it != progress_.end()) {
      // progress_ holds running numbers, not indexes, so they stay right as the front is popped.
      // With first_ at 10, an entry of 12 is waiting_[2].
      waiting_[it->second - first_] = std::move(message);
      ++dropped_;
      return;
    }
  } else if (auto clip = clip_key(message)) {
    // Forgetting the entry makes the clip's next progress message join the back of the queue,
    // behind this one, instead of overwriting an older one ahead of it.
    progress_.erase(*clip);
  }
  if (!room_.wait(lock, stop, [&] { return waiting_.size() < kLiveWaitingMax; })) return;
  if (key) progress_[*key] = first_ + waiting_.size();
  waiting_.push_back(std::move(message));
  // One chain of deliveries runs at a time; the one under way picks this message up.
  if (in_flight_) return;
  in_flight_ = true;
  // run_on_main runs the task at once when called on the main thread, and deliver() takes the same
  // mutex: holding it here would deadlock.
  lock.unlock();
  host_.run_on_main([self = shared_from_this()] { self->deliver(); });
}

std::uint64_t LiveOutbox::take_dropped() {
  std::lock_guard lock(mutex_);
  return std::exchange(dropped_, 0);
}

bool LiveOutbox::has_dropped() {
  std::lock_guard lock(mutex_);
  return dropped_ > 0;
}

void LiveOutbox::deliver() {
  std::vector<json> batch;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      // Cleared under the same lock as the emptiness check, so a push made right after sees it and
      // starts a new chain; otherwise its message could wait for ever.
      in_flight_ = false;
      return;
    }
    const std::size_t count = std::min(kLiveBatchLines, waiting_.size());
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (const auto key = progress_key(waiting_.front())) {
        // The entry may belong to a later message of the same clip. Say progress is number 3, a
        // final state 4, and new progress 5: delivering 3 must leave the entry for 5 in place.
        if (auto it = progress_.find(*key); it != progress_.end() && it->second == first_)
          progress_.erase(it);
      }
      batch.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
      ++first_;
    }
  }
  room_.notify_all();
  for (const auto& message : batch)
    host_.emit("live:message", message);
  // Holding a shared pointer keeps the outbox alive until the page has caught up, even if the
  // reader's context has gone.
  host_.after_page_events([self = shared_from_this()] { self->deliver(); });
}

void LiveReadySignal::give(bool ready) {
  std::lock_guard lock(mutex_);
  // The first answer stands; later calls change nothing.
  if (value_) return;
  value_ = ready;
  changed_.notify_all();
}

// Returns the given answer, false once `ended` says so, or no value at the deadline. An answer
// already given wins over both. `ended` is called with the mutex held, so it must not call give().
std::optional<bool> LiveReadySignal::wait_until(const MonotonicNow& now,
                                                std::chrono::steady_clock::time_point deadline,
                                                const std::function<bool()>& ended) {
  std::unique_lock lock(mutex_);
  while (!value_) {
    if (ended && ended()) return false;
    const auto left = deadline - now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    // Waits in slices of at most 100 ms, because neither the end of the child nor a clock moved by
    // hand notifies the condition variable.
    changed_.wait_for(lock,
                      std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
  }
  return value_;
}

// The callbacks hold their own copy of data_dir, but the host is kept as a plain pointer and must
// outlive the reader.
std::shared_ptr<LiveReaderContext> make_live_reader_context(Host& host,
                                                            const std::filesystem::path& data_dir) {
  auto context = std::make_shared<LiveReaderContext>();
  context->host = &host;
  context->data_dir = data_dir;
  context->file_report = [data_dir](const ErrorReport& report) { write_report(data_dir, report); };
  context->send_stats = [data_dir](const std::string& job_id, const json& stats) {
    send_stats_report(data_dir, job_id, stats, json(nullptr));
  };
  return context;
}

std::string live_log_tail(const std::filesystem::path& data_dir) {
  auto log = open_regular_file(data_dir / "logs" / "live.log");
  if (!log) return {};
  const auto size = static_cast<std::size_t>(log->info.st_size);
  // A file of 20000 bytes is read from offset 3616. That may fall inside a UTF-8 sequence, whose
  // remains sanitize() turns into U+FFFD.
  const std::size_t from = size > kTailReadBytes ? size - kTailReadBytes : 0;
  std::string bytes(size - from, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pread(log->fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(from + done));
    if (n < 0 && errno == EINTR) continue;
    // The file can shrink after its size was taken; the resize below then drops the unread part.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return last_chars(utf8::sanitize(bytes), kLiveLogTailChars);
}

// Any JSON value goes on to the page, but only objects are looked at for statistics and problems.
// The push comes last because it may block.
void handle_live_message(LiveReaderContext& context, const json& message) {
  if (message.is_object()) {
    if (auto type = text_member(message, "type")) {
      if (*type == "clip-ready") file_statistics(context, message);
      if (auto problem = problem_of(message, *type)) file_problem(context, message, *problem);
    }
  }
  if (context.host == nullptr) return;
  if (!context.outbox) context.outbox = std::make_shared<LiveOutbox>(*context.host);
  context.outbox->push(message, context.stop);
}

void read_live_output(UniqueFd out, std::shared_ptr<LiveReaderContext> context,
                      std::shared_ptr<LiveReadySignal> ready, const std::stop_token& stop) {
  // Set before the first line is handled: push() needs this token to give up waiting on a full
  // queue.
  context->stop = stop;
  StopWake wake(stop);
  bool said_ready = false;
  auto on_line = [&](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    auto value = parse_json(utf8::sanitize(raw));
    if (!value) return;
    if (!said_ready && value->is_object() && text_member(*value, "type") == "ready") {
      said_ready = true;
      // Given before the message is queued, so a full outbox cannot hold up the start that waits
      // for it.
      ready->give(true);
    }
    handle_live_message(*context, *value);
  };
  // What the page was not given is counted in the log every few seconds while the flood lasts, and once
  // the output has been quiet for a moment.
  auto last_logged = context->now();
  auto log_dropped = [&] {
    last_logged = context->now();
    if (!context->outbox) return;
    if (const auto dropped = context->outbox->take_dropped())
      append_live_log(context->data_dir, "lignes de progression écartées : " + std::to_string(dropped));
  };
  std::string pending;
  bool dropping = false;  // inside a line already known to be too long
  char buffer[8192];
  for (;;) {
    // With replaced messages still to log, the wait gets a limit so that 500 ms of quiet brings
    // the count out. Otherwise it lasts until data, the end or a stop.
    if (context->outbox && context->outbox->has_dropped()) {
      if (context->now() - last_logged >= kLiveDropLogEvery) log_dropped();
      const int readable = wake.wait_readable(out.get(), kLiveQuietMs);
      if (readable < 0) break;
      if (readable == 0) {
        log_dropped();
        continue;
      }
    } else if (wake.wait_readable(out.get()) < 0) {
      break;
    }
    const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const auto piece = chunk.substr(0, nl);
      if (!dropping) {
        // An overlong line is discarded whole: its start is cleared here and the rest skipped up
        // to the next newline, so `pending` never grows past the limit.
        if (pending.size() + piece.size() > kLiveMaxLineBytes) {
          pending.clear();
          dropping = true;
        } else {
          pending.append(piece);
        }
      }
      // No newline left: the piece stays in `pending` for the next read. A chunk "a\nb" handles
      // "a" and keeps "b".
      if (nl == std::string_view::npos) break;
      if (!dropping) on_line(pending);
      pending.clear();
      dropping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may lack its newline; it is handled too, unless it was too long.
  if (!dropping && !pending.empty()) on_line(pending);
  if (said_ready) {
    // The page hears of an exit only if the clipper had been ready; before that, the false below
    // tells the waiting start. After a stop, this push does not wait, so a full queue loses it.
    handle_live_message(*context, json{{"type", "exit"}});
  } else {
    ready->give(false);
  }
  log_dropped();
}

ErrorReport live_page_report(const std::string& code, const std::optional<std::string>& detail,
                             const std::optional<std::string>& step, const std::filesystem::path& data_dir) {
  // Keeps only ASCII letters, digits, "-", "." and "_", up to 60: "disk full/2" becomes
  // "diskfull2". A code with nothing left becomes "failed".
  std::string kept;
  for (char c : code) {
    if (kept.size() == kPageCodeChars) break;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (ok) kept += c;
  }
  // The page cannot name a step freely: anything but "live.publish", including none, counts as
  // "live.add".
  ErrorReport report{kept.empty() ? "failed" : kept, step == "live.publish" ? "live.publish" : "live.add",
                     std::nullopt, live_log_tail(data_dir), std::nullopt};
  if (detail) {
    std::string cut = first_chars(*detail, kPageDetailChars);
    if (!cut.empty()) report.message = std::move(cut);
  }
  return report;
}

}  // namespace trovalex
