// Entry points for the Python tests and the delivery benchmark: they drive
// the bridge's deliveries from a thread of its own, as an engine thread
// would, without a broker.
#pragma once

#include <cstdint>
#include <string>

#include "merge/candle.hpp"
#include "merge/field_map.hpp"
#include "pybridge/bridge.hpp"

namespace korvane::pybridge::probe {

// Builders of a FieldMap field by field (in any order).
void set_text(merge::FieldMap& tick, const std::string& name, const std::string& value);
void set_integer(merge::FieldMap& tick, const std::string& name, std::int64_t value);
void set_real(merge::FieldMap& tick, const std::string& name, double value);
void set_none(merge::FieldMap& tick, const std::string& name);

// The full tick that a broker's market-data frame parses into; throws
// std::invalid_argument when the frame yields none.
merge::FieldMap parse_tick(const std::string& broker, const std::string& frame);

void push_candle(merge::CandleBatch& batch, const merge::Candle& candle);

enum class Event : int {
  tick = 0,
  candles,
  order,
  error,
  open,
  close,
  stalled,
  log,
  shutdown,
  state_change,
};

// Raises one engine event through the bridge on a new engine-like thread and
// joins it. The caller must not hold the interpreter lock.
void raise_event(PyMergedFeedBridge& bridge, Event event, const std::string& broker, const std::string& text,
                 std::int64_t number, const merge::FieldMap& tick, const merge::CandleBatch& batch);

// Delivers `tick` `count` times through the engine's tick slot from one new
// engine thread; returns the nanoseconds the deliveries took. Without the lock.
std::int64_t deliver_ticks(PyMergedFeedBridge& bridge, const merge::FieldMap& tick, std::int64_t count);
// The same at an even pace of at most `rate` ticks per second (0: as fast as
// it goes), stopping early once `limit_ns` nanoseconds have passed; also
// times every single delivery. Without the lock.
struct DeliveryTimes {
  std::int64_t delivered = 0;
  std::int64_t elapsed_ns = 0;
  std::int64_t longest_ns = 0;  // the slowest single delivery
  std::int64_t slow = 0;        // deliveries that took over 100 us
  std::int64_t slow_ns = 0;     // and the time they took together
};
DeliveryTimes deliver_ticks_timed(PyMergedFeedBridge& bridge, const merge::FieldMap& tick, std::int64_t count,
                                  double rate, std::int64_t limit_ns);
// Builds and drops `count` tick dicts; nanoseconds. With the lock held.
std::int64_t build_tick_dicts(const merge::FieldMap& tick, std::int64_t count);

// Registers a pipe with the bridge's waiters, raises `event`, and returns the
// number of bytes the pipe received. Without the lock.
int waiter_bytes(PyMergedFeedBridge& bridge, Event event);

bool shut_down(const PyMergedFeedBridge& bridge);

}  // namespace korvane::pybridge::probe
