// The end of a feed seen from Python: its release by the owner (joined and
// destroyed, finished by a reaper thread, or leaked).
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

}  // namespace

void report_leak(PyMergedFeedBridge& bridge) noexcept {
  if (!bridge.leaked.exchange(true)) write_leak_line();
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
