// One step of a blocking wait of the Python API, with SIGINT/SIGTERM reaching
// the interpreter's own handlers while it sleeps.
#pragma once

#include "pybridge/waiter.hpp"

namespace korvane::pybridge {

// Sleeps once on `waiter` (-1: no time limit) with the interpreter lock
// released. On the main thread the previous SIGINT/SIGTERM handlers are
// chained for the sleep, so a signal wakes it and takes its usual Python-level
// effect. Returns 0, or -1 with a Python exception set. Call with the lock held.
int wait_with_signals(const WaiterPipe& waiter, int timeout_ms, bool on_main);

}  // namespace korvane::pybridge
