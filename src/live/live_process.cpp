#include "live/live_process.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "app_config.hpp"
#include "clips/child_env.hpp"
#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/regular_file.hpp"
#include "core/utf8.hpp"
#include "report/error_report.hpp"
#include "session/device_identity.hpp"
#include "session/session_store.hpp"

namespace trovalex {

using nlohmann::json;
namespace fs = std::filesystem;

LiveLog::LiveLog(const fs::path& data_dir) {
  const fs::path logs = data_dir / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) return;
  const fs::path current = logs / "live.log";
  const auto size = fs::file_size(current, ec);
  if (!ec && size > kLiveLogRotateBytes) fs::rename(current, logs / "live.old.log", ec);
  // Anything but a regular file there (a named pipe would hold the start) leaves the clipper without a log;
  // a link there gives way to a fresh log.
  if (auto opened = open_for_appending(current)) fd_ = std::move(opened).value();
}

void LiveLog::line(const std::string& text) {
  if (!fd_.valid()) return;
  const std::string out = live_log_line(text);
  (void)!::write(fd_.get(), out.data(), out.size());
}

namespace {

// The account a token belongs to, as far as the clipper is concerned.
std::string account_of(const std::optional<std::string>& token) {
  return token ? sha256_hex(utf8::trim(*token)) : std::string();
}

// Kills a child that did not become the running clipper, with everything it started, and reaps it.
int end_child(AppState& state, ChildProcess& child) {
  child.kill_tree(SIGKILL);
  {
    std::lock_guard lock(state.live.starting_lock);
    state.live.starting_pid = -1;
  }
  return child.wait();
}

struct StartFailure {
  std::string code;
  bool report = true;
};

Result<json> start_failed(AppState& state, const StartFailure& failure) {
  if (failure.report) {
    write_report(state.paths.data_dir, ErrorReport{failure.code, "live.start", std::nullopt,
                                                   live_log_tail(state.paths.data_dir), std::nullopt});
  }
  return make_error(failure.code);
}

}  // namespace

namespace {

// The clipper in the slot, if any: one for the signed-in account serves as it is (true); one for another
// account is stopped; one that ended is cleared.
bool running_for_account(AppState& state, const std::optional<std::string>& token,
                         const std::string& account) {
  bool running = false, other_account = false;
  state.live_slot->with([&](std::optional<LiveProcess>& live) {
    if (!live) return;
    if (!live->child.try_wait()) {
      running = true;
      other_account = token && live->account != account;
      return;
    }
    live.reset();
  });
  // A clipper started for another account never serves this one: it makes way for a new one.
  if (running && other_account) stop_live(state);
  return running && !other_account;
}

// Where the clipper and its pipeline are, as the child is told; both scripts checked before anything runs.
struct LaunchPaths {
  fs::path node, pipeline, data_dir, script;
};

Result<LaunchPaths> checked_launch_paths(const AppState& state, LiveLog& log) {
  LaunchPaths paths;
  paths.node = strip_verbatim_prefix(state.paths.node);
  paths.pipeline = strip_verbatim_prefix(state.paths.pipeline);
  paths.data_dir = strip_verbatim_prefix(state.paths.data_dir);
  paths.script = paths.pipeline.parent_path() / "live.mjs";
  log.line("démarrage " + std::string(config::kVersion) + " : node=" + paths.node.string() +
           " script=" + paths.script.string());

  std::error_code ec;
  if (!fs::is_regular_file(paths.script, ec)) {
    log.line("échec live_missing : script absent");
    return make_error("live_missing");
  }
  if (auto checked = verify_pipeline_script(paths.pipeline, expected_pipeline_digest()); !checked) {
    log.line("échec live_integrity : " + checked.message());
    return make_error("live_integrity");
  }
  return paths;
}

// Starts the clipper with its error output in the live log, and marks it as the child this start waits for.
Result<ChildProcess> spawn_clipper(AppState& state, const LaunchPaths& paths,
                                   const std::optional<std::string>& token, LiveLog& log) {
  RuntimePaths shown = state.paths;
  shown.node = paths.node;
  shown.pipeline = paths.pipeline;
  shown.data_dir = paths.data_dir;
  SpawnOptions spawn;
  spawn.argv = {paths.node.string(), paths.script.string()};
  spawn.in = Stdio::Pipe;
  spawn.out = Stdio::Pipe;
  UniqueFd err_copy(log.fd() >= 0 ? ::fcntl(log.fd(), F_DUPFD_CLOEXEC, 3) : -1);
  if (err_copy.valid()) {
    spawn.err = Stdio::Fd;
    spawn.err_fd = err_copy.get();
  } else {
    spawn.err = Stdio::Null;
  }
  spawn.env = child_environment(ChildKind::LiveClipper, shown, token, state.online.load());
  spawn.env["LIVE_NODE_BIN"] = paths.node.string();
  spawn.env["LIVE_PIPELINE"] = paths.pipeline.string();
  if (state.paths.yt_dlp) spawn.env["YT_DLP_PATH"] = state.paths.yt_dlp->string();

  auto spawned = ChildProcess::spawn(spawn);
  if (!spawned) {
    log.line("échec live_spawn : " + spawned.message());
    return make_error("live_spawn");
  }
  std::lock_guard lock(state.live.starting_lock);
  state.live.starting_pid = spawned->pid();
  return spawned;
}

// Hands the clipper's output to a reader on the state's threads; its input is kept for the commands.
Result<std::shared_ptr<LiveReadySignal>> start_reader(Host& host, AppState& state, ChildProcess& child,
                                                      const fs::path& data_dir,
                                                      std::shared_ptr<LiveInput>& input, LiveLog& log) {
  UniqueFd out = child.take_stdout();
  input = std::make_shared<LiveInput>();
  input->fd = child.take_stdin();
  if (!out.valid() || !input->fd.valid()) {
    log.line("échec live_spawn : entrée ou sortie absente");
    return make_error("live_spawn");
  }
  auto ready = std::make_shared<LiveReadySignal>();
  try {
    state.threads.submit(
        [out = std::make_shared<UniqueFd>(std::move(out)), context = make_live_reader_context(host, data_dir),
         ready](const std::stop_token& stop) { read_live_output(std::move(*out), context, ready, stop); });
  } catch (const std::system_error& err) {
    log.line(std::string("échec live_spawn : ") + err.what());
    return make_error("live_spawn");
  }
  return ready;
}

// A clipper that said it is ready goes into the slot, unless a stop was made during the start.
bool store_clipper(AppState& state, ChildProcess& child, std::shared_ptr<LiveInput> input,
                   const std::string& account, std::uint64_t stops_before) {
  bool stored = false;
  state.live_slot->with([&](std::optional<LiveProcess>& live) {
    if (state.live.stops.load() != stops_before) return;
    live = LiveProcess{std::move(child), std::move(input), account};
    stored = true;
    std::lock_guard lock(state.live.starting_lock);
    state.live.starting_pid = -1;
  });
  return stored;
}

}  // namespace

Result<json> start_live_process(Host& host, AppState& state, const LiveStartOptions& options) {
  std::lock_guard start_lock(state.live.start_lock);
  const auto token = read_session_token();
  const std::string account = account_of(token);
  if (running_for_account(state, token, account)) return json(nullptr);
  const std::uint64_t stops_before = state.live.stops.load();
  if (!token) return make_error("session_required");

  LiveLog log(state.paths.data_dir);
  auto paths = checked_launch_paths(state, log);
  if (!paths) return start_failed(state, {paths.message()});
  auto spawned = spawn_clipper(state, *paths, token, log);
  if (!spawned) return start_failed(state, {spawned.message()});
  ChildProcess child = std::move(spawned).value();
  std::shared_ptr<LiveInput> input;
  auto ready = start_reader(host, state, child, paths->data_dir, input, log);
  if (!ready) {
    end_child(state, child);
    return start_failed(state, {ready.message()});
  }

  // The clipper's own end, not only the end of its output: a process it started may hold that open for ever.
  const auto said = (*ready)->wait_until(options.now, options.now() + options.ready_limit,
                                         [&child] { return child.try_wait().has_value(); });
  if (said && *said) {
    log.line("prêt");
    if (store_clipper(state, child, std::move(input), account, stops_before)) return json(nullptr);
    end_child(state, child);
    return start_failed(state, {"not_running", false});
  }
  const int status = end_child(state, child);
  if (state.live.stops.load() != stops_before) return start_failed(state, {"not_running", false});
  if (!said) {
    log.line("échec live_slow : pas prêt après " + std::to_string(options.ready_limit.count()) + " s");
    return start_failed(state, {"live_slow"});
  }
  log.line("échec live_exited : arrêté avant d'être prêt (exit code: " + std::to_string(status) +
           "), voir les lignes ci-dessus");
  return start_failed(state, {"live_exited"});
}

Result<json> send_live_command(AppState& state, const json& command) {
  if (!command.is_object()) return make_error("bad_command");
  auto input = state.live_slot->with([](std::optional<LiveProcess>& live) -> std::shared_ptr<LiveInput> {
    if (!live || live->child.try_wait()) return nullptr;
    return live->input;
  });
  if (!input) return make_error("not_running");
  std::string text = command.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > kLiveCommandMaxBytes) return make_error("bad_command");
  text += '\n';
  std::lock_guard lock(input->write_lock);
  std::string_view rest(text);
  while (!rest.empty()) {
    const ssize_t n = ::write(input->fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return make_error("not_running");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return json(nullptr);
}

void stop_live(const AppState& state) {
  std::optional<LiveProcess> taken;
  state.live_slot->with([&](std::optional<LiveProcess>& live) {
    ++state.live.stops;
    taken = std::exchange(live, std::nullopt);
  });
  {
    // A start waiting for its child: the child goes now, and the start sees the stop.
    std::lock_guard lock(state.live.starting_lock);
    if (state.live.starting_pid > 0) ::kill(-state.live.starting_pid, SIGKILL);
  }
  if (!taken) return;
  if (taken->input) {
    // The stop line only when no write is under way, and without waiting for room in the pipe.
    std::unique_lock writing(taken->input->write_lock, std::try_to_lock);
    if (writing.owns_lock() && taken->input->fd.valid()) {
      const int fd = taken->input->fd.get();
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      static constexpr std::string_view kStopLine = "{\"cmd\":\"stop\"}\n";
      (void)!::write(fd, kStopLine.data(), kStopLine.size());
    }
  }
  taken->input.reset();
  // Everything the clipper started goes with it: recorders and pipeline runs share its group.
  taken->child.kill_tree(SIGKILL);
  taken->child.wait();
}

}  // namespace trovalex
