// The wait of MergedFeed.run(): sleeps until the feed has shut down, stops it
// on the first SIGINT or SIGTERM when it handles signals, then joins it.
#pragma once

#include <atomic>
#include <memory>

#include "pybridge/waiter.hpp"

namespace korvane::merge {
class MergedFeed;
}

namespace korvane::pybridge {

// Results other than 0 or a signal number.
inline constexpr int kSignalsTaken = -3;   // another wait holds the handlers, or no signal pipe
inline constexpr int kInternalError = -4;  // an exception while waiting

// `waiter` is registered with the feed's owner, which wakes it on every state
// change and sets `shut_down` (then wakes again) after the last broker's
// shutdown. With `watch_signals` the caller has put a record-mode
// SignalGuard in place: the first signal it records, or `stop_at_once`,
// asks every broker to stop and waits at most `grace_ms` more before
// joining. Returns the recorded signal (0 without signals or when none came);
// throws only what the join throws. Call with the interpreter lock released.
int wait_for_feed_shutdown(merge::MergedFeed& feed, const std::atomic<bool>& shut_down, const WaiterPipe& waiter,
                           bool watch_signals, bool stop_at_once, int grace_ms);

}  // namespace korvane::pybridge
