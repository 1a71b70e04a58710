#include "pybridge/bridge.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <thread>
#include <utility>

#include "engine/merged_feed.hpp"
#include "merge/log.hpp"
#include "pybridge/convert.hpp"
#include "pybridge/gil.hpp"
#include "sink/timescale_sink.hpp"

namespace korvane::pybridge {

namespace {

std::uint8_t access_type_number(const std::string& text) {
  if (text == "WEB") return 1;
  if (text == "MOB") return 2;
  return 0;
}

merge::BrokerSpec to_broker_spec(PyBrokerSpec&& py) {
  merge::BrokerSpec spec;
  spec.credentials.ws_endpoint = std::move(py.ws_endpoint);
  spec.credentials.user_id = std::move(py.user_id);
  spec.credentials.token = std::move(py.token);
  spec.credentials.access_type = access_type_number(py.access_type);
  spec.credentials.verify_ssl = py.verify_ssl;
  spec.credentials.enable_ip_pinning = py.enable_ip_pinning;
  spec.options.idle_ping_ms = py.idle_ping_ms;
  spec.options.ping_reply_ms = py.ping_reply_ms;
  if (!py.ping_payload.empty()) spec.options.ping_payload = std::move(py.ping_payload);
  spec.options.min_log_level = py.min_log_level;
  spec.name = std::move(py.name);
  return spec;
}

// Calls a callback slot's callable with a reference of its own, so that a
// callback that replaces itself cannot free the callable while it runs.
void call_held(PyObject* callable, PyObject* args) {
  Py_INCREF(callable);
  call_python(callable, args);
  Py_DECREF(callable);
}

Py_ssize_t py_size(std::size_t size) { return static_cast<Py_ssize_t>(size); }

// How long a teardown waits for the feed's threads, per phase of the join.
constexpr std::int64_t kJoinGraceMs = 5000;

void write_leak_line() noexcept {
  static constexpr char kLine[] = "[korvane][ERROR] a worker is stuck in a callback; leaking the feed\n";
  std::fwrite(kLine, 1, sizeof kLine - 1, stderr);
  std::fflush(stderr);
}

// Marks the bridge as leaked; the ERROR line is written once per bridge.
void report_leak(PyMergedFeedBridge& bridge) noexcept {
  if (!bridge.leaked.exchange(true)) write_leak_line();
}

// Every bridge of this process that has not been released, for the exit
// hook, and the one the hook is working on, which stays listed (and alive)
// until the hook is done with it. The mutex is only ever held for a moment,
// never while joining or waiting for the interpreter lock, so it may be
// taken with that lock held.
struct LiveBridges {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<PyMergedFeedBridge*> list;
  PyMergedFeedBridge* hook_current = nullptr;
};

// Bridges whose Python object died on one of the feed's own threads, each
// being torn down by a reaper thread of its own. The exit hook waits for
// them: a reaper takes the interpreter lock, which must not happen once the
// interpreter finalizes.
struct Reapers {
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
};

// Never destroyed: a detached reaper may still be on its way out while the
// process ends. A forked child gets fresh ones (forget_parent_feeds).
LiveBridges* g_live = new LiveBridges;
Reapers* g_reapers = new Reapers;

// Set by the exit hook, with the interpreter lock held.
std::atomic<bool> g_exit_begun{false};

void list_bridge(PyMergedFeedBridge* bridge) {
  LiveBridges& live = *g_live;
  std::lock_guard lock(live.mutex);
  live.list.push_back(bridge);
}

// Once the exit hook is not working on it. Without the interpreter lock.
void unlist_bridge(PyMergedFeedBridge* bridge) {
  LiveBridges& live = *g_live;
  std::unique_lock lock(live.mutex);
  live.cv.wait(lock, [&] { return live.hook_current != bridge; });
  std::erase(live.list, bridge);
}

// In a forked child: the parent's feeds, and the threads that worked on
// them, are not in this process, and one of those threads may have held a
// lock of the old records at the fork.
void forget_parent_feeds() noexcept {
  if (auto* live = new (std::nothrow) LiveBridges) g_live = live;
  if (auto* all = new (std::nothrow) Reapers) g_reapers = all;
}

// Counts a reaper out on every way out of it, a forced unwind included.
class ReaperExit {
 public:
  ReaperExit() : all_(*g_reapers) {}
  ~ReaperExit() {
    std::lock_guard lock(all_.mutex);
    --all_.running;
    all_.cv.notify_all();
  }
  ReaperExit(const ReaperExit&) = delete;
  ReaperExit& operator=(const ReaperExit&) = delete;

 private:
  Reapers& all_;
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

void wait_for_reapers() {
  Reapers& all = *g_reapers;
  std::unique_lock lock(all.mutex);
  all.cv.wait(lock, [&all] { return all.running == 0; });
}

// The next listed bridge the exit hook has not seen, marked as its current
// one; null when none is left.
PyMergedFeedBridge* next_for_exit() {
  LiveBridges& live = *g_live;
  std::lock_guard lock(live.mutex);
  live.hook_current = nullptr;
  for (PyMergedFeedBridge* bridge : live.list) {
    if (bridge->exit_seen) continue;
    bridge->exit_seen = true;
    live.hook_current = bridge;
    break;
  }
  live.cv.notify_all();
  return live.hook_current;
}

// Joins every listed feed while its threads can still take the interpreter
// lock (their callbacks keep being called meanwhile), and ends its candle
// sink, whose worker would otherwise still write log lines through Python.
void stop_live_feeds() {
  while (PyMergedFeedBridge* bridge = next_for_exit()) {
    bool joined = false;
    try {
      joined = bridge->stop_and_join(kJoinGraceMs);
    } catch (const std::exception&) {
      // The join itself failed (a mutex): the threads may still run.
    }
    if (joined) {
      bridge->feed->destroy_candles_and_sink();
      bridge->exit_joined = true;
    } else {
      report_leak(*bridge);
    }
  }
}

PyObject* exit_hook(PyObject*, PyObject*) {
  // Under the interpreter lock, so a start() either ran before, and its
  // feed is joined below, or refuses.
  g_exit_begun.store(true);
  {
    GilRelease nogil;
    stop_live_feeds();
    wait_for_reapers();
    // The interpreter finalizes soon after this hook: a thread of a feed
    // that could not be joined must not ask for the lock any more.
    end_python_calls();
  }
  Py_RETURN_NONE;
}

PyMethodDef g_exit_hook_def = {"_korvane_stop_feeds", exit_hook, METH_NOARGS, nullptr};

}  // namespace

int install_exit_hook() {
  static bool installed = false;
  if (installed) return 0;
  PyObject* hook = PyCFunction_New(&g_exit_hook_def, nullptr);
  if (hook == nullptr) return -1;
  PyObject* atexit = PyImport_ImportModule("atexit");
  PyObject* result = atexit != nullptr ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(atexit);
  Py_DECREF(hook);
  if (result == nullptr) return -1;
  Py_DECREF(result);
  // Also for forks that do not go through os.fork().
  if (pthread_atfork(nullptr, nullptr, forget_parent_feeds) != 0) {
    PyErr_SetString(PyExc_RuntimeError, "korvane: pthread_atfork failed");
    return -1;
  }
  installed = true;
  return 0;
}

bool exit_begun() noexcept { return g_exit_begun.load(); }

void dispose_bridge(PyMergedFeedBridge* bridge) {
  // Made before this process was forked off: the threads it would join are
  // not in this process, and freeing it would wait for them. It is left
  // alone, silently.
  if (!bridge->of_this_process()) return;
  // The exit hook found a worker stuck in it and said so; another wait
  // would only hold the exit up.
  if (bridge->leaked.load()) return;
  // After the exit hook only what it joined is freed: any other feed may
  // have a thread that asked for the interpreter lock too late and waits
  // for the end of the process (its sink's worker, say).
  if (!python_calls_allowed() && !bridge->exit_joined) return;
  if (bridge->on_own_thread()) {
    // Let go inside one of the feed's own callbacks (or by the collector
    // running there): the join has to wait until that callback has returned,
    // which this thread cannot do. A thread of its own finishes the job.
    Reapers& all = *g_reapers;
    {
      std::lock_guard lock(all.mutex);
      ++all.running;
    }
    try {
      std::thread(reap, bridge).detach();
    } catch (const std::exception&) {
      {
        std::lock_guard lock(all.mutex);
        --all.running;
      }
      all.cv.notify_all();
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

PyObject* take_python_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
#endif
}

void print_python_error() {
  if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyErr_Print();
    return;
  }
  // PyErr_Print would end the process for a SystemExit. Raised by a callback
  // on an engine thread it ends nothing but that call, so it is shown like
  // any other exception: through sys.excepthook, or printed directly when
  // that is missing or fails.
  PyObject* exc = take_python_exception();
  PyObject* hook = PySys_GetObject("excepthook");  // borrowed
  PyObject* result = nullptr;
  PyObject* traceback_of = PyException_GetTraceback(exc);
  PyObject* shown_traceback = traceback_of != nullptr ? traceback_of : Py_None;
  if (hook != nullptr && hook != Py_None) {
    result = PyObject_CallFunctionObjArgs(hook, reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, shown_traceback,
                                          nullptr);
  }
  if (result == nullptr) {
    PyErr_Clear();
    PyErr_Display(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, shown_traceback);
  } else {
    Py_DECREF(result);
  }
  Py_XDECREF(traceback_of);
  Py_DECREF(exc);
}

void call_python(PyObject* callable, PyObject* args) {
  if (args == nullptr) {
    print_python_error();
    return;
  }
  if (callable == nullptr) {
    Py_DECREF(args);
    return;
  }
  PyObject* result = PyObject_CallObject(callable, args);
  if (result == nullptr) {
    print_python_error();
  } else {
    Py_DECREF(result);
  }
  Py_DECREF(args);
}

PyMergedFeedBridge::PyMergedFeedBridge(std::vector<PyBrokerSpec> specs) {
  std::vector<merge::BrokerSpec> engine_specs;
  engine_specs.reserve(specs.size());
  for (auto& spec : specs) engine_specs.push_back(to_broker_spec(std::move(spec)));
  feed = merge::MergedFeed::create(std::move(engine_specs));

  // Plain pointers to this bridge: it empties every slot before it dies.
  feed->on_state_change = [this] { wake_waiters(); };
  feed->on_tick = [this](const merge::FieldMap& tick) { deliver_tick(tick); };
  feed->on_order = [this](const std::string& b, const char* d, std::size_t n) { deliver_order(b, d, n); };
  feed->on_error = [this](const std::string& b, const char* d, std::size_t n) { deliver_error(b, d, n); };
  feed->on_open = [this](const std::string& b, const char* d, std::size_t n) { deliver_open(b, d, n); };
  feed->on_close = [this](const std::string& b) { deliver_close(b); };
  feed->on_stalled = [this](const std::string& b, std::uint32_t attempts) { deliver_stalled(b, attempts); };
  feed->on_shutdown = [this] { notify_shutdown(); };
  feed->on_log = [this](const std::string& b, int level, std::string_view text) { deliver_log(b, level, text); };
  feed->on_thread_start = attach_engine_thread;
  feed->on_thread_end = detach_engine_thread;

  list_bridge(this);
}

PyMergedFeedBridge::~PyMergedFeedBridge() noexcept(false) {
  if (feed) {
    if (!engine_released) {
      // Deleted directly rather than through dispose_bridge. The sink's
      // worker may still write a log line, which needs the lock.
      bool released;
      {
        GilRelease nogil;
        released = release_engine(kJoinGraceMs);
      }
      if (!released) {
        // A broker thread still runs and may call into this bridge, which
        // is going away now: nothing below would be safe, and nothing can
        // wait.
        std::fputs("[korvane][FATAL] feed bridge destroyed while a worker is stuck in a callback\n", stderr);
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
      }
    }
    // Empties the engine's slots and every connection's callbacks, which
    // hold the engine.
    feed->clear_callbacks();
    feed.reset();
  }
  waiters.clear();
  // With their items; each closes its wake descriptor.
  candle_queue.reset();
  tick_queue.reset();
  release_under_gil(on_log.exchange(nullptr));
  release_under_gil(std::exchange(on_candle, nullptr));
  release_under_gil(std::exchange(on_shutdown, nullptr));
  release_under_gil(std::exchange(on_stalled, nullptr));
  release_under_gil(std::exchange(on_close, nullptr));
  release_under_gil(std::exchange(on_open, nullptr));
  release_under_gil(std::exchange(on_error, nullptr));
  release_under_gil(std::exchange(on_order, nullptr));
  release_under_gil(std::exchange(on_tick, nullptr));
}

void PyMergedFeedBridge::configure_candles(std::vector<PyTimeframeSpec> timeframes,
                                           std::vector<PyExchangeAnchor> anchors) {
  std::vector<merge::TimeframeSpec> specs;
  specs.reserve(timeframes.size());
  for (const auto& tf : timeframes) {
    specs.push_back({tf.seconds, tf.live, tf.auto_finalize, tf.auto_finalize_grace_seconds});
  }
  merge::ExchangeAnchors map;
  for (auto& anchor : anchors) map[std::move(anchor.exchange)] = anchor.seconds;
  feed->set_candle_callback(
      std::move(specs), [this](const merge::CandleBatch& batch) { deliver_candles(batch); }, std::move(map));
}

void PyMergedFeedBridge::configure_timescale(PyTimescaleParams py) {
  merge::TimescaleParams params;
  params.host = std::move(py.host);
  params.port = py.port;
  params.dbname = std::move(py.dbname);
  params.user = std::move(py.user);
  params.password = std::move(py.password);
  params.table = std::move(py.table);
  params.connect_timeout_ms = py.connect_timeout_ms;
  // A capacity below 1 cannot hold a candle; the sink needs at least one slot.
  params.queue_capacity = py.queue_capacity < 1 ? 1 : static_cast<std::uint64_t>(py.queue_capacity);
  params.queue_overwrite = py.queue_overwrite;
  params.auto_bootstrap_schema = py.auto_bootstrap_schema;
  params.table_mode = py.table_mode == 1 ? 1 : 0;
  feed->configure_timescale(std::move(params));
}

void PyMergedFeedBridge::set_callback(CallbackSlot slot, PyObject* value) {
  if (value == Py_None) value = nullptr;
  Py_XINCREF(value);
  PyObject* old = nullptr;
  switch (slot) {
    case CallbackSlot::on_tick: old = std::exchange(on_tick, value); break;
    case CallbackSlot::on_order: old = std::exchange(on_order, value); break;
    case CallbackSlot::on_error: old = std::exchange(on_error, value); break;
    case CallbackSlot::on_open: old = std::exchange(on_open, value); break;
    case CallbackSlot::on_close: old = std::exchange(on_close, value); break;
    case CallbackSlot::on_stalled: old = std::exchange(on_stalled, value); break;
    case CallbackSlot::on_shutdown: old = std::exchange(on_shutdown, value); break;
    case CallbackSlot::on_candle: old = std::exchange(on_candle, value); break;
    case CallbackSlot::on_log: old = on_log.exchange(value); break;
  }
  // Last, once the slot no longer refers to it: dropping it may run Python code.
  Py_XDECREF(old);
}

int PyMergedFeedBridge::visit_callbacks(visitproc visit, void* arg) const {
  Py_VISIT(on_tick);
  Py_VISIT(on_order);
  Py_VISIT(on_error);
  Py_VISIT(on_open);
  Py_VISIT(on_close);
  Py_VISIT(on_stalled);
  Py_VISIT(on_shutdown);
  Py_VISIT(on_candle);
  Py_VISIT(on_log.load(std::memory_order_relaxed));
  return 0;
}

void PyMergedFeedBridge::clear_callbacks() {
  for (auto slot : {CallbackSlot::on_tick, CallbackSlot::on_order, CallbackSlot::on_error, CallbackSlot::on_open,
                    CallbackSlot::on_close, CallbackSlot::on_stalled, CallbackSlot::on_shutdown,
                    CallbackSlot::on_candle, CallbackSlot::on_log}) {
    set_callback(slot, nullptr);
  }
}

void PyMergedFeedBridge::start() { feed->start(); }

void PyMergedFeedBridge::stop() { feed->stop(); }

void PyMergedFeedBridge::subscribe(const std::vector<std::string>& instruments, bool depth,
                                   const std::string& target) {
  feed->subscribe(instruments, depth, target);
}

void PyMergedFeedBridge::unsubscribe(const std::vector<std::string>& instruments, bool depth,
                                     const std::string& target) {
  feed->unsubscribe(instruments, depth, target);
}

std::size_t PyMergedFeedBridge::broker_count() const noexcept { return feed->broker_count(); }

bool PyMergedFeedBridge::on_own_thread() const noexcept { return feed->on_own_thread(); }

bool PyMergedFeedBridge::stop_and_join(std::int64_t grace_ms) {
  feed->stop();
  // On one of the threads to be joined, that join could only time out.
  if (feed->on_own_thread()) return false;
  return feed->join_with_grace(grace_ms);
}

bool PyMergedFeedBridge::release_engine(std::int64_t grace_ms) {
  if (engine_released) return true;
  bool joined = false;
  try {
    joined = stop_and_join(grace_ms);
  } catch (const std::exception&) {
    // The join itself failed (a mutex): the threads may still run.
  }
  if (!joined) return false;
  unlist_bridge(this);
  feed->destroy_candles_and_sink();
  engine_released = true;
  return true;
}

bool PyMergedFeedBridge::of_this_process() const noexcept { return owner_pid == ::getpid(); }

void PyMergedFeedBridge::enable_tick_queue(int socket_fd) {
  tick_queue = std::make_unique<AsyncQueue<merge::FieldMap>>(socket_fd, tick_queue_capacity, tick_queue_overwrite);
}

void PyMergedFeedBridge::enable_candle_queue(int socket_fd) {
  candle_queue =
      std::make_unique<AsyncQueue<merge::CandleBatch>>(socket_fd, candle_queue_capacity, candle_queue_overwrite);
}

void PyMergedFeedBridge::begin_ticks_wait() noexcept {
  if (tick_queue) tick_queue->begin_wait();
}

void PyMergedFeedBridge::end_ticks_wait() noexcept {
  if (tick_queue) tick_queue->end_wait();
}

void PyMergedFeedBridge::begin_candles_wait() noexcept {
  if (candle_queue) candle_queue->begin_wait();
}

void PyMergedFeedBridge::end_candles_wait() noexcept {
  if (candle_queue) candle_queue->end_wait();
}

namespace {

// Pops into the consumer's previous item (whose storage goes back to the
// producers) and converts. The item is held in a local while it is
// converted: the conversion may run Python code (finalizers of a
// collection) that lets another thread pop meanwhile.
template <class Item, class Convert>
PyObject* pop_converted(AsyncQueue<Item>* queue, Item& previous, Convert convert) {
  if (queue == nullptr) Py_RETURN_NONE;
  Item item = std::move(previous);
  const bool popped = queue->pop(item);
  if (!popped) {
    previous = std::move(item);
    Py_RETURN_NONE;
  }
  PyObject* result = convert(item);
  previous = std::move(item);
  return result;
}

}  // namespace

PyObject* PyMergedFeedBridge::pop_tick() {
  return pop_converted(tick_queue.get(), popped_tick, [](const merge::FieldMap& t) { return tick_to_dict(t); });
}

PyObject* PyMergedFeedBridge::pop_candle() {
  return pop_converted(candle_queue.get(), popped_candles,
                       [](const merge::CandleBatch& b) { return candle_batch_to_py(b); });
}

std::uint64_t PyMergedFeedBridge::dropped_ticks() const noexcept {
  return tick_queue ? tick_queue->dropped_count() : 0;
}

std::uint64_t PyMergedFeedBridge::dropped_candles() const noexcept {
  return candle_queue ? candle_queue->dropped_count() : 0;
}

void PyMergedFeedBridge::deliver_tick(const merge::FieldMap& tick) {
  if (auto* queue = tick_queue.get()) {
    // Copied before the ring's lock, into storage the ring handed back.
    thread_local merge::FieldMap copy;
    copy = tick;
    queue->push(copy);
    return;
  }
  if (!python_calls_allowed()) return;
  with_gil([&] {
    PyObject* callable = on_tick;
    if (callable == nullptr) return;
    PyObject* args = PyTuple_New(1);
    if (args == nullptr) {
      print_python_error();
      return;
    }
    PyObject* dict = tick_to_dict(tick);
    if (dict == nullptr) {
      print_python_error();
      Py_DECREF(args);
      return;
    }
    PyTuple_SET_ITEM(args, 0, dict);
    call_held(callable, args);
  });
}

void PyMergedFeedBridge::deliver_candles(const merge::CandleBatch& batch) {
  if (batch.empty()) return;
  if (auto* queue = candle_queue.get()) {
    thread_local merge::CandleBatch copy;
    copy = batch;
    queue->push(copy);
    return;
  }
  if (!python_calls_allowed()) return;
  with_gil([&] {
    PyObject* callable = on_candle;
    if (callable == nullptr) return;
    PyObject* value = candle_batch_to_py(batch);
    if (value == nullptr) {
      print_python_error();
      return;
    }
    PyObject* args = PyTuple_New(1);
    if (args == nullptr) {
      print_python_error();
      Py_DECREF(value);
      return;
    }
    PyTuple_SET_ITEM(args, 0, value);
    call_held(callable, args);
  });
}

void PyMergedFeedBridge::deliver_event(PyObject* const& callable, const char* format, const std::string& broker,
                                       const char* data, std::size_t size) {
  if (!python_calls_allowed()) return;
  with_gil([&] {
    if (callable == nullptr) return;
    call_held(callable, Py_BuildValue(format, broker.data(), py_size(broker.size()), data, py_size(size)));
  });
}

void PyMergedFeedBridge::deliver_order(const std::string& broker, const char* data, std::size_t size) {
  deliver_event(on_order, "(s#s#)", broker, data, size);
}

void PyMergedFeedBridge::deliver_error(const std::string& broker, const char* data, std::size_t size) {
  deliver_event(on_error, "(s#s#)", broker, data, size);
}

void PyMergedFeedBridge::deliver_open(const std::string& broker, const char* data, std::size_t size) {
  deliver_event(on_open, "(s#s#)", broker, data, size);
}

void PyMergedFeedBridge::deliver_close(const std::string& broker) {
  if (!python_calls_allowed()) return;
  with_gil([&] {
    if (on_close == nullptr) return;
    call_held(on_close, Py_BuildValue("(s#)", broker.data(), py_size(broker.size())));
  });
}

void PyMergedFeedBridge::deliver_stalled(const std::string& broker, std::uint32_t attempts) {
  if (!python_calls_allowed()) return;
  with_gil([&] {
    if (on_stalled == nullptr) return;
    call_held(on_stalled,
              Py_BuildValue("(s#I)", broker.data(), py_size(broker.size()), static_cast<unsigned int>(attempts)));
  });
}

void PyMergedFeedBridge::deliver_log(const std::string& broker, int level, std::string_view text) {
  if (on_log.load(std::memory_order_relaxed) != nullptr && python_calls_allowed()) {
    bool delivered = false;
    with_gil([&] {
      // Looked at again under the lock: it may have been unset meanwhile.
      if (PyObject* callable = on_log.load(std::memory_order_relaxed)) {
        call_held(callable, Py_BuildValue("(s#is#)", broker.data(), py_size(broker.size()), level, text.data(),
                                          py_size(text.size())));
        delivered = true;
      }
    });
    if (delivered) return;
  }
  std::string line;
  line.reserve(broker.size() + 2 + text.size());
  line.append(broker).append(": ").append(text);
  write_log(level, 0, {}, line);
}

void PyMergedFeedBridge::notify_shutdown() {
  if (python_calls_allowed()) {
    with_gil([&] {
      if (on_shutdown != nullptr) call_held(on_shutdown, PyTuple_New(0));
    });
  }
  shut_down.store(true);
  wake_waiters();
}

void PyMergedFeedBridge::wake_waiters() { wake_waiter_list(waiter_mutex, waiters); }

void PyMergedFeedBridge::add_waiter(WaiterPipe& waiter) { register_waiter(waiter_mutex, waiters, waiter); }

void PyMergedFeedBridge::remove_waiter(WaiterPipe& waiter) { unregister_waiter(waiter_mutex, waiters, waiter); }

}  // namespace korvane::pybridge
