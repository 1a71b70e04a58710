// The wait of MergedFeed.run(): sleeps until the feed has shut down, stops it
// on the first SIGINT or SIGTERM when it handles signals, then joins it.
#pragma once

#include <atomic>
#include <functional>

#include "pybridge/waiter.hpp"

namespace korvane::merge {
class MergedFeed;
}

namespace korvane::pybridge {

// Results other than 0 or a signal number.
inline constexpr int kSignalsTaken = -3;   // another wait holds the handlers, or no signal pipe
inline constexpr int kInternalError = -4;  // an exception while waiting

// How long a wait that handles signals sleeps at most before it looks at the
// interpreter's own pending signals again. A signal that another thread
// began to handle with the interpreter's handler just as the wait put its
// own in place sets only the interpreter's flag and wakes nothing.
inline constexpr int kSignalRecheckMs = 100;

// `waiter` is registered with the feed's owner, which wakes it on every state
// change and sets `shut_down` (then wakes again) after the last broker's
// shutdown. With `watch_signals` the caller has put a record-mode
// SignalGuard in place: the first signal it records, or `interrupted`
// returning true, asks every broker to stop and waits at most `grace_ms`
// more before joining. Until then `interrupted` (when given) is called
// before the first sleep and after every wake, at least every
// kSignalRecheckMs. Returns the recorded signal (0 without signals or when
// none came); throws only what the join or `interrupted` throws. Call with
// the interpreter lock released.
int wait_for_feed_shutdown(merge::MergedFeed& feed, const std::atomic<bool>& shut_down, const WaiterPipe& waiter,
                           bool watch_signals, const std::function<bool()>& interrupted, int grace_ms);

}  // namespace korvane::pybridge
