// The wait of MergedFeed.run(): sleeps until the feed has shut down, stops it
// on the first SIGINT or SIGTERM when asked to handle signals, then joins it.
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
// shutdown. With `handle_signals`, the first SIGINT or SIGTERM asks every
// broker to stop and waits at most `grace_ms` more before joining. Returns 0,
// the recorded signal, or kSignalsTaken; throws only what the join throws.
// Call with the interpreter lock released.
int wait_for_feed_shutdown(merge::MergedFeed& feed, const std::atomic<bool>& shut_down, const WaiterPipe& waiter,
                           bool handle_signals, int grace_ms);

}  // namespace korvane::pybridge
