// A host without a window: main-thread tasks queue until the test runs them; events are recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/host.hpp"

namespace trovalex::testing {

class FakeHost : public Host {
 public:
  FakeHost() : main_thread_(std::this_thread::get_id()) {}

  void run_on_main(std::function<void()> task) override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  // Kept as text (see event_texts) and, parsed, among the events.
  void emit_json_text(std::string_view event, std::string payload_json) override;
  // The page runs the events on a later turn of the main loop: `done` waits for a pump, from any thread.
  void after_page_events(std::function<void()> done) override;
  void exit_app(int code) override { exit_codes.push_back(code); }
  void grant_local_file(const std::filesystem::path& path) override { granted.push_back(path); }

  std::vector<std::filesystem::path> granted;

  void show_main_window() override {
    ++shows;
    visible = true;
  }
  void hide_main_window() override { visible = false; }
  std::optional<bool> main_window_visible() override {
    if (!has_window) return std::nullopt;
    return visible;
  }
  bool reload_main_view() override {
    ++main_reloads;
    return has_window;
  }
  void reload_site_view() override { ++site_reloads; }

  // The site view, as a record of what was asked of it (main thread). `site_fails` names one operation
  // ("create", "bounds", "load", "show", "hide", "focus") that fails with "échec <name>".
  bool site_view_exists() override { return site_setup.has_value(); }
  Result<void> create_site_view(const SiteViewSetup& setup) override;
  Result<void> set_site_view_bounds(const SiteBounds& bounds) override;
  Result<void> load_site_view(const std::string& url) override;
  Result<void> show_site_view() override { return site_step("show"); }
  Result<void> hide_site_view() override { return site_step("hide"); }
  Result<void> focus_site_view() override { return site_step("focus"); }
  void stack_site_view() override { site_calls.emplace_back("stack"); }
  std::optional<double> site_view_scale() override { return site_scale; }
  void cut_site_view_hole(const std::optional<SiteHole>& hole) override;

  std::optional<SiteViewSetup> site_setup;
  std::vector<std::string> site_calls;
  std::string site_fails;
  std::optional<double> site_scale = 1.0;
  void set_tray_labels(const std::optional<std::string>& open,
                       const std::optional<std::string>& quit) override {
    if (open) tray_open = *open;
    if (quit) tray_quit = *quit;
  }

  Result<void> open_uri(const std::string& uri) override {
    std::lock_guard lock(mutex_);
    opened.push_back(uri);
    wake_.notify_all();
    if (open_fails) return make_error("no handler for " + uri);
    return {};
  }

  // Scripted file dialogs: each call records its request and takes the next answer queued for its kind;
  // with none queued the user cancels. Any thread.
  void queue_open_answer(std::vector<std::filesystem::path> files);
  void queue_save_answer(std::optional<std::filesystem::path> target);
  std::vector<OpenDialogRequest> open_requests();
  std::vector<SaveDialogRequest> save_requests();
  std::vector<std::filesystem::path> open_file_dialog(const OpenDialogRequest& request) override;
  std::optional<std::filesystem::path> save_file_dialog(const SaveDialogRequest& request) override;

  std::vector<std::string> opened_uris() {
    std::lock_guard lock(mutex_);
    return opened;
  }

  std::atomic<bool> open_fails{false};
  std::vector<std::string> opened;
  bool has_window = true;
  bool visible = true;
  int shows = 0;
  int main_reloads = 0;
  int site_reloads = 0;
  std::string tray_open = "Ouvrir Trovalex";
  std::string tray_quit = "Quitter Trovalex";
  std::vector<int> exit_codes;

  // Runs queued main-thread tasks until `done` holds or the time runs out; returns `done()`.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Runs the tasks queued so far.
  void pump();
  // Runs tasks until none is left, those that the tasks queue included.
  void pump_all();

  std::vector<std::pair<std::string, nlohmann::json>> events();
  // The events sent as JSON text, with their texts as sent.
  std::vector<std::pair<std::string, std::string>> event_texts();

 private:
  Result<void> site_step(const std::string& name, const std::string& detail = {});

  std::thread::id main_thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::pair<std::string, std::string>> event_texts_;
  std::mutex dialog_mutex_;
  std::deque<std::vector<std::filesystem::path>> open_answers_;
  std::deque<std::optional<std::filesystem::path>> save_answers_;
  std::vector<OpenDialogRequest> open_requests_;
  std::vector<SaveDialogRequest> save_requests_;
};

}  // namespace trovalex::testing
