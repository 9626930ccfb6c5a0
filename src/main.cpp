// Trovalex Desktop: builds the host, the command dispatcher and the application state, then runs the
// main loop.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include "app/dispatcher.hpp"
#include "app/process_start.hpp"
#include "app/quit_rules.hpp"
#include "app/signal_quit.hpp"
#include "app/start_refusal.hpp"
#include "app/watchdog.hpp"
#include "app/window_rules.hpp"
#include "app_config.hpp"
#include "clips/downloader_refresh.hpp"
#include "core/blocking_pool.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/service_config.hpp"
#include "core/worker.hpp"
#include "platform/linux/linux_host.hpp"
#include "platform/linux/single_instance.hpp"
#include "platform/linux/start_failure_dialog.hpp"
#include "platform/linux/web_languages.hpp"
#include "platform/linux/web_painting.hpp"
#include "program/area_links.hpp"
#include "program/command_table.hpp"
#include "program/startup.hpp"
#include "report/report_sender.hpp"
#include "session/session_store.hpp"
#include "update/package_install.hpp"
#include "update/pending.hpp"
#include "update/restart.hpp"
#include "update/update_commands.hpp"

namespace {

// The arguments the program was started with, for a restart.
char** g_argv = nullptr;

// Says in a window, as on the error output, why the program cannot start, in the user's language.
void tell_start_refused(const trovalex::StartRefusal& refusal) {
  const std::string_view language = trovalex::user_interface_language();
  const trovalex::StartRefusalText text = trovalex::start_refusal_text(refusal, language);
  std::fprintf(stderr, "[app] %s\n%s\n", text.heading.c_str(), text.body.c_str());
  std::fflush(stderr);
  trovalex::gtk::show_start_failure(text, language);
}

[[noreturn]] void fail_start(const std::string& why) {
  std::fprintf(stderr, "Trovalex Desktop n'a pas pu démarrer : %s\n", why.c_str());
  trovalex::StartRefusal refusal;
  refusal.detail = why;
  tell_start_refused(refusal);
  std::exit(1);
}

int run() {
  using namespace trovalex;
  // The install tree's executable, named before an update swaps the tree: a restart runs what is there then.
  std::error_code exe_error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", exe_error);
  if (auto config = run_on_big_stack(8 * 1024 * 1024, build_configuration); !config) {
    if (config.message() == "unable to create thread with 8MiB stack") fail_start(config.message());
    std::fprintf(stderr, "[app] generated configuration failed during its creation: %s\n",
                 config.message().c_str());
    std::exit(101);
  }
  set_service_config(service_config_from_build());
  link_areas();
  if (auto folder = session_folder()) {
    set_session_store(SessionStore(*folder));
  } else {
    std::fprintf(stderr, "[app] session : %s\n", folder.message().c_str());
  }

  auto data_dir = resolve_app_data_dir();
  if (!data_dir) fail_start(data_dir.message());
  auto cache_base = user_base_dir("XDG_CACHE_HOME", ".cache");
  if (!cache_base) fail_start(cache_base.message());

  gtk::HostOptions options;
  options.data_dir = *data_dir;
  options.cache_dir = *cache_base / "com.trovalex.desktop";
#ifdef TROVALEX_TEST_HOOKS
  if (auto automation = system_env("TROVALEX_TEST_AUTOMATION")) options.automation = *automation == "1";
#endif
  gtk::LinuxHost host(options);
  RendererWatchdog watchdog(host, unix_now_secs);

  // One instance: a second start brings this one's window forward and ends. Once this one quits (its window
  // hidden, its children stopping), it says so, and the second start waits for it to end and opens its own
  // window. Decided on the main thread, where quitting starts.
  gtk::SingleInstance::Role role = gtk::SingleInstance::Role::Primary;
  auto on_second_start = [&]() -> bool {
    auto answer = std::make_shared<std::promise<bool>>();
    auto shown = answer->get_future();
    host.run_on_main([&watchdog, answer] {
      const bool live = !process_flags().quitting;
      if (live) watchdog.on_second_instance();
      answer->set_value(live);
    });
    // A main thread held up elsewhere shows the window when it comes back to its loop.
    if (shown.wait_for(std::chrono::seconds(2)) == std::future_status::ready) return shown.get();
    return !process_flags().quitting;
  };
  // The lock lives in the data folder it guards: starts that differ only in their runtime folder are one
  // instance, and a runtime folder this start cannot use does not keep it from running.
  StartRefusal refusal;
  auto instance = gtk::SingleInstance::acquire(*data_dir, on_second_start, role, &refusal);
  // A start that holds no lock never runs as the first one: when another live process holds it and does not
  // answer, or the lock cannot be taken at all, this start ends too (two instances would write the same
  // library and session files), and says why in a window.
  if (!instance) {
    std::fprintf(stderr, "[app] instance unique : %s\n", instance.message().c_str());
    if (refusal.kind == StartRefusal::Kind::Other && refusal.detail.empty())
      refusal.detail = instance.message();
    tell_start_refused(refusal);
    return 1;
  }
  if (role == gtk::SingleInstance::Role::Secondary) {
    std::fprintf(stderr, "[app] déjà ouvert : la fenêtre de l'instance en cours est mise en avant\n");
    return 0;
  }
  if (role == gtk::SingleInstance::Role::Successor)
    std::fprintf(stderr, "[app] l'instance précédente se fermait : cette fenêtre s'ouvre à sa place\n");
  // Writes of the session files that a kill cut short left their temporary files: no other copy runs now.
  if (auto store = session_store()) store->remove_interrupted_writes();

  // The update record exists, empty, before any command can run.
  auto pending = std::make_shared<Pending>();

  BlockingPool pool;
  auto table = CommandTable::build(command_specs());
  if (!table) fail_start(table.message());
  Dispatcher dispatcher(std::move(table).value(), host, pool);
  {
    auto updater = std::make_shared<Updater>();
    updater->pending = pending;
    updater->settings = updater_settings_from_build();
    updater->current_version = std::string(config::kVersion);
    updater->installer_kind = installer_kind();
    updater->install_dir = executable.parent_path();
    updater->executable_name = executable.filename().string();
    updater->update_folder = [] { return update_folder_path(); };
    updater->data_dir = [] { return resolve_app_data_dir(); };
    updater->restart = [&host, &dispatcher] {
      request_restart(host, dispatcher.state().get());
      for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));  // the process ends under this task
    };
    set_updater(std::move(updater));
  }
  // An install killed before its clean-up left its folder beside the tree; removing it may take a while.
  if (!exe_error) {
    pool.submit([tree = executable.parent_path()] {
      for (const auto& name : remove_interrupted_installs(tree))
        std::fprintf(stderr, "[update] dossier d'une installation interrompue retiré : %s\n", name.c_str());
    });
  }
  WindowRules rules(
      host, [&dispatcher] { return dispatcher.state().get(); }, unix_now_secs);
  host.set_call_handler([&dispatcher](PageCall call) { dispatcher.handle(std::move(call)); });
  host.set_window_handlers({[&] { return rules.on_close_requested(); },
                            [&] { return rules.on_exit_requested(); }, [&] { rules.on_focus_gained(); },
                            [&] { rules.on_resized(); },
                            [&](PageProcessEnd why) { watchdog.on_page_process_ended(why); }});

  if (auto built = host.build_main_window(); !built) fail_start(built.message());

  auto state = setup_app_state(*data_dir, executable_folder());
  // The program's own copy of the video downloader is refreshed from the installed one, at most daily.
  if (auto refresh = start_yt_dlp_refresh(state->paths); !refresh) fail_start(refresh.message());
  // Reports kept from earlier runs are offered once, a little after start.
  background_pool().submit([dir = *data_dir](const std::stop_token& stop) {
    send_pending_reports(dir, PendingClock{[] { return std::filesystem::file_time_type::clock::now(); },
                                           [stop](std::chrono::seconds s) { (void)wait_or_stop(stop, s); }});
  });
  if (auto tray = host.build_tray([&] { host.show_main_window(); }, [&] { rules.request_quit(); }); tray) {
    process_flags().tray_present = true;
  } else {
    std::fprintf(stderr, "[app] icône de notification impossible : %s\n", tray.message().c_str());
  }
  watchdog.start();
  dispatcher.manage_state(std::move(state));
  // SIGTERM and SIGINT (a session that ends asks politely) stop the children as quitting does, keep the
  // window's state, then end the program once the job is gone; a main loop that does not answer does not
  // keep the program alive.
  SignalQuitActions on_signal;
  on_signal.post_to_main = [&host](std::function<void()> task) { host.run_on_main(std::move(task)); };
  on_signal.quit = [&host, &dispatcher] {
    if (!process_flags().quitting.exchange(true)) quit_app(host, dispatcher.state().get());
  };
  on_signal.stop_children = [&dispatcher] {
    if (const auto current = dispatcher.state()) stop_children(*current);
  };
  on_signal.end = [](int code) { std::_Exit(code); };
  if (!install_signal_quit(std::move(on_signal)))
    std::fprintf(stderr, "[app] arrêt sur signal : surveillance impossible\n");

  int code = host.run();
  if (code == kRestartExitCode) {
    // The new version takes over: the instance lock and socket go first, so it becomes the primary.
    if (instance) instance.value().reset();
    std::fflush(nullptr);
    // The arguments as given, GTK's own options included.
    if (auto again = exec_again(executable, g_argv); !again) {
      std::fprintf(stderr, "[app] %s\n", again.message().c_str());
      code = 1;
    }
  }
  // Work still running on the pools is not waited for: what is left there waits on the network or the
  // disk, and the children it watched were stopped by the quit.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Kept before GTK takes its own options out of the list.
  static std::vector<char*> arguments(argv, argv + argc + 1);
  g_argv = arguments.data();
  // The web processes inherit this environment. Their media and worker threads come and go, each freeing
  // into a glibc arena of its own that keeps what it got: every opening of the clip editor left some 30 MB
  // behind in them. Two arenas, and large blocks mapped apart (unmapped when freed), give that memory back.
  // Values the user set stay.
  ::setenv("MALLOC_ARENA_MAX", "2", 0);
  ::setenv("MALLOC_MMAP_THRESHOLD_", "131072", 0);
  trovalex::choose_web_painting();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Trovalex Desktop n'a pas pu démarrer : pas d'affichage\n");
    return 1;
  }
  return run();
}
