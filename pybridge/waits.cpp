#include "pybridge/waits.hpp"

#include <Python.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <functional>
#include <system_error>

#include "engine/merged_feed.hpp"
#include "merge/log.hpp"
#include "pybridge/bridge.hpp"
#include "pybridge/shutdown_wait.hpp"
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
  // One that another thread was handling with the previous handler as ours
  // went in place wakes nothing: the caller's loop looks again after a
  // short sleep.
  if (guard.active && (timeout_ms < 0 || timeout_ms > kSignalRecheckMs)) timeout_ms = kSignalRecheckMs;
  Py_BEGIN_ALLOW_THREADS
  poll_waiter(waiter, timeout_ms, guard.active);
  Py_END_ALLOW_THREADS
  guard.restore();
  return PyErr_CheckSignals();
}

int wait_connected(PyMergedFeedBridge& bridge, long long timeout_ms, bool on_main) {
  using clock = std::chrono::steady_clock;
  const bool limited = timeout_ms >= 0;
  const clock::time_point deadline = limited ? clock::now() + std::chrono::milliseconds(timeout_ms) : clock::time_point{};
  merge::MergedFeed& feed = *bridge.feed;
  const auto brokers = static_cast<std::int64_t>(feed.broker_count());
  if (!on_main) keep_threads_exit_hook_first();
  try {
    Waiter waiter(bridge);
    for (;;) {
      if (feed.live_brokers() < brokers) return 0;
      bool all = true;
      for (std::size_t i = 0; all && i < feed.broker_count(); ++i) all = feed.broker_logged_in(i);
      if (all) return 1;
      int wait_ms = -1;
      if (limited) {
        const std::int64_t left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock::now()).count();
        if (left <= 999'999) return 0;
        wait_ms = left > 2'147'483'647'999'999 ? INT_MAX : static_cast<int>(left / 1'000'000);
      }
      if (wait_with_signals(waiter, wait_ms, on_main) != 0) return -1;
    }
  } catch (const std::system_error& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return -1;
  }
}

namespace {

constexpr const char* kSignalsTakenText =
    "another MergedFeed.run() already handles SIGINT/SIGTERM; pass handle_signals=False";
constexpr const char* kInternalErrorText = "korvane: internal error while waiting for shutdown";

}  // namespace

int wait_handling_signals(PyMergedFeedBridge& bridge, int grace_ms) {
  try {
    Waiter waiter(bridge);
    SignalGuard guard;
    guard.install(SignalMode::record);
    if (!guard.active) {
      PyErr_SetString(PyExc_RuntimeError, kSignalsTakenText);
      return -1;
    }
    // From here on a SIGINT or SIGTERM is recorded and wakes the wait. One
    // that came before went to the interpreter's handler, which only marks it
    // pending, and so may one that another thread was handling as the new
    // handlers went in place: the interpreter's pending signals are looked
    // at before the first sleep and then at every wake, at least every
    // kSignalRecheckMs. An exception from a Python handler (KeyboardInterrupt)
    // stops the feed as a recorded signal would, and leaves once the feed is
    // joined.
    PyObject* pending = nullptr;
    const std::function<bool()> interrupted = [&pending] {
      // This thread's state stays its own while the lock is let go, so
      // taking the lock back here only reattaches it.
      const PyGILState_STATE gil = PyGILState_Ensure();
      if (PyErr_CheckSignals() != 0) pending = take_python_exception();
      PyGILState_Release(gil);
      return pending != nullptr;
    };
    int result;
    Py_BEGIN_ALLOW_THREADS
    try {
      result = wait_for_feed_shutdown(*bridge.feed, bridge.shut_down, waiter, true, interrupted, grace_ms);
    } catch (const std::exception&) {
      result = kInternalError;
    }
    Py_END_ALLOW_THREADS
    guard.restore();
    if (result == kInternalError) {
      Py_XDECREF(pending);
      PyErr_SetString(PyExc_RuntimeError, kInternalErrorText);
      return -1;
    }
    if (pending != nullptr) {
      restore_python_exception(pending);
      return -1;
    }
    return result;
  } catch (const std::exception&) {
    // The waiter's pipe could not be made.
    PyErr_SetString(PyExc_RuntimeError, kInternalErrorText);
    return -1;
  }
}

int wait_until_shut_down(PyMergedFeedBridge& bridge, bool on_main) {
  if (!on_main) keep_threads_exit_hook_first();
  try {
    Waiter waiter(bridge);
    while (!bridge.shut_down.load())
      if (wait_with_signals(waiter, -1, on_main) != 0) return -1;
  } catch (const std::system_error& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return -1;
  }
  join_feed(bridge);
  return 0;
}

void join_feed(PyMergedFeedBridge& bridge) {
  Py_BEGIN_ALLOW_THREADS
  try {
    bridge.feed->join_with_grace(5000);
  } catch (const std::exception& e) {
    // Only a failing mutex throws here; the feed is then left as it is.
    write_log(kLogError, 0, {}, e.what());
  }
  Py_END_ALLOW_THREADS
}

}  // namespace korvane::pybridge
