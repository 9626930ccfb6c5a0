#include "platform/linux/linux_host.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "app/assets.hpp"
#include "app/local_files.hpp"
#include "app/media_server.hpp"
#include "app/process_start.hpp"
#include "app/waiting_answers.hpp"
#include "app/watchdog.hpp"
#include "app_config.hpp"
#include "core/clock.hpp"
#include "core/regular_file.hpp"
#include "core/reply.hpp"
#include "core/save_folder.hpp"
#include "platform/linux/file_dialogs.hpp"
#include "platform/linux/file_drops.hpp"
#include "platform/linux/glib_ptr.hpp"
#include "platform/linux/host_script.hpp"
#include "platform/linux/media_registry.hpp"
#include "platform/linux/page_channel.hpp"
#include "platform/linux/site_view.hpp"
#include "platform/linux/tray.hpp"
#include "platform/linux/web_languages.hpp"
#include "platform/linux/window_place.hpp"

namespace trovalex::gtk {

using nlohmann::json;

namespace {

constexpr const char* kHandlerName = "trovalex";
// An answer whose text is larger than this waits in the host until the page fetches it from the application
// scheme. The script engine makes a reply into its own text on the main thread in one go, which for 30 MiB
// held the window for half a second on a loaded machine and took 200 MB more; a fetched body reaches the page
// in small reads between the main loop's other work.
constexpr std::size_t kFetchedAnswerBytes = std::size_t{1} << 20;
// Where the page fetches a waiting answer: this, then the answer's name.
constexpr std::string_view kAnswerPath = "/.answer/";

std::string app_page_prefix() {
  return std::string(config::kAppOrigin) + "/";
}

// Local files are addressed as trovalex-file://local/<absolute path, percent-encoded>.
std::string file_base() {
  return std::string(config::kFileScheme) + "://local";
}

bool is_app_uri(const char* uri) {
  return uri != nullptr && std::string_view(uri).rfind(app_page_prefix(), 0) == 0;
}

// Event names are a lower-case area and kind joined by a colon.
bool valid_event_name(std::string_view name) {
  static const std::regex pattern("^[a-z][a-z0-9-]*:[a-z][a-z0-9-]*$");
  return std::regex_match(name.begin(), name.end(), pattern);
}

// Runs a task on the main thread: at once when called there, else from the main loop.
void post_to_main(std::function<void()> task) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, invoke_once,
                             new std::function<void()>(std::move(task)), delete_task);
}

// The page's reply handle and the script context it answers into; released on the main thread.
struct ReplyHandle {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ReplyHandle(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  ~ReplyHandle() {
    auto* r = reply;
    auto* c = context;
    post_to_main([r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
  // Hands the page the finished text of its answer (page_reply_text, made where the answer was made). The
  // script engine reads the text where it lies: it is released once the engine has its own copy.
  void send(std::string text) const {
    auto* held = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(
        held->data(), held->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, held);
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

GdkPixbuf* load_icon() {
  const auto icons = embedded_icons();
  const EmbeddedAsset* asset = find_asset(icons, "/128x128.png");
  if (asset == nullptr) return nullptr;
  auto bytes = decompress_asset(*asset);
  if (!bytes) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

void finish_with_status(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status,
                        const std::string& content_type,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header list is what scripts see (fetch, workers): it carries the type too.
  soup_message_headers_set_content_type(soup_headers, content_type.c_str(), nullptr);
  for (const auto& [name, value] : headers)
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Answers with bytes held in memory.
void finish_with_bytes(WebKitURISchemeRequest* request, std::string body, int status,
                       const std::string& content_type,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  auto* kept = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      kept->data(), kept->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, kept);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish_with_status(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), status, content_type,
                     headers);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

struct LinuxHost::Impl {
  HostOptions options;
  WindowHandlers handlers;
  std::unique_ptr<Tray> tray;
  // -1: no window; 0: hidden; 1: shown. Written on the main thread, read from any.
  std::atomic<int> window_shown{-1};
  std::shared_ptr<LocalFileScope> scope;
  std::unique_ptr<MediaServer> media;
  std::function<void(PageCall)> call_handler;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  WebKitWebView* view = nullptr;
  // The site view, once a site page was shown; it lives as long as the window.
  std::unique_ptr<SiteView> site;
  SaveFolders save_folders;
  ObjectPtr<WebKitWebContext> context;
  ObjectPtr<WebKitUserContentManager> content;
  // Given to the top frame's host script only; a call without it comes from another frame.
  std::string call_key;
  PageChannel page;
  std::unique_ptr<WindowPlace> place;

  int exit_code = 0;
  bool loop_running = false;
  // A reload was asked for (the page fell silent) and the page has not started loading since. Main thread.
  bool reload_unstarted = false;
  // When the page's process that does not answer may be ended. Main thread.
  PageProcessEnds process_ends;
  // The thread that built the host: the one that runs the main loop and shows the dialogs.
  std::thread::id main_thread = std::this_thread::get_id();

  GtkWindow* dialog_parent() const { return window != nullptr ? GTK_WINDOW(window) : nullptr; }

  // Answers too large for a call's reply, until the page that made the call fetches them.
  WaitingAnswers waiting_answers;

  // Hands the page that made the call (in its load `load`) the finished text of its answer: in the reply
  // itself, or, when large, the name under which it waits. A large answer for a page that has loaded again
  // since is dropped: no one is left to fetch it.
  void hand_over(ReplyHandle& handle, std::string page_text, std::uint64_t load) {
    if (page_text.size() <= kFetchedAnswerBytes) {
      handle.send(std::move(page_text));
      return;
    }
    if (auto name = waiting_answers.keep(load, std::move(page_text)))
      handle.send(R"({"fetch":")" + *name + R"("})");
  }

  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_uri(uri)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const std::string_view path = webkit_uri_scheme_request_get_path(request);
    // A waiting answer is given once, to the main view; any other name there (fetched already, from an
    // earlier load of the page, never given) is not found.
    if (path.starts_with(kAnswerPath)) {
      std::optional<std::string> text;
      if (webkit_uri_scheme_request_get_web_view(request) == self->view)
        text = self->waiting_answers.take(path.substr(kAnswerPath.size()));
      if (!text) {
        finish_with_bytes(request, {}, 404, "text/plain", {{"Cache-Control", "no-store"}});
        return;
      }
      finish_with_bytes(request, std::move(*text), 200, "application/json; charset=utf-8",
                        {{"Cache-Control", "no-store"}});
      return;
    }
    AssetReply reply = serve_asset(embedded_assets(), webkit_uri_scheme_request_get_path(request));
    finish_with_bytes(request, std::move(reply.body), reply.status, reply.content_type, reply.headers);
  }

  // The local-file scheme: the projects folder and granted files, with byte ranges.
  static void on_file_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::vector<std::pair<std::string, std::string>> cors = {
        {"Access-Control-Allow-Origin", std::string(config::kAppOrigin)}};
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri == nullptr || std::string_view(uri).rfind(file_base() + "/", 0) != 0) {
      finish_with_bytes(request, {}, 404, "text/plain", cors);
      return;
    }
    const auto decoded = percent_decode_path(webkit_uri_scheme_request_get_path(request));
    if (!decoded || !self->scope->allows(*decoded)) {
      finish_with_bytes(request, {}, decoded ? 403 : 404, "text/plain", cors);
      return;
    }
    const std::filesystem::path path(*decoded);
    // The scheme answers on the main thread: a named pipe put where a checked file was would hold it until
    // someone wrote to the pipe. The one descriptor opened here is the one read.
    auto opened = open_regular_file(path);
    if (!opened) {
      finish_with_bytes(request, {}, 404, "text/plain", cors);
      return;
    }
    const auto size = static_cast<std::uint64_t>(opened->info.st_size);
    std::optional<std::string> range;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      if (const char* value = soup_message_headers_get_one(headers, "Range")) range = value;
    }
    const RangePlan plan = plan_range(range, size);
    const std::string type = local_content_type(path);
    auto headers = cors;
    headers.emplace_back("Accept-Ranges", "bytes");
    if (plan.status == 416) {
      headers.emplace_back("Content-Range", plan.content_range);
      finish_with_bytes(request, {}, 416, type, headers);
      return;
    }
    if (plan.status == 200) {
      GInputStream* stream = g_unix_input_stream_new(opened->fd.release(), TRUE);
      finish_with_status(request, stream, static_cast<gint64>(size), 200, type, headers);
      g_object_unref(stream);
      return;
    }
    // Ranges are at most kMaxRangeBytes in all: read them here.
    const std::string boundary = plan.multipart ? random_hex(12) : std::string();
    std::string body;
    bool ok = true;
    for (const auto& part : plan.parts) {
      if (plan.multipart) body += multipart_part_head(boundary, type, part, size);
      std::string chunk(part.length(), '\0');
      std::size_t read = 0;
      while (ok && read < chunk.size()) {
        const ssize_t n = ::pread(opened->fd.get(), chunk.data() + read, chunk.size() - read,
                                  static_cast<off_t>(part.first + read));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) read += static_cast<std::size_t>(n);
      }
      body += chunk;
    }
    if (!ok) {
      finish_with_bytes(request, {}, 404, "text/plain", cors);
      return;
    }
    if (plan.multipart) {
      body += multipart_tail(boundary);
      finish_with_bytes(request, std::move(body), 206, "multipart/byteranges; boundary=" + boundary, headers);
      return;
    }
    headers.emplace_back("Content-Range", plan.content_range);
    finish_with_bytes(request, std::move(body), 206, type, headers);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Only the page served by the application scheme in the main view may call commands.
    if (self->view == nullptr || !is_app_uri(webkit_web_view_get_uri(self->view))) {
      webkit_script_message_reply_return_error_message(reply, "accès refusé");
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "appel invalide");
      return TRUE;
    }
    std::unique_ptr<char, GFreeDeleter> raw(jsc_value_to_string(value));
    // The call is read where it lies: its arguments (a file's bytes, for some) are copied once, into the
    // call.
    const std::string_view text(raw.get());
    // Only the top frame's host script knows the key; any other frame of the view is refused.
    const auto key_end = text.find('\n');
    if (key_end == std::string_view::npos || key_end != self->call_key.size() ||
        sodium_memcmp(text.data(), self->call_key.data(), key_end) != 0) {
      webkit_script_message_reply_return_error_message(reply, "accès refusé");
      return TRUE;
    }
    self->process_ends.page_called(unix_now_secs());
    const std::string_view rest = text.substr(key_end + 1);
    const auto newline = rest.find('\n');
    PageCall call;
    call.command = std::string(rest.substr(0, newline));
    if (newline != std::string_view::npos) call.args_json = std::string(rest.substr(newline + 1));
    raw.reset();
    auto handle = std::make_shared<ReplyHandle>(reply, jsc_value_get_context(value));
    call.replier = std::make_shared<Replier>(
        [](bool ok, std::string body, const std::string& code) {
          return page_reply_text(ok, std::move(body), code);
        },
        [self, handle, load = self->waiting_answers.load()](bool, std::string page_text, std::string) {
          self->hand_over(*handle, std::move(page_text), load);
        });
    if (self->call_handler) {
      self->call_handler(std::move(call));
    } else {
      call.replier->reject(command_not_found_text(call.command));
    }
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!is_app_uri(uri) && g_strcmp0(uri, "about:blank") != 0) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      self->reload_unstarted = false;
      self->process_ends.load_began(unix_now_secs());
      self->page.page_loaded(false);
      self->waiting_answers.page_loaded();
    }
    if (event == WEBKIT_LOAD_FINISHED) self->page.page_loaded(true);
  }

  // The page's process ended under it: said on the log, then handed to the core's rules (which reload the
  // page after a crash) from the main loop, once the engine has finished telling of the end.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    PageProcessEnd why = PageProcessEnd::Requested;
    if (reason == WEBKIT_WEB_PROCESS_CRASHED) why = PageProcessEnd::Crashed;
    if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) why = PageProcessEnd::OutOfMemory;
    const char* text = why == PageProcessEnd::Crashed       ? "plantage"
                       : why == PageProcessEnd::OutOfMemory ? "mémoire dépassée"
                                                            : "arrêt demandé";
    std::fprintf(stderr, "[app] processus web de la vue arrêté : %s\n", text);
    if (!self->handlers.page_process_ended) return;
    g_idle_add_full(G_PRIORITY_DEFAULT, invoke_once,
                    new std::function<void()>([self, why] { self->handlers.page_process_ended(why); }),
                    delete_task);
  }

  // Reloads the silent page. A page process that hangs takes no reload (the request waits in its queue for
  // good): when the engine finds it unresponsive, or when an earlier reload never started, the process is
  // ended and the reload starts the page in a new one, as far as the rule of process ends allows; else the
  // page is only reloaded, which a process that is slow (a busy machine, a page that is starting) takes in
  // its turn.
  void revive_page() {
    if (view == nullptr) return;
    if (reload_unstarted || !webkit_web_view_get_is_web_process_responsive(view)) end_hung_process();
    reload_unstarted = true;
    webkit_web_view_reload(view);
  }

  // Ends the page's process when the rule allows it now; true when it was ended.
  bool end_hung_process() {
    const std::uint64_t now = unix_now_secs();
    if (!process_ends.may_end(now)) return false;
    process_ends.ended(now);
    std::fprintf(stderr, "[app] processus web de la vue sans réponse : remplacé\n");
    webkit_web_view_terminate_web_process(view);
    return true;
  }

  // The engine found the page's process unresponsive while a reload waits for it: it is ended and the page
  // loads in a new one, when the rule allows it.
  static void on_responsive_changed(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->view == nullptr || !self->reload_unstarted) return;
    if (webkit_web_view_get_is_web_process_responsive(self->view)) return;
    if (self->end_hung_process()) webkit_web_view_reload(self->view);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const bool may_close = !self->handlers.close_requested || self->handlers.close_requested();
    // The window going away ends the program, unless the exit rule holds it.
    if (may_close && (!self->handlers.exit_requested || self->handlers.exit_requested())) {
      self->place->save(self->window);
      self->exit_code = 0;
      gtk_main_quit();
    }
    return TRUE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->handlers.focus_gained) self->handlers.focus_gained();
    return FALSE;
  }

  static void on_visibility(GtkWidget* widget, gpointer data) {
    static_cast<Impl*>(data)->window_shown = gtk_widget_get_visible(widget) ? 1 : 0;
  }

  // A new size or scale factor: the page lays the site view out again.
  void check_relayout() {
    if (place->relayout_needed(window) && handlers.resized) handlers.resized();
  }

  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->place->capture(self->window);
    self->check_relayout();
    return FALSE;
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(config::kProductName).c_str());
    webkit_application_info_set_version(info, 0, 5, 168);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
  }
};

LinuxHost::LinuxHost(HostOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->place = std::make_unique<WindowPlace>(impl_->options.data_dir / kWindowStateFile);
}

LinuxHost::~LinuxHost() {
  impl_->site.reset();
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
}

void LinuxHost::set_call_handler(std::function<void(PageCall)> handler) {
  impl_->call_handler = std::move(handler);
}

Result<void> LinuxHost::build_main_window() {
  Impl& d = *impl_;
  // Ready before the page plays its first video (see media_registry.cpp).
  prepare_media_registry();
  const std::string data = (d.options.data_dir / "webview").string();
  const std::string cache = (d.options.cache_dir / "webview").string();
  auto* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                  cache.c_str(), nullptr);
  d.context = ObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager));
  g_object_unref(manager);
  if (!d.context) return make_error("contexte web indisponible");

  const std::string scheme(config::kAppScheme);
  const std::string file_scheme(config::kFileScheme);
  webkit_web_context_register_uri_scheme(d.context.get(), scheme.c_str(), Impl::on_app_scheme, &d, nullptr);
  webkit_web_context_register_uri_scheme(d.context.get(), file_scheme.c_str(), Impl::on_file_scheme, &d,
                                         nullptr);
  // The page picks its language from the user's.
  apply_user_languages(d.context.get());
  // Our web-process extension gives back the memory a closed view's players left behind; it lies beside the
  // executable. Set before the view starts its web process.
  if (auto folder = executable_folder()) {
    webkit_web_context_set_web_extensions_directory(d.context.get(), (*folder / "web-extensions").c_str());
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(d.context.get());
  for (const auto& name : {scheme, file_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }

  d.scope = std::make_shared<LocalFileScope>(d.options.data_dir / "projects");
  d.media = std::make_unique<MediaServer>(d.scope);
  std::string media_base;
  if (auto started = d.media->start(); started) {
    media_base = d.media->base_url();
  } else {
    std::fprintf(stderr, "[app] %s\n", started.message().c_str());
  }
  d.call_key = random_hex(16);
  const std::string script_text = host_script(media_base, file_base(), media_extensions(), d.call_key);
  if (d.options.automation) {
    webkit_web_context_set_automation_allowed(d.context.get(), TRUE);
    g_signal_connect(d.context.get(), "automation-started", G_CALLBACK(Impl::on_automation_started), &d);
  }

  d.content = ObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserScript* script =
      webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(d.content.get(), script);
  webkit_user_script_unref(script);
  g_signal_connect(d.content.get(),
                   (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(Impl::on_script_message), &d);
  webkit_user_content_manager_register_script_message_handler_with_reply(d.content.get(), kHandlerName,
                                                                         nullptr);

  // The page is the program's own interface, and its players start only when the user asks, at times
  // after the press itself: the editor starts playing once the clip's preview is made. The engine's default
  // lets a page play with sound only within the press, and would refuse that start: our page may play.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  d.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", d.context.get(),
                                        "user-content-manager", d.content.get(), "website-policies", policies,
                                        "is-controlled-by-automation", d.options.automation ? TRUE : FALSE,
                                        nullptr));
  g_object_unref(policies);
  if (d.view == nullptr) return make_error("vue web indisponible");
  d.page.set_view(d.view);
  WebKitSettings* settings = webkit_web_view_get_settings(d.view);
#ifdef TROVALEX_TEST_HOOKS
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  GdkRGBA background;
  gdk_rgba_parse(&background, std::string(config::kWindowBackground).c_str());
  webkit_web_view_set_background_color(d.view, &background);
  g_signal_connect(d.view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), &d);
  g_signal_connect(d.view, "create", G_CALLBACK(Impl::on_create), &d);
  g_signal_connect(d.view, "load-changed", G_CALLBACK(Impl::on_load_changed), &d);
  g_signal_connect(d.view, "web-process-terminated", G_CALLBACK(Impl::on_web_process_terminated), &d);
  g_signal_connect(d.view, "notify::is-web-process-responsive", G_CALLBACK(Impl::on_responsive_changed), &d);
  attach_file_drops(
      GTK_WIDGET(d.view), [this](DropPhase phase, const std::vector<std::string>& paths, int x, int y) {
        emit(drop_event_name(phase), json{{"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
      });

  d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(d.window);
  gtk_window_set_title(window, std::string(config::kWindowTitle).c_str());
  gtk_widget_set_name(d.window, std::string(config::kWindowLabel).c_str());
  GdkGeometry hints{};
  hints.min_width = config::kWindowMinWidth;
  hints.min_height = config::kWindowMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(window, config::kWindowWidth, config::kWindowHeight);
  if (GdkPixbuf* icon = load_icon()) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + std::string(config::kWindowBackground) + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(d.window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  d.overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(d.overlay), GTK_WIDGET(d.view));
  gtk_container_add(GTK_CONTAINER(d.window), d.overlay);
  g_signal_connect(d.window, "delete-event", G_CALLBACK(Impl::on_delete), &d);
  g_signal_connect(d.window, "configure-event", G_CALLBACK(Impl::on_configure), &d);
  g_signal_connect(d.window, "window-state-event", G_CALLBACK(Impl::on_configure), &d);
  g_signal_connect(d.window, "focus-in-event", G_CALLBACK(Impl::on_focus_in), &d);
  g_signal_connect(d.window, "show", G_CALLBACK(Impl::on_visibility), &d);
  g_signal_connect(d.window, "hide", G_CALLBACK(Impl::on_visibility), &d);
  g_signal_connect_swapped(d.window, "notify::scale-factor",
                           G_CALLBACK(+[](gpointer impl) { static_cast<Impl*>(impl)->check_relayout(); }),
                           &d);

  d.place->restore(window);

  webkit_web_view_load_uri(d.view, (app_page_prefix() + std::string(config::kWindowPage)).c_str());
  gtk_widget_show_all(d.window);
  gtk_window_present(window);
  return {};
}

int LinuxHost::run() {
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  return impl_->exit_code;
}

void LinuxHost::run_on_main(std::function<void()> task) {
  post_to_main([this, task = std::move(task)] {
    impl_->page.flush_events();
    task();
  });
}

void LinuxHost::emit(std::string_view event, const nlohmann::json& payload) {
  if (!valid_event_name(event)) {
    std::fprintf(stderr, "[app] événement refusé : %.*s\n", static_cast<int>(event.size()), event.data());
    return;
  }
  impl_->page.queue_event("ipc.dispatch(" + json(std::string(event)).dump() + "," +
                          payload.dump(-1, ' ', false, json::error_handler_t::replace) + ");");
}

void LinuxHost::emit_json_text(std::string_view event, std::string payload_json) {
  if (!valid_event_name(event)) {
    std::fprintf(stderr, "[app] événement refusé : %.*s\n", static_cast<int>(event.size()), event.data());
    return;
  }
  impl_->page.queue_event("ipc.dispatch(" + json(std::string(event)).dump() + "," + payload_json + ");");
}

void LinuxHost::after_page_events(std::function<void()> done) {
  run_on_main([this, done = std::move(done)]() mutable { impl_->page.after_scripts(std::move(done)); });
}

void LinuxHost::set_window_handlers(WindowHandlers handlers) {
  impl_->handlers = std::move(handlers);
}

Result<void> LinuxHost::build_tray(std::function<void()> open, std::function<void()> quit) {
  auto tray = Tray::build(impl_->options.data_dir / "icons", TrayHandlers{std::move(open), std::move(quit)});
  if (!tray) return tray.error();
  impl_->tray = std::move(tray).value();
  return {};
}

void LinuxHost::show_main_window() {
  run_on_main([this] {
    if (impl_->window == nullptr) return;
    GtkWindow* window = GTK_WINDOW(impl_->window);
    gtk_window_deiconify(window);
    gtk_widget_show(impl_->window);
    gtk_window_present(window);
  });
}

void LinuxHost::hide_main_window() {
  run_on_main([this] {
    if (impl_->window == nullptr) return;
    impl_->place->save(impl_->window);
    gtk_widget_hide(impl_->window);
  });
}

std::optional<bool> LinuxHost::main_window_visible() {
  const int shown = impl_->window_shown.load();
  if (shown < 0) return std::nullopt;
  return shown == 1;
}

bool LinuxHost::reload_main_view() {
  if (impl_->window_shown.load() < 0) return false;
  run_on_main([this] { impl_->revive_page(); });
  return true;
}

void LinuxHost::reload_site_view() {
  run_on_main([this] {
    if (impl_->site) impl_->site->reload();
  });
}

namespace {

Result<void> no_site_view() {
  return make_error("vue du site absente");
}

}  // namespace

bool LinuxHost::site_view_exists() {
  return impl_->site != nullptr;
}

Result<void> LinuxHost::create_site_view(const SiteViewSetup& setup) {
  if (impl_->site) return make_error("vue du site déjà créée");
  auto made = SiteView::create(GTK_OVERLAY(impl_->overlay),
                               SiteViewFolders{impl_->options.data_dir, impl_->options.cache_dir}, setup);
  if (!made) return made.error();
  impl_->site = std::move(made).value();
  return {};
}

Result<void> LinuxHost::set_site_view_bounds(const SiteBounds& bounds) {
  return impl_->site ? impl_->site->set_bounds(bounds) : no_site_view();
}

Result<void> LinuxHost::load_site_view(const std::string& url) {
  return impl_->site ? impl_->site->load(url) : no_site_view();
}

Result<void> LinuxHost::show_site_view() {
  return impl_->site ? impl_->site->show() : no_site_view();
}

Result<void> LinuxHost::hide_site_view() {
  return impl_->site ? impl_->site->hide() : no_site_view();
}

Result<void> LinuxHost::focus_site_view() {
  return impl_->site ? impl_->site->focus() : no_site_view();
}

void LinuxHost::stack_site_view() {
  if (impl_->site) impl_->site->stack();
}

std::optional<double> LinuxHost::site_view_scale() {
  // GDK measures a window's region in logical pixels and applies the screen's scale by itself.
  if (!impl_->site) return std::nullopt;
  return 1.0;
}

void LinuxHost::cut_site_view_hole(const std::optional<SiteHole>& hole) {
  if (impl_->site) impl_->site->cut_hole(hole);
}

void LinuxHost::set_tray_labels(const std::optional<std::string>& open,
                                const std::optional<std::string>& quit) {
  if (impl_->tray) impl_->tray->set_labels(open, quit);
}

Result<void> LinuxHost::open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string why = error != nullptr ? error->message : "aucune application";
  g_clear_error(&error);
  return make_error(why);
}

std::vector<std::filesystem::path> LinuxHost::open_file_dialog(const OpenDialogRequest& request) {
  return run_dialog<std::vector<std::filesystem::path>>(
      std::this_thread::get_id() == impl_->main_thread, post_to_main, [this, request](OpenDialogDone done) {
        show_open_dialog(impl_->dialog_parent(), request, std::move(done));
      });
}

std::optional<std::filesystem::path> LinuxHost::save_file_dialog(const SaveDialogRequest& request) {
  const auto glib_folder = [](const char* text) -> std::optional<std::filesystem::path> {
    if (text == nullptr || *text == '\0') return std::nullopt;
    return std::filesystem::path(text);
  };
  SaveDialogRequest placed = request;
  if (!placed.folder) {
    placed.folder = impl_->save_folders.start_folder(
        glib_folder(g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS)), glib_folder(g_get_home_dir()));
  }
  auto chosen = run_dialog<std::optional<std::filesystem::path>>(
      std::this_thread::get_id() == impl_->main_thread, post_to_main, [this, placed](SaveDialogDone done) {
        show_save_dialog(impl_->dialog_parent(), placed, std::move(done));
      });
  if (chosen && !chosen->empty()) impl_->save_folders.saved(*chosen);
  return chosen;
}

void LinuxHost::grant_local_file(const std::filesystem::path& path) {
  if (impl_->scope) impl_->scope->grant_file(path);
}

void LinuxHost::exit_app(int code) {
  run_on_main([this, code] {
    impl_->place->save(impl_->window);
    impl_->exit_code = code;
    if (impl_->loop_running) {
      gtk_main_quit();
    } else {
      std::exit(code);
    }
  });
}

}  // namespace trovalex::gtk
