#include "pybridge/live_feeds.hpp"

#include <Python.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/merged_feed.hpp"
#include "merge/log.hpp"
#include "pybridge/bridge.hpp"

namespace korvane::pybridge {

namespace {

std::mutex live_mutex;
std::vector<PyMergedFeedBridge*> live_bridges;

PyObject* exit_hook(PyObject*, PyObject*) {
  stop_feeds_at_exit();
  Py_RETURN_NONE;
}

PyMethodDef exit_hook_def = {"_stop_feeds_at_exit", exit_hook, METH_NOARGS, nullptr};

}  // namespace

void track_bridge(PyMergedFeedBridge* bridge) {
  std::lock_guard lock(live_mutex);
  live_bridges.push_back(bridge);
}

void untrack_bridge(PyMergedFeedBridge* bridge) {
  std::lock_guard lock(live_mutex);
  auto it = std::find(live_bridges.begin(), live_bridges.end(), bridge);
  if (it != live_bridges.end()) live_bridges.erase(it);
}

void stop_feeds_at_exit() {
  // Engines, not bridges: while the lock is released below another thread
  // may deallocate a feed; the engine it owned stays valid through this copy.
  std::vector<std::shared_ptr<merge::MergedFeed>> feeds;
  {
    std::lock_guard lock(live_mutex);
    for (PyMergedFeedBridge* bridge : live_bridges)
      if (bridge->feed) feeds.push_back(bridge->feed);
  }
  if (feeds.empty()) return;
  Py_BEGIN_ALLOW_THREADS
  try {
    for (auto& feed : feeds) feed->stop();
    for (auto& feed : feeds)
      if (feed->join_with_grace(5000)) feed->destroy_candles_and_sink();
  } catch (const std::exception& e) {
    write_log(kLogError, 0, {}, e.what());
  }
  Py_END_ALLOW_THREADS
  // The last reference may be ours when the bridge went away meanwhile; its
  // callbacks are empty by then, so the engine's teardown calls no Python.
  feeds.clear();
}

int install_exit_hook() {
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (!atexit) return -1;
  PyObject* hook = PyCFunction_New(&exit_hook_def, nullptr);
  PyObject* result = hook ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(result);
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  return result ? 0 : -1;
}

}  // namespace korvane::pybridge
