/*
 * Builds native GTK open and save dialogs and hands their outcome to a callback. Each show
 * function makes the chooser, ties a heap-allocated callback to its "response" signal and returns
 * while the dialog is still up. The response handler then collects the paths, disposes of the
 * dialog and runs the callback, with an empty result on cancel, so that a caller waiting as
 * run_dialog does is released either way.
 */
#include "platform/linux/file_dialogs.hpp"

#include <cctype>
#include <memory>
#include <string>

#include "platform/linux/glib_ptr.hpp"

namespace trovalex::gtk {

namespace {

namespace fs = std::filesystem;

// What a dialog's response hands on; freed when the response has been handled.
template <typename Done>
struct Pending {
  Done done;
};

// Sets up what both dialogs share. The caller owns the returned reference; the response handlers
// drop it.
GtkFileChooserNative* new_chooser(GtkWindow* parent, GtkFileChooserAction action,
                                  const std::optional<std::string>& title,
                                  const std::vector<FileFilter>& filters) {
  // The two last nulls leave the wording of the accept and cancel buttons to GTK.
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title ? title->c_str() : nullptr, parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  for (const FileFilter& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.label.c_str());
    for (const std::string& extension : filter.extensions)
      gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
    // The chooser takes over the new filter's floating reference, so there is nothing to release
    // here.
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
  return native;
}

// The chosen files that are local paths, in the dialog's order.
std::vector<fs::path> chosen_paths(GtkFileChooser* chooser) {
  std::vector<fs::path> paths;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* item = files; item != nullptr; item = item->next) {
    std::unique_ptr<char, GFreeDeleter> path(g_file_get_path(G_FILE(item->data)));
    // g_file_get_path gives null for a file without a local path; such a file is left out, so the
    // result can be empty even after an accept.
    if (path) paths.emplace_back(path.get());
  }
  // The list and the reference held on each file are both the caller's to free.
  g_slist_free_full(files, g_object_unref);
  return paths;
}

void on_open_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the callback allocated by show_open_dialog, so it is freed on every way out.
  std::unique_ptr<Pending<OpenDialogDone>> pending(static_cast<Pending<OpenDialogDone>*>(data));
  std::vector<fs::path> paths;
  if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
  // Paths are read before this point, while the chooser still exists. Destroying a native dialog
  // does not release the reference from its creation, hence the unref after it.
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
  pending->done(std::move(paths));
}

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending<SaveDialogDone>> pending(static_cast<Pending<SaveDialogDone>*>(data));
  std::optional<fs::path> target;
  if (response == GTK_RESPONSE_ACCEPT) {
    auto paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
    // An accepted choice with no local path leaves the target empty, just like a cancel.
    if (!paths.empty()) target = std::move(paths.front());
  }
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
  pending->done(std::move(target));
}

}  // namespace

// Turns each letter into a two-character set and keeps the rest: "tar.gz" gives
// "*.[tT][aA][rR].[gG][zZ]".
std::string extension_pattern(const std::string& extension) {
  std::string pattern = "*.";
  // Read as unsigned because tolower and toupper are undefined for negative values, which a plain
  // char can hold.
  for (unsigned char c : extension) {
    const auto lower = static_cast<char>(std::tolower(c));
    const auto upper = static_cast<char>(std::toupper(c));
    // Only characters without case can be special to a pattern, so the escape is needed in this
    // branch alone.
    if (lower == upper) {
      // Characters that a pattern reads specially are matched as they are.
      if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern.push_back('\\');
      pattern.push_back(static_cast<char>(c));
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

void show_open_dialog(GtkWindow* parent, const OpenDialogRequest& request, OpenDialogDone done) {
  GtkFileChooserNative* native =
      new_chooser(parent, GTK_FILE_CHOOSER_ACTION_OPEN, request.title, request.filters);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), request.multiple);
  // The handler owns this allocation from here on and frees it when the response comes.
  g_signal_connect(native, "response", G_CALLBACK(on_open_response),
                   new Pending<OpenDialogDone>{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void show_save_dialog(GtkWindow* parent, const SaveDialogRequest& request, SaveDialogDone done) {
  GtkFileChooserNative* native =
      new_chooser(parent, GTK_FILE_CHOOSER_ACTION_SAVE, request.title, request.filters);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // GTK itself asks before an existing file is replaced, so the callback gets a target the user
  // has already confirmed.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (request.folder) gtk_file_chooser_set_current_folder(chooser, request.folder->c_str());
  gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
  g_signal_connect(native, "response", G_CALLBACK(on_save_response),
                   new Pending<SaveDialogDone>{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace trovalex::gtk
