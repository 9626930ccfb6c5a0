/*
 * Stands in for a windowed host by queueing work and recording calls. Tasks posted from other
 * threads and completions of page events wait in one queue, which the test's own thread drains
 * through the pump methods. One mutex guards that queue and the events, another the scripted
 * dialog answers and their requests. The site view record takes no lock and belongs to the main
 * thread.
 */
#include "fake_host.hpp"

namespace trovalex::testing {

// The thread that built the host counts as main. There the task runs at once, before the call
// returns; from elsewhere it is queued and a waiting `pump_until` is woken.
void FakeHost::run_on_main(std::function<void()> task) {
  if (std::this_thread::get_id() == main_thread_) {
    task();
    return;
  }
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  wake_.notify_all();
}

void FakeHost::emit(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(event), payload);
  wake_.notify_all();
}

void FakeHost::emit_json_text(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  // Parsed before the text is moved away below. Malformed JSON throws here, with neither list
  // changed.
  events_.emplace_back(std::string(event), nlohmann::json::parse(payload_json));
  event_texts_.emplace_back(std::string(event), std::move(payload_json));
  wake_.notify_all();
}

void FakeHost::after_page_events(std::function<void()> done) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(done));
  wake_.notify_all();
}

void FakeHost::pump_all() {
  for (;;) {
    {
      // The lock ends with this scope because `pump` takes the same non-recursive mutex.
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
    }
    pump();
  }
}

void FakeHost::pump() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    // Swapping the queue out lets tasks run without the lock, so they may emit or queue more
    // themselves. What they queue waits for the next pump.
    batch.swap(tasks_);
  }
  for (auto& task : batch)
    task();
}

bool FakeHost::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    pump();
    // Tested after a pump and before the deadline, so even a zero timeout runs the queued tasks
    // once and tests once.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Something else than a task (another thread's work) may make `done` true: look again soon.
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(10), [&] { return !tasks_.empty(); });
  }
}

void FakeHost::queue_open_answer(std::vector<std::filesystem::path> files) {
  std::lock_guard lock(dialog_mutex_);
  open_answers_.push_back(std::move(files));
}

void FakeHost::queue_save_answer(std::optional<std::filesystem::path> target) {
  std::lock_guard lock(dialog_mutex_);
  save_answers_.push_back(std::move(target));
}

std::vector<OpenDialogRequest> FakeHost::open_requests() {
  std::lock_guard lock(dialog_mutex_);
  return open_requests_;
}

std::vector<SaveDialogRequest> FakeHost::save_requests() {
  std::lock_guard lock(dialog_mutex_);
  return save_requests_;
}

std::vector<std::filesystem::path> FakeHost::open_file_dialog(const OpenDialogRequest& request) {
  std::lock_guard lock(dialog_mutex_);
  open_requests_.push_back(request);
  if (open_answers_.empty()) return {};
  auto answer = std::move(open_answers_.front());
  open_answers_.pop_front();
  return answer;
}

std::optional<std::filesystem::path> FakeHost::save_file_dialog(const SaveDialogRequest& request) {
  std::lock_guard lock(dialog_mutex_);
  save_requests_.push_back(request);
  if (save_answers_.empty()) return std::nullopt;
  auto answer = std::move(save_answers_.front());
  save_answers_.pop_front();
  return answer;
}

Result<void> FakeHost::site_step(const std::string& name, const std::string& detail) {
  // A step scripted to fail returns before it is recorded, so `site_calls` lists the successful
  // ones.
  if (site_fails == name) return make_error("échec " + name);
  site_calls.push_back(detail.empty() ? name : name + " " + detail);
  return {};
}

namespace {

std::string bounds_text(const SiteBounds& b) {
  nlohmann::json box = {b.x, b.y, b.width, b.height};
  return box.dump();
}

}  // namespace

Result<void> FakeHost::create_site_view(const SiteViewSetup& setup) {
  if (auto made = site_step("create", setup.url + " " + bounds_text(setup.bounds)); !made) return made;
  // Set after the step succeeded: a scripted "create" failure leaves `site_view_exists` as it was.
  site_setup = setup;
  return {};
}

Result<void> FakeHost::set_site_view_bounds(const SiteBounds& bounds) {
  return site_step("bounds", bounds_text(bounds));
}

Result<void> FakeHost::load_site_view(const std::string& url) {
  return site_step("load", url);
}

void FakeHost::cut_site_view_hole(const std::optional<SiteHole>& hole) {
  if (!hole) {
    site_calls.emplace_back("hole none");
    return;
  }
  nlohmann::json box = {hole->left, hole->top, hole->right, hole->bottom, hole->corner};
  site_calls.push_back("hole " + box.dump());
}

std::vector<std::pair<std::string, nlohmann::json>> FakeHost::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::pair<std::string, std::string>> FakeHost::event_texts() {
  std::lock_guard lock(mutex_);
  return event_texts_;
}

}  // namespace trovalex::testing
