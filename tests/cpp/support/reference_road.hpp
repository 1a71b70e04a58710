// A plain model of the tick road (frame parser, tick merge, candle builder):
// ordered maps, every rule written out step by step, no shortcuts and no
// reuse of the road's own helpers. The differential test runs it beside the
// real road on random frames and compares every result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "merge/candle.hpp"
#include "merge/field_map.hpp"

namespace korvane::reference {

using merge::Candle;
using merge::FieldValue;
using merge::TimeframeSpec;

using Fields = std::map<std::string, FieldValue>;
using Batch = std::vector<Candle>;

// Conversions of member values and texts.
std::optional<double> text_to_real(std::string_view text);
std::optional<std::int64_t> text_to_integer(std::string_view text);
bool is_meta(std::string_view key);

class Parser {
 public:
  explicit Parser(std::string broker) : broker_(std::move(broker)) {}

  // The instrument's full state after the frame, or nothing. `now` stands in
  // for the wall clock. `ft_sent`, when given, tells whether the frame
  // carried a valid "ft" of its own. An "ft" later than `max_trusted_ft` is
  // not kept as the broker's last.
  std::optional<Fields> parse(std::string_view frame, std::int64_t now, bool* ft_sent = nullptr,
                              std::int64_t max_trusted_ft = std::numeric_limits<std::int64_t>::max());
  void drop(const std::string& key);

 private:
  struct State {
    bool depth = false;
    Fields fields;
  };
  std::string broker_;
  std::map<std::string, State> states_;
  std::map<std::string, std::int64_t> last_ft_;
};

class Merge {
 public:
  explicit Merge(bool single_broker) : single_broker_(single_broker) {}
  // `broker`: the broker's number; `ft_sent`: whether the tick's frame had
  // its own "ft"; `now`: this machine's clock. `trusted` receives the
  // instrument's latest trusted feed time of all ticks and the trusted
  // limit when it came, or nothing.
  std::optional<Fields> merge(Fields tick, std::size_t broker, bool ft_sent, std::int64_t now,
                              std::optional<std::pair<std::int64_t, std::int64_t>>* trusted = nullptr);
  void drop(const std::string& key);
  // The broker's session ended.
  void release(std::size_t broker);
  // The broker was unsubscribed from these instruments.
  void release(std::size_t broker, const std::vector<std::string>& keys);

 private:
  struct Broker {
    int last_kind = -1;
    bool alternates = false;
    std::array<Fields, 2> kept;
    // Its ticks in a row with the same feed time and volume (as the clock
    // compares them).
    std::pair<std::int64_t, std::int64_t> key;
    std::uint64_t ticks_at_key = 0;
    // Per kind: its last volume, and the record's day when it came.
    std::array<std::optional<std::pair<std::int64_t, std::uint64_t>>, 2> volume;
    std::optional<std::int64_t> place;  // feed time of its last tick with a trusted one
    // Per kind: its volume fell on a tick without a trusted feed time, from
    // this volume, after its place then, in this day of the record.
    struct Fell {
      std::int64_t from_v;
      std::optional<std::int64_t> after;
      std::uint64_t day;
    };
    std::array<std::optional<Fell>, 2> fell;
    std::optional<std::int64_t> time;   // latest feed time of its ticks, trusted or not
  };
  struct Record {
    bool started = false;
    std::optional<std::int64_t> ft, v;  // the clock
    std::optional<std::int64_t> v_date;  // UTC date of the trusted feed time the volume came with
    std::int64_t v_arrival_date = 0;     // and of this machine's clock then
    bool orphaned = false;               // the brokers that showed the volume have gone
    std::optional<std::int64_t> v_before;  // the clock's volume before its last change
    std::vector<std::pair<std::string, FieldValue>> passed_here;  // the last 8 passed at this position
    std::uint64_t day = 0;   // how often the volume started afresh
    std::optional<std::pair<std::int64_t, std::int64_t>> trusted;  // latest trusted ft, and now + 3 then
    std::optional<std::size_t> leader;
    std::uint64_t leader_ticks = 0;
    std::map<std::size_t, Broker> brokers;
  };

  bool single_broker_;
  std::map<std::string, Record> records_;
  std::map<std::string, Fields> last_emitted_;
};

class Candles {
 public:
  Candles(std::vector<TimeframeSpec> timeframes, std::map<std::string, std::int64_t> anchors)
      : timeframes_(std::move(timeframes)), anchors_(std::move(anchors)) {}
  // A tick stamped later than `max_trusted_ft` goes by the latest of
  // `estimate` and the instrument's trusted stamps (its own ticks', or
  // `other`, with this machine's clock + 3 when it came) that came within a
  // second; without any, by its own stamp, provisionally. A tick of a
  // closed bucket, or older than the open candle, goes into the open one.
  std::vector<Batch> on_tick(const Fields& tick,
                             std::int64_t max_trusted_ft = std::numeric_limits<std::int64_t>::max(),
                             std::optional<std::pair<std::int64_t, std::int64_t>> other = std::nullopt,
                             std::optional<std::int64_t> estimate = std::nullopt);
  std::vector<Batch> finalize_due(std::int64_t now);
  void drop(const std::string& key) { instruments_.erase(key); }

 private:
  struct Slot {
    std::int64_t time = 0;
    double open = 0, high = 0, low = 0, close = 0;
    std::int64_t volume = 0, open_interest = 0, oi_delta = 0, last_cum_volume = 0, last_open_interest = 0;
    bool is_open = false;
  };
  struct Frame {
    Slot current, previous;
    bool previous_pending = false;
    std::int64_t last_closed = -1;
    bool provisional = false;  // its candles came from stamps ahead, before any trusted one
  };
  struct Instrument {
    std::string exchange, token, trading_symbol;
    double last_price = 0;
    std::int64_t cum_volume = 0, open_interest = 0;
    std::int64_t fell_from = 0;  // the cumulative volume before it last fell
    std::optional<std::pair<std::int64_t, std::int64_t>> trusted;  // latest trusted ft, and its limit then
    std::vector<Frame> frames;
  };
  struct Deadline {
    std::string key;
    std::size_t index;
    std::int64_t bucket;
  };
  Candle candle(const Instrument& inst, std::int64_t period, const Slot& s, bool closed, bool live, bool is_new) const;

  std::vector<TimeframeSpec> timeframes_;
  std::map<std::string, std::int64_t> anchors_;
  std::map<std::string, Instrument> instruments_;
  std::multimap<std::int64_t, Deadline> deadlines_;
};

}  // namespace korvane::reference
