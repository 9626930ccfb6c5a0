#include "platform/linux/page_channel.hpp"

namespace trovalex::gtk {

gboolean invoke_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

PageChannel::~PageChannel() {
  std::lock_guard lock(events_mutex_);
  if (events_timer_ != 0) g_source_remove(events_timer_);
  events_timer_ = 0;
}

void PageChannel::queue_event(const std::string& call) {
  std::lock_guard lock(events_mutex_);
  queued_events_ += call;
  if (events_timer_ == 0) {
    events_timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, kEventBatchInterval, on_events_due, this, nullptr);
  }
}

gboolean PageChannel::on_events_due(gpointer data) {
  static_cast<PageChannel*>(data)->flush_events();
  return G_SOURCE_REMOVE;
}

void PageChannel::flush_events() {
  std::string calls;
  {
    std::lock_guard lock(events_mutex_);
    if (events_timer_ != 0 && g_main_current_source() != nullptr &&
        g_source_get_id(g_main_current_source()) != events_timer_) {
      g_source_remove(events_timer_);
    }
    events_timer_ = 0;
    calls.swap(queued_events_);
  }
  if (calls.empty()) return;
  std::string script = "(()=>{const ipc=window.__TROVALEX_IPC__;if(!ipc)return;" + calls + "})()";
  if (page_ready_) {
    evaluate(script);
  } else {
    pending_scripts_.push_back(std::move(script));
  }
}

void PageChannel::evaluate(const std::string& script) {
  if (view_ != nullptr)
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

void PageChannel::page_loaded(bool ready) {
  page_ready_ = ready;
  if (!ready) return;
  while (!pending_scripts_.empty()) {
    std::string script = std::move(pending_scripts_.front());
    pending_scripts_.pop_front();
    evaluate(script);
  }
  auto waiting = std::move(after_load_);
  after_load_.clear();
  for (auto& done : waiting)
    after_scripts(std::move(done));
}

// The page runs scripts in the order they were sent, so the answer to one more, empty, script comes after
// them.
void PageChannel::after_scripts(std::function<void()> done) {
  flush_events();
  if (view_ == nullptr) {
    done();
    return;
  }
  if (!page_ready_) {
    after_load_.push_back(std::move(done));
    return;
  }
  webkit_web_view_evaluate_javascript(view_, "0", -1, nullptr, nullptr, nullptr, on_scripts_ran,
                                      new std::function<void()>(std::move(done)));
}

// The answer comes also when the script could not run (the page went away or its process ended). The
// page then has one batch interval to itself (its timers, the answers to its commands) before `done`.
void PageChannel::on_scripts_ran(GObject* view, GAsyncResult* result, gpointer data) {
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
    g_object_unref(value);
  g_timeout_add_full(G_PRIORITY_DEFAULT, kEventBatchInterval, invoke_once, data, delete_task);
}

}  // namespace trovalex::gtk
