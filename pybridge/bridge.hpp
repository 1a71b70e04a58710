// The bridge between the Python MergedFeed and the engine: it owns the
// engine, fills the engine's callback slots with functions that deliver each
// event to Python under the interpreter lock, keeps the waiter pipes that the
// blocking waits sleep on, and tears the engine down so that no engine thread
// ever calls into a destroyed bridge.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "merge/candle.hpp"
#include "merge/field_map.hpp"
#include "pybridge/async_queue.hpp"
#include "pybridge/py_records.hpp"
#include "pybridge/waiter.hpp"

namespace korvane::merge {
class MergedFeed;
}

namespace korvane::pybridge {

// Calls `callable` with `args` (a tuple, or null when building it failed with
// a Python error set) and prints any exception on standard error; an error of
// a Python callback never reaches the engine. Drops `args`. Lock held.
void call_python(PyObject* callable, PyObject* args);
// Prints the pending Python exception on standard error and clears it, as
// PyErr_Print does, except that a SystemExit does not end the process and
// sys.last_exc (with the exception's frames) is left as it was.
void print_python_error();
// The pending Python exception, normalised and taken out of the thread
// state (a new reference; null if none). Lock held.
PyObject* take_python_exception();
// Makes `exc` (a reference that is stolen) the pending exception. Lock held.
void restore_python_exception(PyObject* exc);

// The Python callbacks the bridge holds, in the order of its fields.
enum class CallbackSlot : int {
  on_tick = 0,
  on_order,
  on_error,
  on_open,
  on_close,
  on_stalled,
  on_shutdown,
  on_candle,
  on_log,
};

// Registers, once per process, the exit hooks that stop and join every live
// bridge's engine threads and end its candle sink: one that runs before the
// interpreter joins the program's non-daemon threads (a thread waiting in
// run() would otherwise hold the exit up), and an atexit hook for feeds
// made after it, before the interpreter begins to finalize: after that, a
// thread that waits for the interpreter lock would be ended on the spot.
// Once the first has run no feed may start; once the last has run, engine
// threads no longer call into Python (python_calls_allowed). Also makes a
// forked child forget its parent's feeds and signal handlers.
// 0, or -1 with a Python error set. Lock held.
int install_exit_hook();
// A thread pool's own exit hook joins its threads, and those hooks run in
// the reverse order of their registration: one registered after this
// module's (a pool made later, as asyncio makes its default one) would wait
// for a thread that waits in run() or wait_connected() for good. Moves the
// module's hook to the end of threading's list (the one entry it has there;
// the list does not grow however many waits there are), unless it is the
// last one already or those hooks have begun to run. Called when such a
// wait begins off the main thread; never fails. Lock held.
void keep_threads_exit_hook_first();
// Whether the first exit hook has begun; read with the lock held.
bool exit_begun() noexcept;

class PyMergedFeedBridge;

// The Python owner's release of its bridge, lock held: stops and joins the
// feed and destroys the bridge, or leaks it with an error line when a thread
// of the feed is stuck in a callback. On one of the feed's own threads (a
// callback let go of the feed) a thread of its own does that once the
// callback has returned; the exit hook waits for it. A bridge made in the
// process this one was forked from, or one the exit hook has already
// reported stuck, is left alone. Not noexcept: on a daemon thread, taking
// the lock back may end the thread once the interpreter finalizes.
void dispose_bridge(PyMergedFeedBridge* bridge);

class PyMergedFeedBridge {
 public:
  // Builds the engine (std::invalid_argument for a bad broker list) and fills
  // its slots. Python thread, lock held.
  explicit PyMergedFeedBridge(std::vector<PyBrokerSpec> specs);
  // Caller holds the lock. Stops and joins the engine first (with the lock
  // released) unless release_engine has done so; a thread that cannot be
  // joined ends the process. Not noexcept: dropping a callback may run a
  // finalizer that lets the lock go, and on a daemon thread taking it back
  // may end the thread once the interpreter finalizes.
  ~PyMergedFeedBridge() noexcept(false);
  PyMergedFeedBridge(const PyMergedFeedBridge&) = delete;
  PyMergedFeedBridge& operator=(const PyMergedFeedBridge&) = delete;

  // Candle building with these timeframes and anchors; before start().
  void configure_candles(std::vector<PyTimeframeSpec> timeframes, std::vector<PyExchangeAnchor> anchors);
  // The candle sink; its worker starts and connects at once.
  void configure_timescale(PyTimescaleParams params);

  // Replaces a Python callback (None or null unsets it). Lock held.
  void set_callback(CallbackSlot slot, PyObject* value);
  // For the owner's garbage-collector support: visits every callback
  // reference held here and the collection guard (tp_traverse), or drops
  // the callbacks (tp_clear). These references often close a cycle through
  // the owner (a callback that refers to the feed), which the collector can
  // only break if it sees them.
  int visit_callbacks(visitproc visit, void* arg) const;
  void clear_callbacks();

  // Control, on a Python thread. unsubscribe must run without the lock (it
  // waits for the engine's mutexes); the others keep it. start() throws
  // std::logic_error for a feed finalize_as_garbage has dealt with.
  void start();
  void stop();
  void subscribe(const std::vector<std::string>& instruments, bool depth, const std::string& target);
  void unsubscribe(const std::vector<std::string>& instruments, bool depth, const std::string& target);
  std::size_t broker_count() const noexcept;
  // Whether the calling thread is one of the feed's own (inside a callback).
  bool on_own_thread() const noexcept;
  // Stops every broker and joins the engine's threads; true when all are
  // joined (never on one of the feed's own threads). Without the lock.
  bool stop_and_join(std::int64_t grace_ms);
  // The part of the teardown that must run without the lock: stop_and_join,
  // then, once everything is joined, the bridge leaves the exit hook's list
  // and the candle builder and sink are ended (the sink's worker may still
  // deliver a log line). False, with nothing else done, when a thread is
  // stuck in a callback. Without the lock.
  bool release_engine(std::int64_t grace_ms);
  // False in a forked child for a bridge made by the parent.
  bool of_this_process() const noexcept;
  // Run by the collection guard's finalizer when the collector has found
  // the owner to be garbage, before it clears anything: joins the engine
  // (with the lock released; the callbacks are still whole and keep being
  // called meanwhile), then closes the bridge to Python. Where the join
  // cannot be done (on one of the feed's own threads, a thread stuck in a
  // callback) only the closing happens. Lock held.
  void finalize_as_garbage();
  // From now on no thread of the feed calls a Python callable: events are
  // dropped, log lines go to standard error. Lock held.
  void close_to_python() noexcept;
  // Whether events may still reach Python; a delivery that finds true looks
  // at its slot through live() once it holds the lock.
  bool delivers_to_python() const noexcept;

  // Asyncio queues, on the consumer's Python thread with the lock held.
  // enable_*: a new empty queue with the current settings, waking the
  // socket `socket_fd` through a duplicate descriptor of its own, replaces
  // the old one and its items; when it throws, nothing changes
  // (std::invalid_argument for a capacity below 1). Only before start().
  void enable_tick_queue(int socket_fd);
  void enable_candle_queue(int socket_fd);
  // Arm and disarm; nothing without a queue.
  void begin_ticks_wait() noexcept;
  void end_ticks_wait() noexcept;
  void begin_candles_wait() noexcept;
  void end_candles_wait() noexcept;
  // The oldest item converted (a tick dict; a candle dict or pair dict);
  // None when empty or without a queue; null with a Python exception when
  // the conversion fails (the item is gone).
  PyObject* pop_tick();
  PyObject* pop_candle();
  // Items lost to a full queue; 0 without a queue.
  std::uint64_t dropped_ticks() const noexcept;
  std::uint64_t dropped_candles() const noexcept;

  // Deliveries, on engine threads (lock not held on entry).
  void deliver_tick(const merge::FieldMap& tick);
  void deliver_candles(const merge::CandleBatch& batch);
  void deliver_order(const std::string& broker, const char* data, std::size_t size);
  void deliver_error(const std::string& broker, const char* data, std::size_t size);
  void deliver_open(const std::string& broker, const char* data, std::size_t size);
  void deliver_close(const std::string& broker);
  void deliver_stalled(const std::string& broker, std::uint32_t attempts);
  void deliver_log(const std::string& broker, int level, std::string_view text);
  void notify_shutdown();
  // One byte to every registered waiter; the lock is not taken.
  void wake_waiters();

  // A blocking wait's registration (Waiter's construction and destruction):
  // add_waiter throws std::system_error ("korvane: pipe: ...") when its
  // pipe cannot be made.
  void add_waiter(WaiterPipe& waiter);
  void remove_waiter(WaiterPipe& waiter);
  std::shared_ptr<merge::MergedFeed> feed;

  // Owned references (null: unset), replaced and read only under the lock.
  // on_log is also looked at without it, to send lines to standard error
  // without taking the lock when no Python on_log exists.
  PyObject* on_tick = nullptr;
  PyObject* on_order = nullptr;
  PyObject* on_error = nullptr;
  PyObject* on_open = nullptr;
  PyObject* on_close = nullptr;
  PyObject* on_stalled = nullptr;
  PyObject* on_shutdown = nullptr;
  PyObject* on_candle = nullptr;
  std::atomic<PyObject*> on_log{nullptr};

  // Asyncio queues, null until enabled. Read by the producers without a
  // lock, so they change only before start().
  std::unique_ptr<AsyncQueue<merge::FieldMap>> tick_queue;
  std::unique_ptr<AsyncQueue<merge::CandleBatch>> candle_queue;
  // The consumer's last popped item, whose storage the next pop hands back
  // to the producers. Used under the interpreter lock.
  merge::FieldMap popped_tick;
  merge::CandleBatch popped_candles;
  // The settings a queue is created with.
  std::int64_t tick_queue_capacity = 100000;
  bool tick_queue_overwrite = true;
  std::int64_t candle_queue_capacity = 100000;
  bool candle_queue_overwrite = true;

  // Set once, after the last broker's shutdown has been delivered.
  std::atomic<bool> shut_down{false};
  std::mutex waiter_mutex;
  WaiterList waiters;

  // The process that made the bridge; a forked child does not own it.
  const pid_t owner_pid = ::getpid();
  // Reported as stuck in a callback (the ERROR line is written once).
  std::atomic<bool> leaked{false};
  // Set by release_engine once it has done its work.
  bool engine_released = false;
  // Seen by the exit hook; under the hook's list mutex.
  bool exit_seen = false;
  // Joined by the exit hook, its candle sink ended.
  bool exit_joined = false;
  // Set by close_to_python, under the lock.
  std::atomic<bool> python_closed{false};
  // The collection guard (an owned reference), shown to the collector with
  // the callbacks and released with the bridge.
  PyObject* collection_guard = nullptr;

 private:
  // The slot's callable, or null once the bridge is closed to Python. Lock held.
  PyObject* live(PyObject* slot) const noexcept;
  void deliver_event(PyObject* const& slot, const char* format, const std::string& broker, const char* data,
                     std::size_t size);
};

}  // namespace korvane::pybridge
