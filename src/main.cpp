// Trovalex Desktop: builds the host, the command dispatcher and the application state, then runs the
// main loop.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <gtk/gtk.h>
#include <signal.h>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "core/blocking_pool.hpp"
#include "core/paths.hpp"
#include "core/service_config.hpp"
#include "platform/linux/linux_host.hpp"
#include "update/pending.hpp"

namespace {

[[noreturn]] void fail_start(const std::string& why) {
  std::fprintf(stderr, "Trovalex Desktop n'a pas pu démarrer : %s\n", why.c_str());
  std::exit(1);
}

int run() {
  using namespace trovalex;
  if (auto config = run_on_big_stack(8 * 1024 * 1024, build_configuration); !config) {
    if (config.message() == "unable to create thread with 8MiB stack") fail_start(config.message());
    std::fprintf(stderr, "[app] generated configuration failed during its creation: %s\n",
                 config.message().c_str());
    std::exit(101);
  }
  set_service_config(service_config_from_build());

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
  BlockingPool pool;
  auto table = CommandTable::build(command_specs());
  if (!table) fail_start(table.message());
  Dispatcher dispatcher(std::move(table).value(), host, pool);
  host.set_call_handler([&dispatcher](PageCall call) { dispatcher.handle(std::move(call)); });

  // The update record exists, empty, before any command can run.
  auto pending = std::make_shared<Pending>();

  if (auto built = host.build_main_window(); !built) fail_start(built.message());
  dispatcher.manage_state(setup_app_state(*data_dir, executable_folder()));

  const int code = host.run();
  // Work still running on the pool is not waited for.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Trovalex Desktop n'a pas pu démarrer : pas d'affichage\n");
    return 1;
  }
  return run();
}
