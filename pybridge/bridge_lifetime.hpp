// What the bridge's own files share about its lifetime: the list of live
// bridges that the exit hooks work through, the count of reaper threads
// (each finishes the teardown of a feed let go on one of its own threads),
// the collection guard that tells a bridge when the collector has found its
// owner to be garbage, and the leak report.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace korvane::pybridge {

class PyMergedFeedBridge;

// How long a teardown waits for the feed's threads, per phase of the join.
inline constexpr std::int64_t kJoinGraceMs = 5000;

// Marks the bridge as leaked; the ERROR line is written once per bridge.
void report_leak(PyMergedFeedBridge& bridge) noexcept;

// The exit hooks' list (exit_fork.cpp). A bridge is listed by its
// constructor and unlisted once its engine has been released; unlisting
// waits while an exit hook works on that bridge. Neither waits for the
// interpreter lock, so both may be called with it held or not.
void list_bridge(PyMergedFeedBridge* bridge);
void unlist_bridge(PyMergedFeedBridge* bridge);

// Reaper threads (exit_fork.cpp): counted in before one is started, and out
// on every way out of it; the exit hooks wait until none is left.
void reaper_starting();
void reaper_ended() noexcept;
void wait_for_reapers();

// A new collection guard for `bridge` (a new reference), or null with a
// Python error set. The bridge holds it and shows it to the collector with
// its callbacks: the guard can only be garbage together with the bridge's
// owner, and its finalizer then runs PyMergedFeedBridge::finalize_as_garbage
// before the collector clears anything. Lock held.
PyObject* new_collection_guard(PyMergedFeedBridge* bridge);
// Cuts the guard off from its bridge, which is going away. Lock held.
void detach_collection_guard(PyObject* guard) noexcept;

}  // namespace korvane::pybridge
