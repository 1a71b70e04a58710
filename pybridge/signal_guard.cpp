#include "pybridge/signal_guard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>

namespace korvane::pybridge {

std::atomic<unsigned char> signals_owned{0};
std::atomic<int> recorded_signal{0};
std::atomic<int> signal_write_fd{-1};
std::atomic<std::uintptr_t> previous_handlers[2] = {0, 0};
std::atomic<bool> previous_takes_siginfo[2] = {false, false};

namespace {

constexpr int kSignals[2] = {SIGINT, SIGTERM};

// The handler only loads and stores these; lock-free atomics keep that
// async-signal-safe.
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// For a forked child: the action each installed trampoline replaced. The
// flag is set before the trampoline goes in and cleared once the action is
// back, so a child forked at any moment puts back the right action (at
// worst one that is in place already).
struct sigaction g_replaced_actions[2];
std::atomic<bool> g_child_restores[2] = {false, false};

// The record signal_pipe() made, for a forked child to renew.
std::atomic<SignalPipe*> g_pipe{nullptr};

SignalPipe* make_signal_pipe() noexcept {
  auto* pipe = new (std::nothrow) SignalPipe;
  if (!pipe) return nullptr;
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
    delete pipe;
    return nullptr;
  }
  pipe->read_fd = ends[0];
  pipe->write_fd = ends[1];
  pipe->ok = true;
  signal_write_fd.store(ends[1]);
  g_pipe.store(pipe);
  return pipe;
}

}  // namespace

const SignalPipe* signal_pipe() noexcept {
  // A function-local static is initialised once, thread-safely.
  static SignalPipe* const pipe = make_signal_pipe();
  return pipe;
}

void signal_trampoline(int signo, siginfo_t* info, void* context) {
  const int saved = errno;
  const int i = signo == SIGINT ? 0 : 1;
  const std::uintptr_t previous = previous_handlers[i].load();
  if (previous != 0) {
    if (previous_takes_siginfo[i].load())
      reinterpret_cast<void (*)(int, siginfo_t*, void*)>(previous)(signo, info, context);
    else
      reinterpret_cast<void (*)(int)>(previous)(signo);
  } else {
    int none = 0;
    recorded_signal.compare_exchange_strong(none, signo);
  }
  const int fd = signal_write_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

void SignalGuard::install(SignalMode new_mode) {
  for (int i = 0; i < 2; ++i) {
    old_actions[i] = {};
    installed[i] = false;
  }
  active = false;
  mode = new_mode;

  unsigned char free_value = 0;
  if (!signals_owned.compare_exchange_strong(free_value, 1)) return;
  if (!signal_pipe()) {
    signals_owned.store(0);
    return;
  }
  active = true;
  if (mode == SignalMode::record) recorded_signal.store(0);

  for (int i = 0; i < 2; ++i) {
    struct sigaction current {};
    if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
    const bool takes_siginfo = (current.sa_flags & SA_SIGINFO) != 0;
    // An ignored signal stays ignored, whoever waits.
    if (!takes_siginfo && current.sa_handler == SIG_IGN) continue;

    struct sigaction next {};
    next.sa_sigaction = signal_trampoline;
    sigemptyset(&next.sa_mask);
    if (mode == SignalMode::chain) {
      // A default action is left to end the process as before.
      if (!takes_siginfo && current.sa_handler == SIG_DFL) continue;
      const auto address = takes_siginfo ? reinterpret_cast<std::uintptr_t>(current.sa_sigaction)
                                         : reinterpret_cast<std::uintptr_t>(current.sa_handler);
      if (address == 0) continue;
      // The flag first: the trampoline must never pair a handler with the wrong form.
      previous_takes_siginfo[i].store(takes_siginfo);
      previous_handlers[i].store(address);
      next.sa_flags = SA_SIGINFO | (current.sa_flags & SA_RESTART);
    } else {
      next.sa_flags = SA_SIGINFO | SA_RESTART;
    }
    g_replaced_actions[i] = current;
    g_child_restores[i].store(true);
    if (::sigaction(kSignals[i], &next, &old_actions[i]) != 0) {
      g_child_restores[i].store(false);
      previous_handlers[i].store(0);
    } else {
      installed[i] = true;
    }
  }
}

void SignalGuard::restore() {
  if (!active) return;
  for (int i = 0; i < 2; ++i) {
    if (!installed[i]) continue;
    ::sigaction(kSignals[i], &old_actions[i], nullptr);
    g_child_restores[i].store(false);
    previous_handlers[i].store(0);
    installed[i] = false;
  }
  active = false;
  signals_owned.store(0);
}

void forget_parent_signal_handling() noexcept {
  const int saved = errno;
  for (int i = 0; i < 2; ++i) {
    if (g_child_restores[i].exchange(false)) ::sigaction(kSignals[i], &g_replaced_actions[i], nullptr);
    previous_handlers[i].store(0);
  }
  recorded_signal.store(0);
  signals_owned.store(0);
  // A signal of the child would otherwise wake the parent's wait, and the
  // parent could read the byte meant for the child's.
  if (SignalPipe* pipe = g_pipe.load()) {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
      const int old_read = pipe->read_fd;
      const int old_write = pipe->write_fd;
      pipe->read_fd = ends[0];
      pipe->write_fd = ends[1];
      signal_write_fd.store(ends[1]);
      ::close(old_read);
      ::close(old_write);
    }
  }
  errno = saved;
}

}  // namespace korvane::pybridge
