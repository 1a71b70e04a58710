// The end of the process and forked children: the list of live bridges, the
// exit hooks that stop and join every feed while its threads may still take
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
// hooks, and the one a hook is working on, which stays listed (and alive)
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
// must not happen once the interpreter finalizes, so the exit hooks wait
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

// Set by the first exit hook, with the interpreter lock held.
std::atomic<bool> g_exit_begun{false};

// The next listed bridge no exit hook has seen, marked as the current one;
// null when none is left.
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

// Under the interpreter lock, so a start() either ran before, and its feed
// is joined here, or refuses.
void stop_feeds_for_exit(bool last) {
  g_exit_begun.store(true);
  GilRelease nogil;
  stop_live_feeds();
  wait_for_reapers();
  // The interpreter finalizes soon after the last hook: a thread of a feed
  // that could not be joined must not ask for the lock any more.
  if (last) end_python_calls();
}

// Run when the interpreter begins to shut down, before it joins the
// program's non-daemon threads: one of them may be waiting in run() for a
// feed that nothing else would stop.
PyObject* threads_exit_hook(PyObject*, PyObject*) {
  stop_feeds_for_exit(false);
  Py_RETURN_NONE;
}

// The atexit hook, after those threads have ended: also feeds made since.
PyObject* exit_hook(PyObject*, PyObject*) {
  stop_feeds_for_exit(true);
  Py_RETURN_NONE;
}

PyMethodDef g_threads_exit_hook_def = {"_korvane_stop_feeds_before_threads", threads_exit_hook, METH_NOARGS,
                                       nullptr};
PyMethodDef g_exit_hook_def = {"_korvane_stop_feeds", exit_hook, METH_NOARGS, nullptr};

// The threads-exit hook as registered, kept for keep_threads_exit_hook_first.
PyObject* g_threads_exit_hook = nullptr;

// Calls `module`.`function`(hook); 0, or -1 with a Python error set.
int register_hook(const char* module, const char* function, PyObject* hook) {
  PyObject* registry = PyImport_ImportModule(module);
  PyObject* result = registry != nullptr ? PyObject_CallMethod(registry, function, "O", hook) : nullptr;
  Py_XDECREF(registry);
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

// Makes and registers the hook of `def`; the new reference, or null with a
// Python error set.
PyObject* register_new_hook(const char* module, const char* function, PyMethodDef* def) {
  PyObject* hook = PyCFunction_New(def, nullptr);
  if (hook != nullptr && register_hook(module, function, hook) != 0) Py_CLEAR(hook);
  return hook;
}

// Whether `entry` of threading's exit hooks calls `hook`: the entry itself,
// or the function that wraps it (CPython 3.13 stores
// `lambda: func(*arg, **kwargs)`, which holds `hook` in its closure).
bool calls_hook(PyObject* entry, PyObject* hook) {
  if (entry == hook) return true;
  if (!PyFunction_Check(entry)) return false;
  PyObject* closure = PyFunction_GetClosure(entry);
  if (closure == nullptr || !PyTuple_Check(closure)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
    PyObject* cell = PyTuple_GET_ITEM(closure, i);
    if (PyCell_Check(cell) && PyCell_GET(cell) == hook) return true;
  }
  return false;
}

// Makes `hook`'s entry the last of threading's exit hooks (the first to
// run), moving the one there is rather than adding another: a program that
// waits off the main thread many times must not grow the list. Nothing is
// changed once those hooks have begun to run (the list is being walked) or
// when the list cannot be read.
void move_threads_exit_hook_last(PyObject* hook) {
  PyObject* threading = PyImport_ImportModule("threading");
  PyObject* hooks = threading != nullptr ? PyObject_GetAttrString(threading, "_threading_atexits") : nullptr;
  PyObject* shutting_down = threading != nullptr ? PyObject_GetAttrString(threading, "_SHUTTING_DOWN") : nullptr;
  // From here on no Python code runs, so no other thread can start those
  // hooks between the look at _SHUTTING_DOWN and the change.
  if (hooks != nullptr && PyList_Check(hooks) && shutting_down == Py_False) {
    const Py_ssize_t n = PyList_GET_SIZE(hooks);
    Py_ssize_t at = n - 1;
    while (at >= 0 && !calls_hook(PyList_GET_ITEM(hooks, at), hook)) --at;
    if (at >= 0 && at != n - 1) {
      PyObject* entry = PyList_GET_ITEM(hooks, at);
      Py_INCREF(entry);
      if (PySequence_DelItem(hooks, at) == 0 && PyList_Append(hooks, entry) != 0) {
        // Put back where it was rather than lost.
        PyList_Insert(hooks, at, entry);
      }
      Py_DECREF(entry);
    } else if (at < 0 && register_hook("threading", "_register_atexit", hook) != 0) {
      PyErr_Clear();
    }
  }
  Py_XDECREF(shutting_down);
  Py_XDECREF(hooks);
  Py_XDECREF(threading);
  PyErr_Clear();
}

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
  // The pools of the standard library register their own such hooks the
  // same way; a Python without it (or one already shutting down) still has
  // the atexit hook.
  g_threads_exit_hook = register_new_hook("threading", "_register_atexit", &g_threads_exit_hook_def);
  if (g_threads_exit_hook == nullptr) PyErr_Clear();
  PyObject* hook = register_new_hook("atexit", "register", &g_exit_hook_def);
  if (hook == nullptr) return -1;
  Py_DECREF(hook);
  // Also for forks that do not go through os.fork().
  if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) {
    PyErr_SetString(PyExc_RuntimeError, "korvane: pthread_atfork failed");
    return -1;
  }
  installed = true;
  return 0;
}

void keep_threads_exit_hook_first() {
  if (g_threads_exit_hook != nullptr) move_threads_exit_hook_last(g_threads_exit_hook);
}

bool exit_begun() noexcept { return g_exit_begun.load(); }

}  // namespace korvane::pybridge
