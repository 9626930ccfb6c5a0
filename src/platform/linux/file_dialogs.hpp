// The system's file dialogs through GtkFileChooserNative: the desktop portal's dialog when there is one,
// GTK's own otherwise.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "host/host.hpp"

namespace trovalex::gtk {

using OpenDialogDone = std::function<void(std::vector<std::filesystem::path>)>;
using SaveDialogDone = std::function<void(std::optional<std::filesystem::path>)>;

// Shows an open dialog, modal over `parent` (may be null), and returns at once. When the dialog closes,
// `done` gets the chosen files that are local paths, in the dialog's order (none when cancelled). Main
// thread.
void show_open_dialog(GtkWindow* parent, const OpenDialogRequest& request, OpenDialogDone done);

// Shows a save dialog that asks before replacing a file, modal over `parent` (may be null), and returns
// at once. When the dialog closes, `done` gets the chosen local path, or none. Main thread.
void show_save_dialog(GtkWindow* parent, const SaveDialogRequest& request, SaveDialogDone done);

// The pattern that matches names ending in "." and `extension` in any letter case ("*.[mM][pP]4").
std::string extension_pattern(const std::string& extension);

// Shows a dialog with `show` on the main thread and waits for the answer it hands to its callback. On the
// main thread a nested main loop runs until then; any other thread hands `show` to `post` and blocks.
template <typename T>
T run_dialog(bool on_main_thread, const std::function<void(std::function<void()>)>& post,
             std::function<void(std::function<void(T)>)> show) {
  if (on_main_thread) {
    std::optional<T> answer;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    show([&answer, loop](T value) {
      answer = std::move(value);
      g_main_loop_quit(loop);
    });
    if (!answer) g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return std::move(*answer);
  }
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  post([promise, show = std::move(show)] {
    show([promise](T value) { promise->set_value(std::move(value)); });
  });
  return answer.get();
}

}  // namespace trovalex::gtk
