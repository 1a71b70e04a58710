#include "pybridge/bridge.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
// process ends.
Reapers& reapers() {
  static auto* instance = new Reapers;
  return *instance;
}

void reap(PyMergedFeedBridge* bridge) noexcept {
  try {
    // Returns once the callback that let the feed go has returned and its
    // thread has ended.
    if (bridge->stop_and_join(kJoinGraceMs)) {
      GilAcquire gil;
      delete bridge;
    } else {
      write_leak_line();
    }
  } catch (...) {
    // The join itself failed: the threads may still run, so the feed stays.
    write_leak_line();
  }
  Reapers& all = reapers();
  std::lock_guard lock(all.mutex);
  --all.running;
  all.cv.notify_all();
}

void wait_for_reapers() {
  Reapers& all = reapers();
  std::unique_lock lock(all.mutex);
  all.cv.wait(lock, [&all] { return all.running == 0; });
}

// Every bridge alive, for the exit hook. Never taken with the interpreter
// lock held: the hook holds it while it joins threads that may wait for
// the lock.
std::mutex g_live_mutex;
std::vector<PyMergedFeedBridge*> g_live;

void stop_live_feeds() {
  std::lock_guard lock(g_live_mutex);
  for (PyMergedFeedBridge* bridge : g_live) {
    if (!bridge->stop_and_join(kJoinGraceMs)) continue;  // a stuck callback: nothing more can be done
    bridge->feed->destroy_candles_and_sink();
  }
}

PyObject* exit_hook(PyObject*, PyObject*) {
  {
    GilRelease nogil;
    stop_live_feeds();
    wait_for_reapers();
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
  installed = true;
  return 0;
}

void dispose_bridge(PyMergedFeedBridge* bridge) noexcept {
  if (bridge->feed->on_own_thread()) {
    // Let go inside one of the feed's own callbacks (or by the collector
    // running there): the join has to wait until that callback has returned,
    // which this thread cannot do. A thread of its own finishes the job.
    Reapers& all = reapers();
    try {
      {
        std::lock_guard lock(all.mutex);
        ++all.running;
      }
      std::thread(reap, bridge).detach();
    } catch (...) {
      {
        std::lock_guard lock(all.mutex);
        --all.running;
      }
      write_leak_line();
    }
    return;
  }
  bool joined = false;
  {
    GilRelease nogil;
    try {
      joined = bridge->stop_and_join(kJoinGraceMs);
    } catch (...) {
      // The join itself failed: the threads may still run.
    }
    // A broker thread is still inside a callback or an event: the bridge
    // and its engine must outlive it, so they are never freed (the exit
    // hook still tries to join them).
    if (!joined) write_leak_line();
  }
  if (joined) delete bridge;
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
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc = PyErr_GetRaisedException();
#else
  PyObject* type = nullptr;
  PyObject* exc = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &exc, &traceback);
  PyErr_NormalizeException(&type, &exc, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(exc, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
#endif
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

  GilRelease nogil;
  std::lock_guard lock(g_live_mutex);
  g_live.push_back(this);
}

PyMergedFeedBridge::~PyMergedFeedBridge() {
  {
    GilRelease nogil;
    std::lock_guard lock(g_live_mutex);
    std::erase(g_live, this);
  }
  if (feed) {
    bool joined;
    {
      // Returns at once after the owner's join; the lock is let go anyway,
      // so that a broker thread waiting for it could still finish.
      GilRelease nogil;
      feed->stop();
      joined = feed->join_with_grace(5000);
    }
    if (!joined) {
      // A broker thread still runs and may call into this bridge, which is
      // going away now: nothing below would be safe, and nothing can wait.
      std::fputs("[korvane][FATAL] feed bridge destroyed while a worker is stuck in a callback\n", stderr);
      std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    }
    feed->on_state_change = nullptr;
    feed->on_tick = nullptr;
    {
      // The sink's worker may still write a log line, which needs the lock.
      GilRelease nogil;
      feed->destroy_candles_and_sink();
    }
    // Empties the remaining slots and every connection's callbacks, which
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
  GilAcquire gil;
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
}

void PyMergedFeedBridge::deliver_candles(const merge::CandleBatch& batch) {
  if (batch.empty()) return;
  if (auto* queue = candle_queue.get()) {
    thread_local merge::CandleBatch copy;
    copy = batch;
    queue->push(copy);
    return;
  }
  GilAcquire gil;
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
}

void PyMergedFeedBridge::deliver_event(PyObject* const& callable, const char* format, const std::string& broker,
                                       const char* data, std::size_t size) {
  GilAcquire gil;
  if (callable == nullptr) return;
  call_held(callable, Py_BuildValue(format, broker.data(), py_size(broker.size()), data, py_size(size)));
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
  GilAcquire gil;
  if (on_close == nullptr) return;
  call_held(on_close, Py_BuildValue("(s#)", broker.data(), py_size(broker.size())));
}

void PyMergedFeedBridge::deliver_stalled(const std::string& broker, std::uint32_t attempts) {
  GilAcquire gil;
  if (on_stalled == nullptr) return;
  call_held(on_stalled,
            Py_BuildValue("(s#I)", broker.data(), py_size(broker.size()), static_cast<unsigned int>(attempts)));
}

void PyMergedFeedBridge::deliver_log(const std::string& broker, int level, std::string_view text) {
  if (on_log.load(std::memory_order_relaxed) != nullptr) {
    GilAcquire gil;
    // Looked at again under the lock: it may have been unset meanwhile.
    if (PyObject* callable = on_log.load(std::memory_order_relaxed)) {
      call_held(callable, Py_BuildValue("(s#is#)", broker.data(), py_size(broker.size()), level, text.data(),
                                        py_size(text.size())));
      return;
    }
  }
  std::string line;
  line.reserve(broker.size() + 2 + text.size());
  line.append(broker).append(": ").append(text);
  write_log(level, 0, {}, line);
}

void PyMergedFeedBridge::notify_shutdown() {
  {
    GilAcquire gil;
    if (on_shutdown != nullptr) call_held(on_shutdown, PyTuple_New(0));
  }
  shut_down.store(true);
  wake_waiters();
}

void PyMergedFeedBridge::wake_waiters() { wake_waiter_list(waiter_mutex, waiters); }

void PyMergedFeedBridge::add_waiter(WaiterPipe& waiter) { register_waiter(waiter_mutex, waiters, waiter); }

void PyMergedFeedBridge::remove_waiter(WaiterPipe& waiter) { unregister_waiter(waiter_mutex, waiters, waiter); }

}  // namespace korvane::pybridge
