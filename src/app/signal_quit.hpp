// Ending the program on SIGTERM and SIGINT. The quit runs on the main loop, as a quit from the window does
// (the children stopped with their grace, the window's state kept); a watcher thread of its own makes sure
// that the signal ends the program even when that loop is stuck: past a bounded wait, it stops the children
// itself and ends the process.
#pragma once

#include <chrono>
#include <functional>

namespace trovalex {

struct SignalQuitActions {
  // Hands a task to the main loop; callable from any thread.
  std::function<void(std::function<void()>)> post_to_main;
  // On the main loop: the ordinary quit, which ends the program when its children are gone.
  std::function<void()> quit;
  // On a thread of its own, when the main loop did not take the quit in time: the children's trees are
  // asked to end, as quitting does.
  std::function<void()> stop_children;
  // Ends the process at once with `code`, from the watcher.
  std::function<void(int)> end;
};

struct SignalQuitLimits {
  // How long the main loop has to take the quit.
  std::chrono::milliseconds answer{std::chrono::seconds(3)};
  // How long a quit that the main loop took has to end the program (the job's grace and its wait).
  std::chrono::milliseconds finish{std::chrono::seconds(10)};
};

// Catches SIGTERM and SIGINT from now on for the life of the process; once only. The first signal starts the
// quit; later ones change nothing. False when the watcher cannot be set up (the signals keep their default,
// which ends the program).
bool install_signal_quit(SignalQuitActions actions, SignalQuitLimits limits = {});

}  // namespace trovalex
