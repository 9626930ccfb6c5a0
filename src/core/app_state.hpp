// The one application state shared by the commands, and the process-wide times and flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/blocking_pool.hpp"
#include "core/child_process.hpp"
#include "core/runtime_paths.hpp"
#include "core/shared_slot.hpp"

namespace trovalex {

// The write end of the live clipper's input. Writers take its own lock, never the slot's, so a write
// blocked on a full pipe holds nobody else up; the descriptor closes with the last holder.
struct LiveInput {
  std::mutex write_lock;
  UniqueFd fd;
};

// The running live clipper: the child, its input, and the account it was started for (a digest of the
// session token).
struct LiveProcess {
  ChildProcess child;
  std::shared_ptr<LiveInput> input;
  std::string account;
};

// What starts and stops of the live clipper share besides the slot.
struct LiveControl {
  std::mutex start_lock;                // held for a whole start
  std::atomic<std::uint64_t> stops{0};  // counts stops, so a start learns of one made meanwhile
  std::mutex starting_lock;
  pid_t starting_pid = -1;  // the child a start waits for, until it is stored or reaped
};

struct AppState {
  explicit AppState(RuntimePaths runtime_paths) : paths(std::move(runtime_paths)) {}

  const RuntimePaths paths;
  const SlotHandle<ChildProcess> job_slot = make_slot<ChildProcess>();
  // Job runners not yet through with their job's end (its status in the library, its partial files): the
  // child is out of the slot before they are.
  std::atomic<int> job_runners{0};
  const SlotHandle<ChildProcess> link_import_slot = make_slot<ChildProcess>();
  const SlotHandle<ChildProcess> video_download_slot = make_slot<ChildProcess>();
  const SlotHandle<LiveProcess> live_slot = make_slot<LiveProcess>();
  mutable LiveControl live;
  // Whether the service confirmed the session lately.
  std::atomic<bool> online{false};
  // The threads of the work this state's children and files are part of (the clip job's readers, the live
  // clipper's output, the cloud sender): asked to stop and joined before the rest of the state goes.
  BlockingPool threads{64};
};

// A copy of the runtime paths that a worker thread owns.
inline RuntimePaths clone_runtime_paths(const AppState& state) {
  return state.paths;
}

// Times are whole seconds since 1970, 0 meaning never.
struct ProcessFlags {
  std::atomic<std::uint64_t> renderer_started_at{0};
  std::atomic<std::uint64_t> renderer_reloaded_at{0};
  std::atomic<std::uint64_t> renderer_beat_at{0};
  std::atomic<bool> quitting{false};
  std::atomic<bool> reload_site_on_focus{false};
  std::atomic<bool> tray_present{false};
  std::atomic<bool> job_cancel_requested{false};
  std::atomic<bool> sign_in_cancel_requested{false};
  std::atomic<bool> admin_capability{false};
};

// The process's flags.
ProcessFlags& process_flags();

inline constexpr std::uint64_t kPageSilenceLimitSecs = 30;

// The page counts as alive when it never started, or when its last sign of life (the later of its start
// and its last heartbeat) is at most 30 s old.
bool page_is_alive(std::uint64_t beat_at, std::uint64_t started_at, std::uint64_t now);
bool page_is_alive(const ProcessFlags& flags, std::uint64_t now);

}  // namespace trovalex
