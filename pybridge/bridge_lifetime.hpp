// What the bridge's own files share about its lifetime: the list of live
// bridges that the exit hook works through, the count of reaper threads
// (each finishes the teardown of a feed let go on one of its own threads),
// and the leak report.
#pragma once

#include <cstdint>

namespace korvane::pybridge {

class PyMergedFeedBridge;

// How long a teardown waits for the feed's threads, per phase of the join.
inline constexpr std::int64_t kJoinGraceMs = 5000;

// Marks the bridge as leaked; the ERROR line is written once per bridge.
void report_leak(PyMergedFeedBridge& bridge) noexcept;

// The exit hook's list (exit_fork.cpp). A bridge is listed by its
// constructor and unlisted once its engine has been released; unlisting
// waits while the exit hook works on that bridge. Neither waits for the
// interpreter lock, so both may be called with it held or not.
void list_bridge(PyMergedFeedBridge* bridge);
void unlist_bridge(PyMergedFeedBridge* bridge);

// Reaper threads (exit_fork.cpp): counted in before one is started, and out
// on every way out of it; the exit hook waits until none is left.
void reaper_starting();
void reaper_ended() noexcept;
void wait_for_reapers();

}  // namespace korvane::pybridge
