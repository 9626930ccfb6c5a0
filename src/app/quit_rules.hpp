// Stopping the job and the live clipper, for quitting and for the commands that stop them.
#pragma once

#include <chrono>

#include "core/app_state.hpp"

namespace trovalex {

// True when the job slot holds a child.
bool is_job_running(const AppState* state);

// Terminates the running pipeline child and everything it started, if any, after marking the end as a
// cancellation. The child stays in the slot: the job runner takes it out when it sees the end.
void stop_job(const SlotHandle<ChildProcess>& job_slot);

// Takes the live clipper out of its slot and asks it to stop on its input; what has not ended after a short
// grace is killed with everything it started, then reaped.
inline constexpr std::chrono::milliseconds kLiveStopGrace{2000};
void stop_live(const SlotHandle<LiveProcess>& live_slot, std::chrono::milliseconds grace = kLiveStopGrace);

// Kills the running video-downloader children (link import and video download) with their trees.
void stop_downloads(const AppState& state);

// What quitting stops: the job, the live clipper and the downloads.
void stop_children(const AppState& state);

}  // namespace trovalex
