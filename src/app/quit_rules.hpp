// Stopping the job and the live clipper, for quitting and for the commands that stop them.
#pragma once

#include <chrono>
#include <functional>

#include "core/app_state.hpp"

namespace trovalex {

class Host;

// True when the job slot holds a child.
bool is_job_running(const AppState* state);

// Asks the running pipeline child and everything it started to end (SIGTERM, so the pipeline removes its
// partial files), after marking the end as a cancellation; what is still there after `grace` is killed, from
// the background pool. Returns at once. The child stays in the slot: the job runner takes it out when it
// sees the end.
inline constexpr std::chrono::milliseconds kJobStopGrace{3000};
void stop_job(const SlotHandle<ChildProcess>& job_slot, std::chrono::milliseconds grace = kJobStopGrace);

// Waits until the job's child has ended and its runner has written the job's end (its status in the library,
// its partial files removed), at most `limit`; false on time-out.
bool wait_job_end(const AppState& state, std::chrono::milliseconds limit);

// How the children of the areas above the window's rules stop: the live clipper, and the video-downloader
// runs (link import and video download). Those areas stand above this one, so the program hands these over
// once at start-up, before the first command; one left unset stops nothing.
struct ChildStoppers {
  std::function<void(const AppState&)> live;
  std::function<void(const AppState&)> downloads;
};
void set_child_stoppers(ChildStoppers given);

// Kills the running video-downloader children (link import and video download) with their trees.
void stop_downloads(const AppState& state);

// What quitting stops: the job, the live clipper and the downloads.
void stop_children(const AppState& state);

// Quits: marks the program as quitting, hides the window, stops the children (the job with its grace) from
// the background pool and then ends the program. Used by the quit command, the tray, and SIGTERM/SIGINT.
void quit_app(Host& host, const AppState* state);

}  // namespace trovalex
