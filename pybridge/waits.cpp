#include "pybridge/waits.hpp"

#include <Python.h>

#include "pybridge/signal_guard.hpp"

namespace korvane::pybridge {

int wait_with_signals(const WaiterPipe& waiter, int timeout_ms, bool on_main) {
  if (!on_main) {
    Py_BEGIN_ALLOW_THREADS
    poll_waiter(waiter, timeout_ms, false);
    Py_END_ALLOW_THREADS
    return PyErr_CheckSignals();
  }
  SignalGuard guard;
  guard.install(SignalMode::chain);
  // A signal that arrived before the handlers were swapped is handled now,
  // not after a sleep it would not have woken.
  if (PyErr_CheckSignals() != 0) {
    guard.restore();
    return -1;
  }
  Py_BEGIN_ALLOW_THREADS
  poll_waiter(waiter, timeout_ms, guard.active);
  Py_END_ALLOW_THREADS
  guard.restore();
  return PyErr_CheckSignals();
}

}  // namespace korvane::pybridge
