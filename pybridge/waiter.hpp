// Self-pipes that blocking waits sleep on: the bridge writes one byte to every
// registered pipe on each state change of the feed, the waiting thread polls
// its read end with the interpreter lock released.
#pragma once

#include <mutex>
#include <vector>

namespace korvane::pybridge {

// The descriptor pair of one waiter, as the bridge's waiter list holds it.
struct WaiterPipe {
  int read_fd = -1;
  int write_fd = -1;
};

using WaiterList = std::vector<const WaiterPipe*>;

// Creates the pipe of `fds` (non-blocking, close-on-exec), then appends it to
// `list` under `mutex`. Throws std::system_error ("korvane: pipe: ...") when
// the pipe cannot be made; a failure after that closes the pipe again.
void register_waiter(std::mutex& mutex, WaiterList& list, WaiterPipe& fds);
// Removes the entry of `fds` under `mutex`, then closes both ends, so a
// writer holding the list never sees a closed descriptor.
void unregister_waiter(std::mutex& mutex, WaiterList& list, WaiterPipe& fds);
// Writes one byte to every registered pipe; a full pipe drops it. errno is
// left as it was. Takes no lock but `mutex`.
void wake_waiter_list(std::mutex& mutex, const WaiterList& list);

// One blocking call's registration with a bridge (anything with
// add_waiter(WaiterPipe&) and remove_waiter(WaiterPipe&)): registered for the
// object's whole life, removed on every way out of the call.
template <class Bridge>
class BasicWaiter : public WaiterPipe {
 public:
  explicit BasicWaiter(Bridge& owner) : bridge(&owner) { owner.add_waiter(*this); }
  ~BasicWaiter() { bridge->remove_waiter(*this); }
  BasicWaiter(const BasicWaiter&) = delete;
  BasicWaiter& operator=(const BasicWaiter&) = delete;

  Bridge* bridge;
};

class PyMergedFeedBridge;
using Waiter = BasicWaiter<PyMergedFeedBridge>;

// Sleeps until the waiter (or, with `watch_signals`, the process-wide signal
// pipe) is readable or `timeout_ms` passes (-1: no limit), then empties both
// pipes. The bytes mean nothing: the caller re-checks what it waits for.
// Call with the interpreter lock released.
void poll_waiter(const WaiterPipe& waiter, int timeout_ms, bool watch_signals);

}  // namespace korvane::pybridge
