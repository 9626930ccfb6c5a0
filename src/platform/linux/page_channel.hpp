// The way from the host to the main view's page: events in batches, scripts held until the page has
// loaded, and the wait until the page has run what was sent.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>
#include <webkit2/webkit2.h>

namespace trovalex::gtk {

// Main-loop tasks as heap-held std::function: the callback that runs one, and the one that frees it.
gboolean invoke_once(gpointer data);
void delete_task(gpointer data);

// The longest an event waits before it is sent to the page with the others queued meanwhile.
inline constexpr guint kEventBatchInterval = 20;  // ms

class PageChannel {
 public:
  PageChannel() = default;
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;
  // Removes a batch timer still pending.
  ~PageChannel();

  // The view the scripts go to; none (nullptr) until it exists (main thread).
  void set_view(WebKitWebView* view) { view_ = view; }

  // Queues one event call for the page's next batch (any thread).
  void queue_event(const std::string& call);
  // Sends the queued events as one script (main thread). Also called before any task posted to the main
  // thread, so that events emitted before a reply still reach the page before it.
  void flush_events();
  // The page started loading (false) or finished (true): the scripts held meanwhile go then (main thread).
  void page_loaded(bool ready);
  // Calls `done` once the page has run every script sent so far (main thread).
  void after_scripts(std::function<void()> done);

 private:
  void evaluate(const std::string& script);
  static gboolean on_events_due(gpointer data);
  static void on_scripts_ran(GObject* view, GAsyncResult* result, gpointer data);

  WebKitWebView* view_ = nullptr;
  bool page_ready_ = false;
  std::deque<std::string> pending_scripts_;
  // Those waiting for the page to run the events sent before the page had loaded.
  std::vector<std::function<void()>> after_load_;

  // Events reach the page in batches, one script per batch at most every kEventBatchInterval: a child
  // that prints thousands of lines a second would otherwise have the page run one script per line and
  // never get to its own timers (its beat to the watchdog among them). Guarded by events_mutex_; the
  // batch's timer is added from any thread and fires on the main thread.
  std::mutex events_mutex_;
  std::string queued_events_;
  guint events_timer_ = 0;
};

}  // namespace trovalex::gtk
