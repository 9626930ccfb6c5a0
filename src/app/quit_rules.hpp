// Stopping the job and the live clipper, for quitting and for the commands that stop them.
#pragma once

#include "core/app_state.hpp"

namespace trovalex {

// True when the job slot holds a child.
bool is_job_running(const AppState* state);

// Terminates the running pipeline child and everything it started, if any, after marking the end as a
// cancellation. The child stays in the slot: the job runner takes it out when it sees the end.
void stop_job(const SlotHandle<ChildProcess>& job_slot);

// Takes the live clipper out of its slot, asks it to stop on its input, then terminates and reaps it.
void stop_live(const SlotHandle<LiveProcess>& live_slot);

}  // namespace trovalex
