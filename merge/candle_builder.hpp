// Builds OHLC candles with volume and open interest from merged ticks, for
// every configured timeframe, on buckets aligned to each exchange's anchor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "merge/candle.hpp"
#include "merge/feed_state.hpp"
#include "merge/field_map.hpp"
#include "merge/string_map.hpp"

namespace korvane::merge {

// What the caller knows of a tick's time besides its "ft".
struct CandleTime {
  // This machine's clock: "recently" is told by it.
  std::int64_t now = std::numeric_limits<std::int64_t>::max();
  // The latest feed time the tick's broker is trusted with.
  std::int64_t max_trusted_ft = std::numeric_limits<std::int64_t>::max();
  // The instrument's latest trusted feed time from the merge, including
  // ticks it did not pass on.
  std::optional<TrustedFeedTime> other;
  // For a tick whose "ft" is not trusted: the best estimate of its time.
  std::optional<std::int64_t> estimate;
};

class CandleBuilder {
 public:
  // See on_tick: how long the feed may go without a trusted feed time before
  // stamps ahead of this machine's clock are taken as they are.
  static constexpr std::int64_t kTrustedQuietS = 1;

  using EmitFn = std::function<void(const CandleBatch&)>;

  struct CandleState {
    std::int64_t time = 0;
    double open = 0, high = 0, low = 0, close = 0;
    std::int64_t volume = 0, open_interest = 0, oi_delta = 0;
    std::int64_t last_cum_volume = 0, last_open_interest = 0;
    bool is_open = false;
  };

  struct TimeframeState {
    CandleState current;
    CandleState previous;  // last closed candle: reference for volume and oi_delta
    bool previous_pending = false;
    // Its candles came from ticks stamped past the trusted time while no
    // trusted one came: the first trusted tick of an earlier bucket drops
    // the open one rather than being ignored.
    bool provisional = false;
    std::int64_t last_closed = -1;
    // Feed times [span_from, span_to) all fall in bucket `span_bucket` for
    // anchor `span_anchor`: most ticks skip the divisions of bucket_start.
    std::int64_t span_from = 0, span_to = 0;
    std::int64_t span_bucket = 0, span_anchor = 0;
  };

  struct InstrumentCandles {
    std::string exchange, token, trading_symbol;
    double last_price = 0;
    std::int64_t cum_volume = 0;
    // The cumulative volume before it last fell (a new day's counter): what
    // it held beyond the last candle's reference still counts, in the next
    // candle, when its own ticks came after that candle closed.
    std::int64_t fell_from = 0;
    std::int64_t open_interest = 0;
    std::int64_t anchor = 0;  // of `exchange`, looked up when it changes
    // The latest trusted feed time of its ticks, with this machine's clock
    // plus the trusted distance when it came: where a tick stamped too far
    // ahead goes.
    bool has_trusted_ft = false;
    TrustedFeedTime trusted;
    std::vector<TimeframeState> states;
  };

  struct Deadline {
    std::string instrument_key;
    std::size_t timeframe_index = 0;
    std::int64_t bucket = 0;
  };

  CandleBuilder(std::vector<TimeframeSpec> timeframes, EmitFn emit, ExchangeAnchors anchors);

  // Feeds one merged tick; emits what it causes. The caller holds the candle
  // mutex. When an emission throws, the later timeframes still get the tick
  // and the first exception is thrown at the end.
  //
  // A tick whose "ft" is later than `max_trusted_ft` (a stamp its broker's
  // own stamps do not bear out) goes by the best estimate of its time: the
  // latest of `estimate` and the instrument's trusted feed times (its
  // ticks', or `other`) that came within kTrustedQuietS of this machine's
  // clock. Without any, it goes by its own feed time, provisionally: the
  // first trusted tick of an earlier bucket drops the candle it opened
  // (never closed). Every candle closes once; a tick for a bucket already
  // closed, or older than the candle in progress, goes into the candle in
  // progress.
  void on_tick(const FieldMap& tick, const CandleTime& time);
  // As above, with this machine's clock taken as `max_trusted_ft` less the
  // trusted distance, and no estimate.
  void on_tick(const FieldMap& tick, std::int64_t max_trusted_ft = std::numeric_limits<std::int64_t>::max(),
               const std::optional<TrustedFeedTime>& other = std::nullopt);
  // Finalises every candle whose deadline is at or before `now` (epoch seconds).
  void finalize_due(std::int64_t now);

  // `provisional`: the tick goes by its own feed time although it is past
  // the trusted one (see on_tick).
  void update_timeframe(const std::string& key, const InstrumentCandles& instrument, std::size_t index,
                        const TimeframeSpec& spec, TimeframeState& state, std::int64_t t, std::int64_t anchor,
                        std::optional<double> price, bool provisional = false);

  // Bucket start of feed time `t` for period > 0 and `anchor`; nothing when it
  // does not fit 64 bits (a hostile feed time).
  static std::optional<std::int64_t> bucket_start(std::int64_t t, std::int64_t period, std::int64_t anchor);

  // Fixed for the builder's life: the states cache what they imply.
  const std::vector<TimeframeSpec> timeframes;
  EmitFn emit;
  const ExchangeAnchors anchors;
  StringMap<InstrumentCandles> instruments;
  std::multimap<std::int64_t, Deadline> deadlines;

 private:
  // The batch every emission fills, made once rather than per emission;
  // `emitting` tells a call from inside `emit` to use one of its own.
  CandleBatch scratch_;
  bool emitting_ = false;
  template <class Fill>
  void emit_with(Fill fill);
};

// Fills `c` in place (a batch slot: no temporary Candle to move).
void fill_candle(Candle& c, const std::string& exchange, const std::string& token,
                 const std::string& trading_symbol, std::int64_t period, const CandleBuilder::CandleState& state,
                 bool closed, bool live, bool is_new);
Candle make_candle(const std::string& exchange, const std::string& token, const std::string& trading_symbol,
                   std::int64_t period, const CandleBuilder::CandleState& state, bool closed, bool live,
                   bool is_new);

}  // namespace korvane::merge
