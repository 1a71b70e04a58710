// The end of the process and forked children: the list of live bridges, the
// exit hook that stops and joins every feed while its threads may still take
// the interpreter lock, and what a forked child forgets of its parent.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "engine/merged_feed.hpp"
#include "pybridge/bridge.hpp"
#include "pybridge/bridge_lifetime.hpp"
#include "pybridge/gil.hpp"
#include "pybridge/signal_guard.hpp"

namespace korvane::pybridge {

namespace {

// Every bridge of this process that has not been released, for the exit
// hook, and the one the hook is working on, which stays listed (and alive)
// until the hook is done with it. The mutex is only ever held for a moment,
// never while joining or waiting for the interpreter lock, so it may be
// taken with that lock held.
struct LiveBridges {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<PyMergedFeedBridge*> list;
  PyMergedFeedBridge* hook_current = nullptr;
};

// Reaper threads still running. A reaper takes the interpreter lock, which
// must not happen once the interpreter finalizes, so the exit hook waits
// for them.
struct Reapers {
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
};

// Never destroyed: a detached reaper may still be on its way out while the
// process ends. A forked child gets fresh ones (after_fork_in_child).
LiveBridges* g_live = new LiveBridges;
Reapers* g_reapers = new Reapers;

// Set by the exit hook, with the interpreter lock held.
std::atomic<bool> g_exit_begun{false};

// The next listed bridge the exit hook has not seen, marked as its current
// one; null when none is left.
PyMergedFeedBridge* next_for_exit() {
  LiveBridges& live = *g_live;
  std::lock_guard lock(live.mutex);
  live.hook_current = nullptr;
  for (PyMergedFeedBridge* bridge : live.list) {
    if (bridge->exit_seen) continue;
    bridge->exit_seen = true;
    live.hook_current = bridge;
    break;
  }
  live.cv.notify_all();
  return live.hook_current;
}

// Joins every listed feed while its threads can still take the interpreter
// lock (their callbacks keep being called meanwhile), and ends its candle
// sink, whose worker would otherwise still write log lines through Python.
void stop_live_feeds() {
  while (PyMergedFeedBridge* bridge = next_for_exit()) {
    bool joined = false;
    try {
      joined = bridge->stop_and_join(kJoinGraceMs);
    } catch (const std::exception&) {
      // The join itself failed (a mutex): the threads may still run.
    }
    if (joined) {
      bridge->feed->destroy_candles_and_sink();
      bridge->exit_joined = true;
    } else {
      report_leak(*bridge);
    }
  }
}

PyObject* exit_hook(PyObject*, PyObject*) {
  // Under the interpreter lock, so a start() either ran before, and its
  // feed is joined below, or refuses.
  g_exit_begun.store(true);
  {
    GilRelease nogil;
    stop_live_feeds();
    wait_for_reapers();
    // The interpreter finalizes soon after this hook: a thread of a feed
    // that could not be joined must not ask for the lock any more.
    end_python_calls();
  }
  Py_RETURN_NONE;
}

PyMethodDef g_exit_hook_def = {"_korvane_stop_feeds", exit_hook, METH_NOARGS, nullptr};

// In a forked child, before anything else runs there: the parent's feeds,
// and the threads that worked on them, are not in this process, and one of
// those threads may have held a lock of the old records at the fork; the
// parent's run() or wait does not wait here either, so its signal handlers
// go back to what they replaced.
void after_fork_in_child() noexcept {
  if (auto* live = new (std::nothrow) LiveBridges) g_live = live;
  if (auto* all = new (std::nothrow) Reapers) g_reapers = all;
  forget_parent_signal_handling();
}

}  // namespace

void list_bridge(PyMergedFeedBridge* bridge) {
  LiveBridges& live = *g_live;
  std::lock_guard lock(live.mutex);
  live.list.push_back(bridge);
}

void unlist_bridge(PyMergedFeedBridge* bridge) {
  LiveBridges& live = *g_live;
  std::unique_lock lock(live.mutex);
  live.cv.wait(lock, [&] { return live.hook_current != bridge; });
  std::erase(live.list, bridge);
}

void reaper_starting() {
  Reapers& all = *g_reapers;
  std::lock_guard lock(all.mutex);
  ++all.running;
}

void reaper_ended() noexcept {
  Reapers& all = *g_reapers;
  {
    std::lock_guard lock(all.mutex);
    --all.running;
  }
  all.cv.notify_all();
}

void wait_for_reapers() {
  Reapers& all = *g_reapers;
  std::unique_lock lock(all.mutex);
  all.cv.wait(lock, [&all] { return all.running == 0; });
}

int install_exit_hook() {
  static bool installed = false;
  if (installed) return 0;
  PyObject* hook = PyCFunction_New(&g_exit_hook_def, nullptr);
  if (hook == nullptr) return -1;
  PyObject* atexit = PyImport_ImportModule("atexit");
  PyObject* result = atexit != nullptr ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(atexit);
  Py_DECREF(hook);
  if (result == nullptr) return -1;
  Py_DECREF(result);
  // Also for forks that do not go through os.fork().
  if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) {
    PyErr_SetString(PyExc_RuntimeError, "korvane: pthread_atfork failed");
    return -1;
  }
  installed = true;
  return 0;
}

bool exit_begun() noexcept { return g_exit_begun.load(); }

}  // namespace korvane::pybridge
