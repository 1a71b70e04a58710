// Every bridge of the process, so that a feed left running when the program
// ends is stopped and joined before the interpreter begins to finalize
// (after that, an engine thread asking for the interpreter lock would be
// ended where it stands).
#pragma once

namespace korvane::pybridge {

class PyMergedFeedBridge;

// From the bridge's construction until it is destroyed; a leaked bridge
// stays listed. Interpreter lock held.
void track_bridge(PyMergedFeedBridge* bridge);
void untrack_bridge(PyMergedFeedBridge* bridge);

// Run by the module's exit hook, lock held: stops every listed feed's
// brokers, joins them with the lock released and, once joined, ends its
// candle building and its database sink (their threads would otherwise
// still run, and may call into Python, while the interpreter finalizes).
void stop_feeds_at_exit();

// Registers stop_feeds_at_exit with the interpreter's exit callbacks (the
// atexit module), which run after the non-daemon threads have been joined
// and before finalization begins. Returns 0, or -1 with a Python exception set.
int install_exit_hook();

}  // namespace korvane::pybridge
