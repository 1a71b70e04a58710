// A plain model of the tick road (frame parser, tick merge, candle builder):
// ordered maps, every rule written out step by step, no shortcuts and no
// reuse of the road's own helpers. The differential test runs it beside the
// real road on random frames and compares every result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
  // for the wall clock. `changed`, when given, receives the market fields
  // the frame set anew (added, or given another value).
  std::optional<Fields> parse(std::string_view frame, std::int64_t now, std::set<std::string>* changed = nullptr);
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
  // `changed`: what the tick's frame set anew (Parser::parse).
  std::optional<Fields> merge(Fields tick, const std::set<std::string>& changed);
  void drop(const std::string& key);

 private:
  struct Record {
    bool started = false;
    std::int64_t ft = 0;
    std::array<std::map<std::string, std::vector<FieldValue>>, 2> passed;  // per kind and field, this second
    // (broker, kind, field) -> the pass that broker's changes of the field have caught up with
    std::map<std::tuple<std::string, int, std::string>, std::uint32_t> caught_up;
  };

  bool single_broker_;
  std::map<std::string, Record> records_;
  std::map<std::string, Fields> last_emitted_;
};

class Candles {
 public:
  Candles(std::vector<TimeframeSpec> timeframes, std::map<std::string, std::int64_t> anchors)
      : timeframes_(std::move(timeframes)), anchors_(std::move(anchors)) {}
  std::vector<Batch> on_tick(const Fields& tick);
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
  };
  struct Instrument {
    std::string exchange, token, trading_symbol;
    double last_price = 0;
    std::int64_t cum_volume = 0, open_interest = 0;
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
