// The end of a feed seen from Python: its release by the owner (joined and
// destroyed, finished by a reaper thread, or leaked), and its finalization
// when the collector finds the owner to be garbage.
#include <cstdio>
#include <exception>
#include <thread>

#include "pybridge/bridge.hpp"
#include "pybridge/bridge_lifetime.hpp"
#include "pybridge/gil.hpp"

namespace korvane::pybridge {

namespace {

void write_leak_line() noexcept {
  static constexpr char kLine[] = "[korvane][ERROR] a worker is stuck in a callback; leaking the feed\n";
  std::fwrite(kLine, 1, sizeof kLine - 1, stderr);
  std::fflush(stderr);
}

// Counts a reaper out on every way out of it, a forced unwind included.
class ReaperExit {
 public:
  ReaperExit() = default;
  ~ReaperExit() { reaper_ended(); }
  ReaperExit(const ReaperExit&) = delete;
  ReaperExit& operator=(const ReaperExit&) = delete;
};

void reap(PyMergedFeedBridge* bridge) {
  ReaperExit counted;
  // Returns once the callback that let the feed go has returned and its
  // thread has ended.
  if (!bridge->release_engine(kJoinGraceMs)) {
    report_leak(*bridge);
    return;
  }
  // After the exit hook nothing may ask for the interpreter lock; the
  // bridge and the Python references it holds stay.
  if (!python_calls_allowed()) return;
  GilAcquire gil;
  delete bridge;
}

// ---- the collection guard ------------------------------------------------

struct CollectionGuard {
  PyObject_HEAD
  PyMergedFeedBridge* bridge;
};

// Runs in the collector's finalizer pass, before it clears any object.
void guard_finalize(PyObject* self) {
  PyMergedFeedBridge* bridge = reinterpret_cast<CollectionGuard*>(self)->bridge;
  if (bridge == nullptr) return;
  // A finalizer must leave the exception being raised as it found it.
  PyObject* pending = take_python_exception();
  bridge->finalize_as_garbage();
  if (pending != nullptr) restore_python_exception(pending);
}

int guard_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

void guard_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot g_guard_slots[] = {
    {Py_tp_finalize, reinterpret_cast<void*>(guard_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(guard_traverse)},
    {Py_tp_dealloc, reinterpret_cast<void*>(guard_dealloc)},
    {0, nullptr},
};

PyType_Spec g_guard_spec = {
    "korvane.feed_merge._CollectionGuard",
    sizeof(CollectionGuard),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_guard_slots,
};

}  // namespace

void report_leak(PyMergedFeedBridge& bridge) noexcept {
  if (!bridge.leaked.exchange(true)) write_leak_line();
}

PyObject* new_collection_guard(PyMergedFeedBridge* bridge) {
  // Made once, under the lock, and kept for the life of the process.
  static PyObject* type = nullptr;
  if (type == nullptr && (type = PyType_FromSpec(&g_guard_spec)) == nullptr) return nullptr;
  auto* guard = PyObject_GC_New(CollectionGuard, reinterpret_cast<PyTypeObject*>(type));
  if (guard == nullptr) return nullptr;
  guard->bridge = bridge;
  PyObject_GC_Track(guard);
  return reinterpret_cast<PyObject*>(guard);
}

void detach_collection_guard(PyObject* guard) noexcept {
  if (guard != nullptr) reinterpret_cast<CollectionGuard*>(guard)->bridge = nullptr;
}

void PyMergedFeedBridge::finalize_as_garbage() {
  // Right after the finalizers the collector clears every object of the
  // owner's cycle, the callbacks with their closures, partials and
  // instances among them, and the code it runs meanwhile may let the lock
  // go. So the feed's threads are joined here, while the callbacks they
  // call are still whole; where that cannot be done (on one of the feed's
  // own threads, or a thread stuck in a callback) nothing of this feed
  // calls into Python from now on. A forked child has none of the threads.
  if (of_this_process() && !engine_released && !leaked.load() && python_calls_allowed() && !on_own_thread()) {
    GilRelease nogil;
    if (!release_engine(kJoinGraceMs)) report_leak(*this);
  }
  close_to_python();
}

void dispose_bridge(PyMergedFeedBridge* bridge) {
  // Made before this process was forked off: the threads it would join are
  // not in this process, and freeing it would wait for them. It is left
  // alone, silently.
  if (!bridge->of_this_process()) return;
  // A worker was found stuck in it and that was said; another wait would
  // only hold the program up.
  if (bridge->leaked.load()) return;
  // After the exit hook only what it joined is freed: any other feed may
  // have a thread that asked for the interpreter lock too late and waits
  // for the end of the process (its sink's worker, say).
  if (!python_calls_allowed() && !bridge->exit_joined) return;
  if (bridge->on_own_thread()) {
    // Let go inside one of the feed's own callbacks (or by the collector
    // running there): the join has to wait until that callback has returned,
    // which this thread cannot do. A thread of its own finishes the job.
    reaper_starting();
    try {
      std::thread(reap, bridge).detach();
    } catch (const std::exception&) {
      reaper_ended();
      report_leak(*bridge);
    }
    return;
  }
  bool released;
  {
    // Taking the lock back at the end of this scope may end a daemon thread
    // once the interpreter finalizes; the bridge is then simply not freed.
    GilRelease nogil;
    released = bridge->release_engine(kJoinGraceMs);
    // A broker thread is still inside a callback or an event: the bridge
    // and its engine must outlive it, so they are never freed (the exit
    // hook still tries to join them).
    if (!released) report_leak(*bridge);
  }
  if (released) delete bridge;
}

}  // namespace korvane::pybridge
