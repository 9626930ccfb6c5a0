// What the core needs of the window system. The Linux host implements it on GTK and WebKitGTK; tests use
// a fake. No toolkit header appears here.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace trovalex {

class Host {
 public:
  virtual ~Host() = default;

  // Runs `task` on the main thread: at once when called there, else posted to the main loop.
  virtual void run_on_main(std::function<void()> task) = 0;

  // Sends an event to the page of the main view, from any thread. Events sent before the page has loaded
  // are queued until it has. A null payload sends an event without data.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

  // Lets the page load one more local file, until the process ends.
  virtual void grant_local_file(const std::filesystem::path& path) = 0;

  // Asks the main loop to end and the program to exit with `code`.
  virtual void exit_app(int code) = 0;
};

}  // namespace trovalex
