// SIGINT and SIGTERM handling for the blocking waits. One wait at a time per
// process owns the handlers; it installs signal_trampoline for the length of
// the wait and puts the previous actions back afterwards.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>

namespace korvane::pybridge {

enum class SignalMode : int {
  // Replace the previous handlers; the first signal is recorded for the
  // waiter, which stops the feed and delivers the signal again at the end.
  record = 1,
  // Keep the previous handlers working: the trampoline calls them, then
  // wakes the wait.
  chain = 2,
};

// The process-wide signal pipe; the trampoline writes one byte to it per signal.
struct SignalPipe {
  int read_fd = -1;
  int write_fd = -1;
  bool ok = false;
};

// Made on first use (thread-safe) and kept, never closed, for the life of the
// process; null when it could not be made, and then never tried again.
const SignalPipe* signal_pipe() noexcept;

// Process-wide signal state. Only the wait that took signals_owned installs.
extern std::atomic<unsigned char> signals_owned;
// The first signal caught in record mode since the last record-mode install; 0 if none.
extern std::atomic<int> recorded_signal;
// The signal pipe's write end, -1 until it exists: all of the pipe the handler reads.
extern std::atomic<int> signal_write_fd;
// Handlers to chain to (index 0 SIGINT, 1 SIGTERM), as addresses; 0 means
// none. Non-zero only while a chain-mode wait holds the handlers.
extern std::atomic<std::uintptr_t> previous_handlers[2];
extern std::atomic<bool> previous_takes_siginfo[2];

// Installed for SIGINT and SIGTERM; async-signal-safe.
void signal_trampoline(int signo, siginfo_t* info, void* context);

// In a forked child, right after the fork: the wait that held the signal
// handlers is not in this process, so the actions it replaced go back in
// place, the handlers are free again, and the child gets a signal pipe of
// its own instead of sharing the parent's. Async-signal-safe.
void forget_parent_signal_handling() noexcept;

class SignalGuard {
 public:
  SignalGuard() = default;
  // Restores, if still installed.
  ~SignalGuard() { restore(); }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

  // Takes the process's signal handling and puts the trampoline in place.
  // Leaves `active` false, changing nothing, when another wait holds the
  // handlers or the signal pipe does not exist.
  void install(SignalMode new_mode);
  // Puts the saved actions back and gives the handlers up. Idempotent.
  void restore();

  struct sigaction old_actions[2] = {};
  bool installed[2] = {false, false};
  bool active = false;
  SignalMode mode = SignalMode::chain;
};

}  // namespace korvane::pybridge
