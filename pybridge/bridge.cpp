// The bridge itself: its construction and destruction, the settings and
// callbacks it keeps, the control of its engine and the asyncio queues.
// Delivery into Python is delivery.cpp; the end of a feed seen from Python
// is lifecycle.cpp; the end of the process and forks are exit_fork.cpp.
#include "pybridge/bridge.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "engine/merged_feed.hpp"
#include "pybridge/bridge_lifetime.hpp"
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

}  // namespace

PyMergedFeedBridge::PyMergedFeedBridge(std::vector<PyBrokerSpec> specs) {
  std::vector<merge::BrokerSpec> engine_specs;
  engine_specs.reserve(specs.size());
  for (auto& spec : specs) engine_specs.push_back(to_broker_spec(std::move(spec)));
  feed = merge::MergedFeed::create(std::move(engine_specs));
  collection_guard = new_collection_guard(this);
  if (collection_guard == nullptr) {
    PyErr_Clear();
    throw std::bad_alloc();
  }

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
  detach_collection_guard(collection_guard);
  release_under_gil(std::exchange(collection_guard, nullptr));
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
  Py_VISIT(collection_guard);
  return 0;
}

void PyMergedFeedBridge::clear_callbacks() {
  for (auto slot : {CallbackSlot::on_tick, CallbackSlot::on_order, CallbackSlot::on_error, CallbackSlot::on_open,
                    CallbackSlot::on_close, CallbackSlot::on_stalled, CallbackSlot::on_shutdown,
                    CallbackSlot::on_candle, CallbackSlot::on_log}) {
    set_callback(slot, nullptr);
  }
}

void PyMergedFeedBridge::start() {
  // Only a feed that the collector finalized and a finalizer then brought
  // back gets here: its threads were joined, or may no longer call Python.
  if (engine_released || python_closed.load())
    throw std::logic_error("MergedFeed.start() called on a feed the garbage collector has finalized");
  feed->start();
}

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

}  // namespace korvane::pybridge
