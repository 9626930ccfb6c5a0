#include "live/live_process.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "app_config.hpp"
#include "clips/child_env.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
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
  fd_.reset(::open(current.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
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

Result<json> start_live_process(Host& host, AppState& state, const LiveStartOptions& options) {
  std::lock_guard start_lock(state.live.start_lock);
  const auto token = read_session_token();
  const std::string account = account_of(token);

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
  if (running && !other_account) return json(nullptr);
  if (running) stop_live(state);
  const std::uint64_t stops_before = state.live.stops.load();

  if (!token) return make_error("session_required");

  LiveLog log(state.paths.data_dir);
  const fs::path node = strip_verbatim_prefix(state.paths.node);
  const fs::path pipeline = strip_verbatim_prefix(state.paths.pipeline);
  const fs::path data_dir = strip_verbatim_prefix(state.paths.data_dir);
  const fs::path script = pipeline.parent_path() / "live.mjs";
  log.line("démarrage " + std::string(config::kVersion) + " : node=" + node.string() +
           " script=" + script.string());

  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) {
    log.line("échec live_missing : script absent");
    return start_failed(state, {"live_missing"});
  }
  if (auto checked = verify_pipeline_script(pipeline, expected_pipeline_digest()); !checked) {
    log.line("échec live_integrity : " + checked.message());
    return start_failed(state, {"live_integrity"});
  }

  RuntimePaths shown = state.paths;
  shown.node = node;
  shown.pipeline = pipeline;
  shown.data_dir = data_dir;
  SpawnOptions spawn;
  spawn.argv = {node.string(), script.string()};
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
  spawn.env["LIVE_NODE_BIN"] = node.string();
  spawn.env["LIVE_PIPELINE"] = pipeline.string();
  if (state.paths.yt_dlp) spawn.env["YT_DLP_PATH"] = state.paths.yt_dlp->string();

  auto spawned = ChildProcess::spawn(spawn);
  err_copy.reset();
  if (!spawned) {
    log.line("échec live_spawn : " + spawned.message());
    return start_failed(state, {"live_spawn"});
  }
  ChildProcess child = std::move(spawned).value();
  {
    std::lock_guard lock(state.live.starting_lock);
    state.live.starting_pid = child.pid();
  }
  UniqueFd out = child.take_stdout();
  auto input = std::make_shared<LiveInput>();
  input->fd = child.take_stdin();
  if (!out.valid() || !input->fd.valid()) {
    end_child(state, child);
    log.line("échec live_spawn : entrée ou sortie absente");
    return start_failed(state, {"live_spawn"});
  }

  auto ready = std::make_shared<LiveReadySignal>();
  try {
    std::thread(read_live_output, std::move(out), make_live_reader_context(host, data_dir), ready).detach();
  } catch (const std::system_error& err) {
    end_child(state, child);
    log.line(std::string("échec live_spawn : ") + err.what());
    return start_failed(state, {"live_spawn"});
  }

  // The clipper's own end, not only the end of its output: a process it started may hold that open for ever.
  const auto said = ready->wait_until(options.now, options.now() + options.ready_limit,
                                      [&child] { return child.try_wait().has_value(); });
  if (said && *said) {
    log.line("prêt");
    bool stored = false;
    state.live_slot->with([&](std::optional<LiveProcess>& live) {
      // A stop made during the start stands: the new clipper does not survive it.
      if (state.live.stops.load() != stops_before) return;
      live = LiveProcess{std::move(child), std::move(input), account};
      stored = true;
      std::lock_guard lock(state.live.starting_lock);
      state.live.starting_pid = -1;
    });
    if (stored) return json(nullptr);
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
