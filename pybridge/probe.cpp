/*
 * Entry points for tests and the benchmark. They build ticks and candle batches, then push them
 * through a bridge's feed on a newly started thread that attaches and detaches as an engine thread
 * does, so the calling thread only waits in the join. raise_event dispatches one engine event.
 * deliver_ticks and deliver_ticks_timed repeat the tick slot and time it. build_tick_dicts times
 * only the dict conversion, on the caller's own thread. waiter_bytes counts the wake bytes one
 * event writes to a registered pipe. Every function that delivers dereferences bridge.feed, so the
 * bridge must have an engine.
 */
#include "pybridge/probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "engine/merged_feed.hpp"
#include "merge/frame_parser.hpp"
#include "pybridge/convert.hpp"
#include "pybridge/gil.hpp"

namespace korvane::pybridge::probe {

namespace {

// A thread that lives like an engine thread: one Python thread state from
// its first to its last call.
template <class Fn>
void run_on_engine_thread(Fn&& fn) {
  // fn is captured by reference; the join below keeps the caller's frame alive until the thread
  // has finished with it.
  std::thread thread([&fn] {
    // Attaching once before fn and detaching once after gives every call inside fn the same thread
    // state.
    attach_engine_thread();
    fn();
    detach_engine_thread();
  });
  thread.join();
}

}  // namespace

void set_text(merge::FieldMap& tick, const std::string& name, const std::string& value) { tick.set(name, value); }
void set_integer(merge::FieldMap& tick, const std::string& name, std::int64_t value) { tick.set(name, value); }
void set_real(merge::FieldMap& tick, const std::string& name, double value) { tick.set(name, value); }
void set_none(merge::FieldMap& tick, const std::string& name) { tick.set(name, std::monostate{}); }

merge::FieldMap parse_tick(const std::string& broker, const std::string& frame) {
  merge::InstrumentStates states;
  // Each call parses against empty instrument states, so nothing carries over from an earlier
  // call.
  auto tick = merge::parse_frame(broker, states, frame.data(), frame.size());
  if (!tick) throw std::invalid_argument("frame yields no tick");
  return std::move(*tick);
}

void push_candle(merge::CandleBatch& batch, const merge::Candle& candle) {
  // Capped at two candles: a third push throws and leaves the batch as it was.
  if (batch.size() >= 2) throw std::length_error("a candle batch holds at most two candles");
  batch.push_back(candle);
}

void raise_event(PyMergedFeedBridge& bridge, Event event, const std::string& broker, const std::string& text,
                 std::int64_t number, const merge::FieldMap& tick, const merge::CandleBatch& batch) {
  merge::MergedFeed& feed = *bridge.feed;
  run_on_engine_thread([&] {
    switch (event) {
      case Event::tick: feed.on_tick(tick); break;
      // Candles go through the bridge's own delivery, not a feed slot.
      case Event::candles: bridge.deliver_candles(batch); break;
      case Event::order: feed.on_order(broker, text.data(), text.size()); break;
      case Event::error: feed.on_error(broker, text.data(), text.size()); break;
      case Event::open: feed.on_open(broker, text.data(), text.size()); break;
      case Event::close: feed.on_close(broker); break;
      // number is narrowed here to uint32, and to int for log.
      case Event::stalled: feed.on_stalled(broker, static_cast<std::uint32_t>(number)); break;
      case Event::log: feed.on_log(broker, static_cast<int>(number), text); break;
      case Event::shutdown: feed.on_shutdown(); break;
      case Event::state_change: feed.on_state_change(); break;
    }
  });
}

std::int64_t deliver_ticks(PyMergedFeedBridge& bridge, const merge::FieldMap& tick, std::int64_t count) {
  merge::MergedFeed& feed = *bridge.feed;
  std::int64_t elapsed = 0;
  run_on_engine_thread([&] {
    // The clock starts inside the thread, so thread start and attach are not counted in the
    // result.
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < count; ++i) feed.on_tick(tick);
    elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  });
  return elapsed;
}

DeliveryTimes deliver_ticks_timed(PyMergedFeedBridge& bridge, const merge::FieldMap& tick, std::int64_t count,
                                  double rate, std::int64_t limit_ns) {
  using Clock = std::chrono::steady_clock;
  merge::MergedFeed& feed = *bridge.feed;
  DeliveryTimes times;
  run_on_engine_thread([&] {
    const auto start = Clock::now();
    const auto limit = start + std::chrono::nanoseconds(limit_ns);
    // rate 1000 gives a period of 1e6 ns, so tick i is due at start + i ms; a rate of 0 or less
    // turns pacing off.
    const double period_ns = rate > 0 ? 1e9 / rate : 0;
    auto now = start;
    std::int64_t i = 0;
    // The limit is checked only before each delivery, so the last one may end after it; limit_ns 0
    // delivers nothing.
    for (; i < count && now < limit; ++i) {
      if (period_ns > 0) {
        // Due times count from start, not from the previous tick, so a slow delivery does not push
        // the later ones back; the wait below is a busy spin.
        const auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(period_ns * static_cast<double>(i)));
        while (now < due) now = Clock::now();
      }
      const auto before = now;
      feed.on_tick(tick);
      now = Clock::now();
      const std::int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(now - before).count();
      times.longest_ns = std::max(times.longest_ns, took);
      // Over 100,000 ns (100 us) counts as slow.
      if (took > 100'000) {
        ++times.slow;
        times.slow_ns += took;
      }
    }
    // i is the number of ticks actually delivered, which is less than count when the limit stopped
    // the loop.
    times.delivered = i;
    times.elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  });
  return times;
}

// Runs on the caller's thread; returns -1 at the first null conversion, with the dicts built
// before it already dropped.
std::int64_t build_tick_dicts(const merge::FieldMap& tick, std::int64_t count) {
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < count; ++i) {
    PyObject* dict = tick_to_dict(tick);
    if (dict == nullptr) return -1;
    Py_DECREF(dict);
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

int waiter_bytes(PyMergedFeedBridge& bridge, Event event) {
  int fds[2];
  // Non-blocking, so the read loop below ends once the pipe is empty instead of blocking.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  WaiterPipe pipe{fds[0], fds[1]};
  {
    std::lock_guard lock(bridge.waiter_mutex);
    // The pipe lives on this stack frame, so it is taken off the list again before the function
    // returns.
    bridge.waiters.push_back(&pipe);
  }
  // raise_event joins its thread, so every wake written during the event is in the pipe when it
  // returns.
  raise_event(bridge, event, "b1", "", 0, {}, {});
  {
    std::lock_guard lock(bridge.waiter_mutex);
    bridge.waiters.erase(std::find(bridge.waiters.begin(), bridge.waiters.end(), &pipe));
  }
  int total = 0;
  char buf[64];
  // Reads until read returns 0 or -1 (EAGAIN once the pipe is empty), summing the bytes.
  for (ssize_t n; (n = ::read(pipe.read_fd, buf, sizeof buf)) > 0;) total += static_cast<int>(n);
  ::close(pipe.read_fd);
  ::close(pipe.write_fd);
  return total;
}

bool shut_down(const PyMergedFeedBridge& bridge) { return bridge.shut_down.load(); }

}  // namespace korvane::pybridge::probe
