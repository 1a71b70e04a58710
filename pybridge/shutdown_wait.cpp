/*
 * Sleeps on the waiter pipe, and on the signal pipe as well when watching signals, until the owner
 * sets shut_down. The first recorded signal, or interrupted() returning true, stops the feed once
 * and fixes a deadline grace_ms ahead. Every path then joins the feed.
 */
#include "pybridge/shutdown_wait.hpp"

#include <chrono>
#include <climits>
#include <cstdint>

#include "engine/merged_feed.hpp"
#include "pybridge/signal_guard.hpp"

namespace korvane::pybridge {

int wait_for_feed_shutdown(merge::MergedFeed& feed, const std::atomic<bool>& shut_down, const WaiterPipe& waiter,
                           bool watch_signals, const std::function<bool()>& interrupted, int grace_ms) {
  using clock = std::chrono::steady_clock;
  bool stopping = false;
  clock::time_point deadline;
  while (!shut_down.load()) {
    if (!watch_signals) {
      poll_waiter(waiter, -1, false);
      continue;
    }
    if (!stopping) {
      if (recorded_signal.load() == 0 && !(interrupted && interrupted())) {
        // When interrupted is given, the sleep lasts at most kSignalRecheckMs so the callback is
        // checked again.
        poll_waiter(waiter, interrupted ? kSignalRecheckMs : -1, true);
        continue;
      }
      stopping = true;
      feed.stop();
      deadline = clock::now() + std::chrono::milliseconds(grace_ms);
    }
    const std::int64_t left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock::now()).count();
    // Under one full millisecond left (e.g. 0.7 ms) would give a 0 ms poll, so the loop ends
    // instead of spinning.
    if (left <= 999'999) break;  // grace over
    const std::int64_t ms = left / 1'000'000;
    poll_waiter(waiter, ms > INT_MAX ? INT_MAX : static_cast<int>(ms), true);
  }
  // The grace ran out: ask once more, then the join stops what is left.
  if (!shut_down.load()) feed.stop();
  feed.join_with_grace(5000);
  return watch_signals ? recorded_signal.load() : 0;
}

}  // namespace korvane::pybridge
