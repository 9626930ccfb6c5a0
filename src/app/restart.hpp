// Restarting the program: an exit request with the restart code, which no close or quit rule holds back;
// the host then starts the same executable again.
#pragma once

namespace trovalex {

class Host;

// The largest 32-bit signed integer.
inline constexpr int kRestartExitCode = 2147483647;

// Marks the program as quitting and asks the host to end it with the restart code. Returns at once.
void request_restart(Host& host);

// The same, then the calling thread waits for the end: it never continues. Not for the main thread, whose
// loop must run for the program to end.
[[noreturn]] void restart(Host& host);

}  // namespace trovalex
