// The blocking waits of the Python API, with SIGINT/SIGTERM reaching the
// interpreter's own handlers while they sleep. Every function here is called
// with the interpreter lock held and releases it only around each sleep and
// join.
//
// None of them throws: an engine thread or a daemon thread that asks for the
// lock during finalization is ended by a forced unwind, which must pass
// through these frames (no catch-all, nothing noexcept that takes the lock).
#pragma once

#include "pybridge/waiter.hpp"

namespace korvane::pybridge {

class PyMergedFeedBridge;

// Sleeps once on `waiter` (-1: no time limit). On the main thread the
// previous SIGINT/SIGTERM handlers are chained for the sleep, so a signal
// wakes it and takes its usual Python-level effect; the sleep then lasts at
// most kSignalRecheckMs, so that the caller's loop looks at the
// interpreter's pending signals again. Returns 0, or -1 with a Python
// exception set.
int wait_with_signals(const WaiterPipe& waiter, int timeout_ms, bool on_main);

// MergedFeed.wait_connected's loop: 1 when every broker is logged in, 0 when
// a broker has shut down or `timeout_ms` (-1: none) has passed, -1 with a
// Python exception set (RuntimeError "korvane: pipe: ..." when the waiter
// cannot be made).
int wait_connected(PyMergedFeedBridge& bridge, long long timeout_ms, bool on_main);

// MergedFeed.run's wait with signal handling, on the main thread: puts the
// record-mode SIGINT/SIGTERM handlers in place before the lock is let go,
// sleeps until the feed has shut down, stopping it on the first signal and
// waiting at most `grace_ms` for it, and joins it. A signal that reached
// the interpreter's own handler instead (one that came just before, or that
// another thread was still handling as the new handlers went in place) is
// taken before the first sleep or at the latest kSignalRecheckMs later.
// Returns the first signal caught, 0 without one, or -1 with a Python
// exception set: RuntimeError when another wait holds the handlers or
// waiting failed, or the exception a Python signal handler raised (the feed
// is stopped and joined first).
int wait_handling_signals(PyMergedFeedBridge& bridge, int grace_ms);

// MergedFeed.run's loop without signal handling of its own: sleeps until the
// feed has shut down, then joins it (up to 5000 ms per phase) and returns 0;
// -1 with a Python exception set when a wait step raised or the waiter
// cannot be made (nothing joined then).
int wait_until_shut_down(PyMergedFeedBridge& bridge, bool on_main);

// Joins the engine, up to 5000 ms per phase, with the lock released.
void join_feed(PyMergedFeedBridge& bridge);

}  // namespace korvane::pybridge
