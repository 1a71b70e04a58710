/*
 * Builds open-high-low-close candles per instrument and per timeframe from merged ticks. on_tick
 * reads the tick's fields in one pass and updates the instrument's running last price, cumulative
 * volume and open interest. It then chooses the time to bucket by: the feed time if trusted,
 * otherwise a recent trusted or estimated time. Each timeframe then gets the tick through
 * update_timeframe, which rolls candles and emits batches through emit_with. Auto-finalized
 * timeframes queue deadlines that finalize_due closes once the given time reaches them.
 */
#include "merge/candle_builder.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include <cxxabi.h>

namespace korvane::merge {

namespace {

using i128 = __int128;

// Rounds toward negative infinity: for -7 / 2, q is -3 and the remainder -1 has a sign unlike b's,
// so q becomes -4.
i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool fits_int64(i128 v) {
  return v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max();
}

// With t and anchor below 2^60 in magnitude and 0 < period < 2^60, every sum and product in
// bucket_span stays within 64 bits.
constexpr std::int64_t kSafe = std::int64_t{1} << 60;

// Floor division for b > 0.
std::int64_t fdiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && (a < 0)); }

// A bucket start plus the half-open range [from, to) of feed times that share it; update_timeframe
// caches it so that most ticks need no division.
struct BucketSpan {
  std::int64_t bucket, from, to;
};

// bucket_start(t, period, anchor) and the feed times around `t` that share
// it: those of the same UTC day (the day fixes the grid) and the same period.
// Nothing outside the range where 64 bits cannot overflow.
std::optional<BucketSpan> bucket_span(std::int64_t t, std::int64_t period, std::int64_t anchor) {
  // period must be positive here, since fdiv divides by it; update_timeframe checks this before
  // calling.
  if (!(t > -kSafe && t < kSafe && anchor > -kSafe && anchor < kSafe && period < kSafe)) return std::nullopt;
  const std::int64_t utc_day = 86400 * fdiv(t, 86400);
  const std::int64_t day = utc_day + anchor;
  // The grid starts at the day's anchor and runs both ways. For t = 90000, anchor 13500 and period
  // 60: day is 99900, fdiv(-9900, 60) is -165, and the bucket is 90000.
  const std::int64_t bucket = day + period * fdiv(t - day, period);
  // Clipped to the UTC day because the next day has its own grid origin; in the example the span
  // is [90000, 90060).
  return BucketSpan{bucket, std::max(bucket, utc_day), std::min(bucket + period, utc_day + 86400)};
}

// The bucket's end plus grace, summed in 128 bits and clamped, so buckets near the 64-bit limits
// still give an ordered deadline.
std::int64_t saturating_deadline(std::int64_t bucket, std::int64_t period, std::int64_t grace) {
  const i128 d = static_cast<i128>(bucket) + period + grace;
  if (d > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (d < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

// Fills the reused scratch_ batch and hands it to emit. If emit re-enters the builder and emits
// again, a local batch is used so the batch still being read is not overwritten. emitting_ is
// cleared on a throw as well, so later emissions use scratch_ again.
template <class Fill>
void CandleBuilder::emit_with(Fill fill) {
  if (emitting_) {
    CandleBatch own;
    fill(own);
    emit(own);
    return;
  }
  scratch_.clear();
  fill(scratch_);
  emitting_ = true;
  try {
    emit(scratch_);
  } catch (...) {
    emitting_ = false;
    throw;
  }
  emitting_ = false;
}

CandleBuilder::CandleBuilder(std::vector<TimeframeSpec> timeframes_in, EmitFn emit_in, ExchangeAnchors anchors_in)
    : timeframes(std::move(timeframes_in)), emit(std::move(emit_in)), anchors(std::move(anchors_in)) {}

// Sets every member of the candle, as CandleBatch::emplace_back requires of a reused slot.
void fill_candle(Candle& c, const std::string& exchange, const std::string& token,
                 const std::string& trading_symbol, std::int64_t period, const CandleBuilder::CandleState& state,
                 bool closed, bool live, bool is_new) {
  c.exchange = exchange;
  c.token = token;
  c.trading_symbol = trading_symbol;
  c.period = period;
  c.time = state.time;
  c.open = state.open;
  c.high = state.high;
  c.low = state.low;
  c.close = state.close;
  c.volume = state.volume;
  c.open_interest = state.open_interest;
  c.oi_delta = state.oi_delta;
  c.closed = closed;
  c.live = live;
  c.is_new = is_new;
}

Candle make_candle(const std::string& exchange, const std::string& token, const std::string& trading_symbol,
                   std::int64_t period, const CandleBuilder::CandleState& state, bool closed, bool live,
                   bool is_new) {
  Candle c;
  fill_candle(c, exchange, token, trading_symbol, period, state, closed, live, is_new);
  return c;
}

namespace {

void fill_candle(Candle& c, const CandleBuilder::InstrumentCandles& inst, std::int64_t period,
                 const CandleBuilder::CandleState& state, bool closed, bool live, bool is_new) {
  fill_candle(c, inst.exchange, inst.token, inst.trading_symbol, period, state, closed, live, is_new);
}

}  // namespace

std::optional<std::int64_t> CandleBuilder::bucket_start(std::int64_t t, std::int64_t period, std::int64_t anchor) {
  // Every real feed time: no intermediate value can overflow 64 bits.
  if (const auto span = bucket_span(t, period, anchor)) return span->bucket;
  // Otherwise in 128 bits: any 64-bit feed time and anchor is valid input.
  const i128 day = 86400 * floor_div(t, 86400) + anchor;
  // Same arithmetic as bucket_span, in 128 bits; period must be nonzero.
  const i128 bucket = day + static_cast<i128>(period) * floor_div(static_cast<i128>(t) - day, period);
  // nullopt when the bucket start cannot be represented, for example near the 64-bit limits with a
  // large anchor.
  if (!fits_int64(bucket)) return std::nullopt;
  return static_cast<std::int64_t>(bucket);
}

void CandleBuilder::on_tick(const FieldMap& tick, std::int64_t max_trusted_ft,
                            const std::optional<TrustedFeedTime>& other) {
  CandleTime time;
  time.max_trusted_ft = max_trusted_ft;
  // Takes max_trusted_ft to be this machine's time plus kTrustedFeedTimeAheadS and recovers that
  // time from it.
  time.now = seconds_after(max_trusted_ft, -kTrustedFeedTimeAheadS);
  time.other = other;
  on_tick(tick, time);
}

void CandleBuilder::on_tick(const FieldMap& tick, const CandleTime& time) {
  // Without timeframes or a callback, the tick leaves no state at all.
  if (timeframes.empty() || !emit) return;
  // The fields a candle reads, in one pass over the tick instead of a search each.
  std::string_view e, tk, ts;
  std::optional<std::int64_t> ft, v, oi;
  std::optional<double> lp;
  // A field of the wrong type is ignored; if a name repeats, its last well-typed value wins.
  for (const auto& [name, value] : tick) {
    const auto* text = std::get_if<std::string>(&value);
    const auto* integer = std::get_if<std::int64_t>(&value);
    switch (name.id()) {
      case name_id::e:
        if (text != nullptr) e = *text;
        break;
      case name_id::tk:
        if (text != nullptr) tk = *text;
        break;
      case name_id::ts:
        if (text != nullptr) ts = *text;
        break;
      case name_id::ft:
        if (integer != nullptr) ft = *integer;
        break;
      case name_id::v:
        if (integer != nullptr) v = *integer;
        break;
      case name_id::oi:
        if (integer != nullptr) oi = *integer;
        break;
      case name_id::lp:
        if (const auto* real = std::get_if<double>(&value)) lp = *real;
        break;
      default: break;
    }
  }
  // A tick without an integer ft is dropped before any instrument state changes.
  if (!ft) return;

  const InstrumentKeyText key_text(e, tk);
  const std::string_view key = key_text.view();

  auto it = instruments.find(key);
  if (it == instruments.end()) {
    InstrumentCandles fresh;
    if (auto a = anchors.find(e); a != anchors.end()) fresh.anchor = a->second;
    fresh.exchange.assign(e);
    it = instruments.emplace(key, std::move(fresh)).first;
  }
  InstrumentCandles& inst = it->second;
  // Keeps states index-aligned with timeframes, which Deadline::timeframe_index relies on.
  if (inst.states.size() != timeframes.size()) inst.states.resize(timeframes.size());

  if (inst.exchange != e) {
    inst.exchange.assign(e);
    const auto a = anchors.find(e);
    inst.anchor = a == anchors.end() ? 0 : a->second;
  }
  if (inst.token != tk) inst.token.assign(tk);
  // An empty ts keeps the symbol seen before.
  if (!ts.empty() && inst.trading_symbol != ts) inst.trading_symbol.assign(ts);

  // A zero or negative price, volume or open interest is ignored, and the last positive value
  // stays.
  if (lp && *lp > 0) inst.last_price = *lp;
  if (v && *v > 0) {
    // A fall in cumulative volume, as at a reset, records the level it fell from; update_timeframe
    // adds that to the volume.
    if (*v < inst.cum_volume) inst.fell_from = inst.cum_volume;
    inst.cum_volume = *v;
  }
  if (oi && *oi > 0) inst.open_interest = *oi;

  // The time the tick is bucketed by.
  std::int64_t t = *ft;
  bool provisional = false;
  // mark is this machine's time in max_trusted_ft terms; recent() accepts a stored mark no more
  // than kTrustedQuietS behind it.
  const std::int64_t mark = seconds_after(time.now, kTrustedFeedTimeAheadS);
  const auto recent = [mark](std::int64_t when) { return static_cast<i128>(mark) - when <= kTrustedQuietS; };
  // A trusted feed time is used as is; the instrument keeps its highest trusted feed time and the
  // mark at which it was last refreshed.
  if (t <= time.max_trusted_ft) {
    if (!inst.has_trusted_ft || t > inst.trusted.ft) inst.trusted.ft = t;
    inst.trusted.max_trusted_ft = mark;
    inst.has_trusted_ft = true;
  } else {
    std::optional<std::int64_t> at;
    if (inst.has_trusted_ft && recent(inst.trusted.max_trusted_ft)) at = inst.trusted.ft;
    if (time.other && recent(time.other->max_trusted_ft) && (!at || time.other->ft > *at)) at = time.other->ft;
    if (time.estimate) {
      const std::int64_t estimate = std::min(*time.estimate, t);
      if (!at || estimate > *at) at = estimate;
    }
    if (at) {
      t = *at;
    } else {
      provisional = true;  // nothing better known: take it as it is
    }
  }

  std::optional<double> price;
  // No price until some tick brought a positive one; without it, no candle can open.
  if (inst.last_price > 0) price = inst.last_price;

  // An emission that throws (the candle callback, the sink) must not keep
  // the tick from the later timeframes: the first exception goes on once
  // every timeframe has the tick.
  std::exception_ptr failure;
  for (std::size_t i = 0; i < timeframes.size(); ++i) {
    try {
      update_timeframe(it->first, inst, i, timeframes[i], inst.states[i], t, inst.anchor, price, provisional);
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void CandleBuilder::update_timeframe(const std::string& key, const InstrumentCandles& inst, std::size_t index,
                                     const TimeframeSpec& spec, TimeframeState& state, std::int64_t t,
                                     std::int64_t anchor, std::optional<double> price, bool provisional) {
  const std::int64_t period = spec.seconds;
  if (period <= 0) return;
  std::int64_t bucket = 0;
  // A cache hit also needs the same anchor, because a new anchor shifts the grid.
  if (t >= state.span_from && t < state.span_to && anchor == state.span_anchor) {
    bucket = state.span_bucket;
  } else if (const auto span = bucket_span(t, period, anchor)) {
    bucket = span->bucket;
    state.span_from = span->from;
    state.span_to = span->to;
    state.span_bucket = bucket;
    state.span_anchor = anchor;
  } else {
    // Outside the safe range the bucket is computed but not cached; the tick is skipped for this
    // timeframe if the bucket cannot be represented.
    const auto bucket_opt = bucket_start(t, period, anchor);
    if (!bucket_opt) return;
    bucket = *bucket_opt;
  }
  // state.provisional marks a candle opened by a provisional tick. The first trusted tick then
  // drops any open candle that lies after its bucket.
  if (state.provisional && !provisional) {
    // The first trusted time: a candle that stamps taken as they were opened
    // after it goes, unclosed. Candles already closed stay closed.
    if (state.current.is_open && state.current.time > bucket) {
      state.current = CandleState{};
      state.previous_pending = false;
    }
    state.provisional = false;
  }
  CandleState& cur = state.current;
  // A late tick joins the open candle. Example: current candle 120, last_closed 60, tick bucket
  // 60, so it updates candle 120. With no open candle, the tick is dropped.
  if (bucket <= state.last_closed || (cur.is_open && cur.time > bucket)) {
    // Its candle is closed, or older than the one in progress: each candle
    // closes once, and the tick goes into the candle in progress, if any.
    if (!cur.is_open) return;
    bucket = cur.time;
  }

  bool opened = false;
  // Callers reach this only with a price: the first branch checks it, and a candle is open only
  // after a price was seen; last_price is never cleared here.
  auto open_candle = [&] {
    cur = CandleState{};
    state.provisional = provisional;
    cur.time = bucket;
    cur.open = cur.high = cur.low = cur.close = *price;
    cur.is_open = true;
    // Every candle opened on an auto-finalized timeframe queues a deadline for finalize_due, at
    // its bucket's end plus the grace.
    if (spec.auto_finalize) {
      deadlines.emplace(saturating_deadline(bucket, period, spec.auto_finalize_grace_seconds),
                        Deadline{key, index, bucket});
    }
    opened = true;
  };

  if (!cur.is_open) {
    if (!price) return;
    open_candle();
  } else if (cur.time < bucket) {
    // The rolled candle waits in previous until it is emitted below, and last_closed makes later
    // ticks for it fall into the new candle.
    state.previous = cur;
    state.previous_pending = true;
    state.last_closed = cur.time;
    open_candle();
  } else {
    cur.close = *price;
    if (*price > cur.high) cur.high = *price;
    if (*price < cur.low) cur.low = *price;
  }

  const std::int64_t c = inst.cum_volume;
  const std::int64_t r = state.previous.last_cum_volume;
  // Volume comes from the cumulative volume since the previous candle closed. With r = 1000 and c
  // = 1500 it is 500. After a reset with c = 200 and fell_from = 1200, it is 200 + 200 = 400.
  cur.volume = r > c ? c + (inst.fell_from > r ? inst.fell_from - r : 0) : c - r;
  cur.last_cum_volume = c;
  cur.open_interest = inst.open_interest;
  cur.oi_delta = inst.open_interest - state.previous.last_open_interest;
  cur.last_open_interest = inst.open_interest;

  // Only the tick that opens the next candle emits the closed one; previous_pending is never
  // cleared here, only by finalize_due and the provisional reset.
  const bool close_previous = opened && state.previous_pending;
  // Non-live timeframes emit only closed candles, one per roll, flagged as not live.
  if (!spec.live) {
    if (!close_previous) return;
    emit_with([&](CandleBatch& batch) {
      fill_candle(batch.emplace_back(), inst, period, state.previous, true, false, false);
    });
    return;
  }
  // Live timeframes emit on every tick: the open candle, preceded by the one just closed, if any;
  // is_new marks the open candle's first emission.
  emit_with([&](CandleBatch& batch) {
    if (close_previous) fill_candle(batch.emplace_back(), inst, period, state.previous, true, true, false);
    fill_candle(batch.emplace_back(), inst, period, cur, false, true, opened);
  });
}

// Takes deadlines in order up to now. An entry whose instrument, timeframe or open bucket no
// longer matches is discarded.
void CandleBuilder::finalize_due(std::int64_t now) {
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    auto node = deadlines.extract(deadlines.begin());
    const Deadline& d = node.mapped();
    auto it = instruments.find(std::string_view(d.instrument_key));
    if (it == instruments.end()) continue;
    InstrumentCandles& inst = it->second;
    if (d.timeframe_index >= inst.states.size() || d.timeframe_index >= timeframes.size()) continue;
    TimeframeState& state = inst.states[d.timeframe_index];
    if (!state.current.is_open || state.current.time != d.bucket) continue;

    const TimeframeSpec& spec = timeframes[d.timeframe_index];
    // Copied before current is reset, because the fill lambda runs afterwards; previous_pending is
    // cleared so the next tick does not emit it a second time.
    const CandleState closing = state.current;
    state.previous = state.current;
    state.previous_pending = false;
    state.last_closed = state.current.time;
    state.current = CandleState{};
    emit_with([&](CandleBatch& batch) {
      fill_candle(batch.emplace_back(), inst, spec.seconds, closing, true, spec.live, false);
    });
  }
}

}  // namespace korvane::merge
