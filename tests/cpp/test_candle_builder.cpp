#include <gtest/gtest.h>

#include <set>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "merge/candle_builder.hpp"

using namespace korvane::merge;

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kAnchor = 13500;  // 09:15 in UTC+05:30
constexpr std::int64_t kMonday = 1700438400;  // 2023-11-20 00:00:00 UTC

std::int64_t utc(std::int64_t h, std::int64_t m, std::int64_t s = 0) { return kMonday + h * 3600 + m * 60 + s; }

// Collects every emitted batch.
struct Recorder {
  std::vector<std::vector<Candle>> batches;
  CandleBuilder::EmitFn fn() {
    return [this](const CandleBatch& b) { batches.emplace_back(b.begin(), b.end()); };
  }
};

FieldMap tick(std::int64_t ft, std::optional<double> lp, std::optional<std::int64_t> v = std::nullopt,
              std::optional<std::int64_t> oi = std::nullopt, const std::string& e = "NSE") {
  FieldMap m{{"t", std::string("tf")}, {"e", e}, {"tk", std::string("22")}, {"broker", std::string("A")},
             {"ft", ft}};
  if (lp) m.set("lp", *lp);
  if (v) m.set("v", *v);
  if (oi) m.set("oi", *oi);
  return m;
}

struct Flags {
  bool closed, live, is_new;
};

void expect_flags(const Candle& c, Flags f) {
  EXPECT_EQ(c.closed, f.closed);
  EXPECT_EQ(c.live, f.live);
  EXPECT_EQ(c.is_new, f.is_new);
}

}  // namespace

TEST(CandleBuckets, AnchorArithmetic) {
  struct Case {
    const char* name;
    std::int64_t t, period, anchor, bucket;
  };
  const Case cases[] = {
      {"60s at 22:13:20", utc(22, 13, 20), 60, kAnchor, utc(22, 13)},
      {"300s at 22:13:20", utc(22, 13, 20), 300, kAnchor, utc(22, 10)},
      {"day at 22:13:20", utc(22, 13, 20), kDay, kAnchor, utc(3, 45)},
      {"day before the anchor", utc(0, 10), kDay, kAnchor, utc(3, 45) - kDay},
      {"420s before the anchor counts back", utc(0, 10), 420, kAnchor, utc(0, 8)},
      {"420s late previous day counts forward", utc(23, 50) - kDay, 420, kAnchor, utc(23, 49) - kDay},
      {"exactly at the anchor", utc(3, 45), 900, kAnchor, utc(3, 45)},
      {"one second before the anchor", utc(3, 44, 59), 900, kAnchor, utc(3, 30)},
      {"negative time", -1, 60, 0, -60},
      {"59", 59, 60, 0, 0},
      {"60", 60, 60, 0, 60},
      {"period above a day restarts at the anchor", utc(12, 0), 2 * kDay, kAnchor, utc(3, 45)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CandleBuilder::bucket_start(c.t, c.period, c.anchor), c.bucket);
  }
  // Extreme feed times from a hostile frame give no bucket instead of overflowing.
  EXPECT_FALSE(CandleBuilder::bucket_start(INT64_MIN, 60, 0));
  EXPECT_EQ(CandleBuilder::bucket_start(INT64_MAX, 60, INT64_MAX), INT64_MAX);
}

TEST(CandleBuilder, BuildsBucketsFromTheExchangeAnchorPerTimeframe) {
  Recorder rec;
  CandleBuilder b({{60, true, false, 0}, {300, true, false, 0}, {kDay, true, false, 0}}, rec.fn(),
                  {{"NSE", kAnchor}});
  b.on_tick(tick(utc(22, 13, 20), 100.0));
  ASSERT_EQ(rec.batches.size(), 3u);
  EXPECT_EQ(rec.batches[0][0].time, utc(22, 13));
  EXPECT_EQ(rec.batches[0][0].period, 60);
  EXPECT_EQ(rec.batches[1][0].time, utc(22, 10));
  EXPECT_EQ(rec.batches[2][0].time, utc(3, 45));
  // An exchange without an anchor uses 0.
  rec.batches.clear();
  b.on_tick(tick(utc(22, 13, 20), 100.0, std::nullopt, std::nullopt, "MCX"));
  EXPECT_EQ(rec.batches[2][0].time, kMonday);
}

TEST(CandleBuilder, NonLiveEmitsOneClosedCandleWhenALaterBucketStarts) {
  Recorder rec;
  CandleBuilder b({{60, false, false, 0}}, rec.fn(), {});
  b.on_tick(tick(120, 10.0, 100));
  b.on_tick(tick(130, 12.0, 150));
  b.on_tick(tick(140, 9.0, 160));
  b.on_tick(tick(179, 11.0, 170));
  EXPECT_TRUE(rec.batches.empty());
  b.on_tick(tick(185, 11.5, 200));
  ASSERT_EQ(rec.batches.size(), 1u);
  ASSERT_EQ(rec.batches[0].size(), 1u);
  const Candle& c = rec.batches[0][0];
  expect_flags(c, {true, false, false});
  EXPECT_EQ(c.exchange, "NSE");
  EXPECT_EQ(c.token, "22");
  EXPECT_EQ(c.time, 120);
  EXPECT_EQ(c.open, 10.0);
  EXPECT_EQ(c.high, 12.0);
  EXPECT_EQ(c.low, 9.0);
  EXPECT_EQ(c.close, 11.0);
  EXPECT_EQ(c.volume, 170);  // first candle: the whole cumulative volume
}

TEST(CandleBuilder, LiveEmitsEveryPricedTickAndClosedFirstOnNewBucket) {
  Recorder rec;
  CandleBuilder b({{60, true, false, 0}}, rec.fn(), {});
  b.on_tick(tick(60, 10.0, 100, 50));
  b.on_tick(tick(61, 11.0, 130, 55));
  b.on_tick(tick(125, 12.0, 170, 40));
  ASSERT_EQ(rec.batches.size(), 3u);
  ASSERT_EQ(rec.batches[0].size(), 1u);
  expect_flags(rec.batches[0][0], {false, true, true});
  ASSERT_EQ(rec.batches[1].size(), 1u);
  expect_flags(rec.batches[1][0], {false, true, false});
  EXPECT_EQ(rec.batches[1][0].volume, 130);
  EXPECT_EQ(rec.batches[1][0].oi_delta, 55);
  ASSERT_EQ(rec.batches[2].size(), 2u);
  const Candle& closed = rec.batches[2][0];
  const Candle& opened = rec.batches[2][1];
  expect_flags(closed, {true, true, false});
  expect_flags(opened, {false, true, true});
  EXPECT_EQ(closed.time, 60);
  EXPECT_EQ(closed.close, 11.0);
  EXPECT_EQ(opened.time, 120);
  EXPECT_EQ(opened.open, 12.0);
  EXPECT_EQ(opened.volume, 40);        // 170 - 130
  EXPECT_EQ(opened.open_interest, 40);
  EXPECT_EQ(opened.oi_delta, -15);     // 40 - 55
}

TEST(CandleBuilder, VolumeRestartUsesTheNewCumulativeValue) {
  Recorder rec;
  CandleBuilder b({{60, true, false, 0}}, rec.fn(), {});
  b.on_tick(tick(0, 10.0, 1000));
  b.on_tick(tick(60, 10.0, 30));  // the counter restarted below the previous reference
  ASSERT_EQ(rec.batches.back().size(), 2u);
  EXPECT_EQ(rec.batches.back()[1].volume, 30);
}

TEST(CandleBuilder, ARestartedCounterKeepsWhatTheOldOneRoseByAfterItsLastCandle) {
  // The clock closes the day's last candle before its last trade arrives;
  // the next day's counter starts afresh: that trade is not lost.
  Recorder rec;
  CandleBuilder b({{60, false, true, 0}}, rec.fn(), {});
  b.on_tick(tick(0, 10.0, 1000));
  b.finalize_due(60);  // closes 0 with 1000
  b.on_tick(tick(59, 10.5, 1040));  // a late trade of the closed candle: no candle in progress
  b.on_tick(tick(86400, 11.0, 30));  // the next day
  b.finalize_due(86460);
  ASSERT_EQ(rec.batches.size(), 2u);
  EXPECT_EQ(rec.batches[0][0].volume, 1000);
  EXPECT_EQ(rec.batches[1][0].volume, 70);
}

TEST(CandleBuilder, IgnoredTicksChangeNothing) {
  Recorder rec;
  CandleBuilder b({{60, true, false, 0}}, rec.fn(), {});
  b.on_tick(tick(60, std::nullopt, 5));  // no price yet
  EXPECT_TRUE(rec.batches.empty());
  b.on_tick(tick(60, -1.0));             // non-positive price
  b.on_tick(tick(60, 0.0));
  EXPECT_TRUE(rec.batches.empty());
  FieldMap int_price = tick(60, std::nullopt);
  int_price.set("lp", std::int64_t{10});  // an integer lp is not a price
  b.on_tick(int_price);
  EXPECT_TRUE(rec.batches.empty());
  FieldMap no_ft = tick(60, 10.0);
  no_ft.erase("ft");
  b.on_tick(no_ft);
  EXPECT_TRUE(rec.batches.empty());

  b.on_tick(tick(120, 10.0));
  b.on_tick(tick(180, 11.0));  // closes 120
  rec.batches.clear();
  // Ticks of a closed bucket go into the candle in progress: 120 closes once.
  b.on_tick(tick(150, 50.0, 40));
  b.on_tick(tick(100, 5.0, 45));
  ASSERT_EQ(rec.batches.size(), 2u);
  for (const auto& batch : rec.batches) {
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].time, 180);
    EXPECT_FALSE(batch[0].closed);
  }
  b.on_tick(tick(181, 12.0, 50));
  b.on_tick(tick(240, 13.0, 50));
  ASSERT_EQ(rec.batches.size(), 4u);
  const Candle& closed = rec.batches[3][0];
  EXPECT_EQ(closed.time, 180);
  EXPECT_EQ(closed.high, 50.0);
  EXPECT_EQ(closed.low, 5.0);
  EXPECT_EQ(closed.close, 12.0);
  EXPECT_EQ(closed.volume, 45);  // traded since 120's end
}

TEST(CandleBuilder, ATickStampedPastTheTrustedTimeGoesIntoTheCandleInProgress) {
  // One frame 100 s ahead of this machine's clock: its price and volume go
  // into the candle of the latest trusted feed time, and no candle opens
  // that far on to hold back the current ones.
  Recorder rec;
  CandleBuilder b({{60, true, false, 0}}, rec.fn(), {});
  const std::int64_t now = utc(10, 0, 30);
  const std::int64_t trusted = now + 3;
  b.on_tick(tick(utc(10, 0, 10), 100.0, 1000), trusted);
  b.on_tick(tick(now + 100, 103.0, 1010), trusted);
  b.on_tick(tick(utc(10, 0, 40), 99.0, 1020), trusted);
  ASSERT_EQ(rec.batches.size(), 3u);
  for (const auto& batch : rec.batches) {
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].time, utc(10, 0));
  }
  EXPECT_EQ(rec.batches[1][0].high, 103.0);
  EXPECT_EQ(rec.batches[1][0].volume, 1010);
  EXPECT_EQ(rec.batches[2][0].low, 99.0);
  EXPECT_EQ(rec.batches[2][0].volume, 1020);
  // With the best estimate of its time (its broker's clock), it goes there:
  // the first trade of the next second is not put into the one before.
  Recorder estimated;
  CandleBuilder e({{1, false, false, 0}}, estimated.fn(), {});
  CandleTime at_now{now, now + 3, std::nullopt, std::nullopt};
  e.on_tick(tick(now - 1, 100.0, 1000), at_now);
  at_now.estimate = now;
  e.on_tick(tick(now + 100, 103.0, 1010), at_now);
  at_now.estimate.reset();
  e.on_tick(tick(now, 104.0, 1020), at_now);
  e.on_tick(tick(now + 1, 104.0, 1020), at_now);
  ASSERT_EQ(estimated.batches.size(), 2u);
  EXPECT_EQ(estimated.batches[0][0].time, now - 1);
  EXPECT_EQ(estimated.batches[0][0].high, 100.0);
  EXPECT_EQ(estimated.batches[0][0].volume, 1000);
  EXPECT_EQ(estimated.batches[1][0].time, now);
  EXPECT_EQ(estimated.batches[1][0].open, 103.0);
  EXPECT_EQ(estimated.batches[1][0].volume, 20);
  // Before its instrument has a trusted one, and without an estimate, such
  // a tick goes by its own feed time, provisionally, whatever the other
  // instruments' ticks say: the first trusted tick of an earlier bucket
  // drops that candle unclosed and opens its own, holding the price and
  // volume.
  Recorder first;
  CandleBuilder c({{60, true, false, 0}}, first.fn(), {});
  c.on_tick(tick(utc(10, 0, 29), std::nullopt, std::nullopt, std::nullopt, "BSE"), trusted);
  c.on_tick(tick(now + 100, 103.0, 1010), trusted);
  ASSERT_EQ(first.batches.size(), 1u);
  EXPECT_EQ(first.batches[0][0].time, utc(10, 2));
  c.on_tick(tick(utc(10, 0, 31), std::nullopt, std::nullopt), trusted);
  ASSERT_EQ(first.batches.size(), 2u);
  ASSERT_EQ(first.batches[1].size(), 1u);
  EXPECT_EQ(first.batches[1][0].time, utc(10, 0));
  EXPECT_EQ(first.batches[1][0].open, 103.0);
  EXPECT_EQ(first.batches[1][0].volume, 1010);
}

TEST(CandleBuilder, WithoutTrustedFeedTimesOfLateStampsAheadAreTakenAsTheyAre) {
  // No tick has yet had a feed time within the trusted one: this machine's
  // clock may be the one that is wrong (or the market's runs faster, as in
  // a demonstration), and the candles follow the stamps.
  Recorder rec;
  CandleBuilder b({{60, true, false, 0}}, rec.fn(), {});
  const std::int64_t trusted = utc(10, 0, 3);
  b.on_tick(tick(utc(10, 5, 10), 100.0, 1000), trusted);
  b.on_tick(tick(utc(10, 6, 10), 101.0, 1010), trusted);  // closes 10:05
  ASSERT_EQ(rec.batches.size(), 2u);
  EXPECT_EQ(rec.batches[1][0].time, utc(10, 5));
  EXPECT_TRUE(rec.batches[1][0].closed);
  EXPECT_EQ(rec.batches[1][1].time, utc(10, 6));
  // The first trusted tick of an earlier bucket: the candle ahead of it
  // goes unclosed; the one closed ahead of it stays closed, and ticks of
  // its bucket or before go into the candle in progress (none here) until
  // the clock reaches a later bucket (the volume counts on from 10:05's
  // end: the dropped candle stored nothing).
  b.on_tick(tick(utc(10, 0, 1), 99.0, 1020), trusted);
  b.on_tick(tick(utc(10, 0, 2), 98.0, 1030), trusted);
  EXPECT_EQ(rec.batches.size(), 2u);
  const std::int64_t later = utc(10, 6, 3);
  b.on_tick(tick(utc(10, 6, 0), 97.0, 1040), later);
  ASSERT_EQ(rec.batches.size(), 3u);
  ASSERT_EQ(rec.batches[2].size(), 1u);
  EXPECT_EQ(rec.batches[2][0].time, utc(10, 6));
  EXPECT_TRUE(rec.batches[2][0].is_new);
  EXPECT_EQ(rec.batches[2][0].volume, 40);
  // From then on a stamp ahead goes by the trusted time, while trusted ones
  // keep coming; once none has for longer than kTrustedQuietS, by its own.
  b.on_tick(tick(utc(10, 9, 0), 96.0, 1050), later);
  ASSERT_EQ(rec.batches.size(), 4u);
  EXPECT_EQ(rec.batches[3][0].time, utc(10, 6));
  b.on_tick(tick(utc(10, 9, 1), 95.0, 1060), later + CandleBuilder::kTrustedQuietS);
  ASSERT_EQ(rec.batches.size(), 5u);
  EXPECT_EQ(rec.batches[4][0].time, utc(10, 6));
  b.on_tick(tick(utc(10, 9, 2), 94.0, 1070), later + CandleBuilder::kTrustedQuietS + 1);
  ASSERT_EQ(rec.batches.size(), 6u);
  EXPECT_EQ(rec.batches[5].back().time, utc(10, 9));
  // No bucket closed twice.
  std::set<std::int64_t> closed;
  for (const auto& batch : rec.batches) {
    for (const auto& candle : batch) {
      if (candle.closed) {
        EXPECT_TRUE(closed.insert(candle.time).second) << candle.time;
      }
    }
  }
  // A trusted tick after candles opened that way keeps them.
  Recorder kept;
  CandleBuilder c({{60, true, false, 0}}, kept.fn(), {});
  c.on_tick(tick(utc(10, 0, 10), 100.0, 1000), utc(10, 0, 3));
  c.on_tick(tick(utc(10, 0, 20), 101.0, 1010), utc(10, 0, 20));
  ASSERT_EQ(kept.batches.size(), 2u);
  EXPECT_EQ(kept.batches[1][0].time, utc(10, 0));
  EXPECT_FALSE(kept.batches[1][0].is_new);
  EXPECT_EQ(kept.batches[1][0].open, 100.0);
}

TEST(CandleBuilder, ATickStampedAheadGoesByTheTrustedTimeOfTicksThatWereNotPassedOn) {
  // Another broker's trusted ticks were not passed on (the one stamped ahead
  // is the faster): the caller hands their feed time in.
  Recorder rec;
  CandleBuilder b({{60, true, false, 0}}, rec.fn(), {});
  const std::int64_t trusted = utc(10, 0, 33);
  const TrustedFeedTime other{utc(10, 0, 29), trusted - 1};
  b.on_tick(tick(utc(10, 2, 0), 100.0, 1000), trusted, other);
  ASSERT_EQ(rec.batches.size(), 1u);
  EXPECT_EQ(rec.batches[0][0].time, utc(10, 0));
  // Once it is no longer recent, nothing tells the time: the tick goes by
  // its own, provisionally, whatever another instrument's ticks say.
  b.on_tick(tick(utc(10, 0, 20), 100.5, 1005, std::nullopt, "BSE"), trusted + CandleBuilder::kTrustedQuietS);
  b.on_tick(tick(utc(10, 2, 1), 101.0, 1010), trusted + CandleBuilder::kTrustedQuietS, other);
  ASSERT_EQ(rec.batches.size(), 3u);
  EXPECT_EQ(rec.batches[1][0].exchange, "BSE");
  ASSERT_EQ(rec.batches[2].size(), 2u);
  EXPECT_EQ(rec.batches[2][1].time, utc(10, 2));
}

TEST(CandleBuilder, PriceVolumeAndOpenInterestPersistAcrossTicksThatOmitThem) {
  Recorder rec;
  CandleBuilder b({{60, true, false, 0}}, rec.fn(), {});
  b.on_tick(tick(0, 10.0, 100, 7));
  b.on_tick(tick(1, std::nullopt, std::nullopt, std::nullopt));  // a merged tick with other fields only
  ASSERT_EQ(rec.batches.size(), 2u);
  EXPECT_EQ(rec.batches[1][0].close, 10.0);
  EXPECT_EQ(rec.batches[1][0].volume, 100);
  EXPECT_EQ(rec.batches[1][0].open_interest, 7);
}

TEST(CandleBuilder, TradingSymbolIsTheLastNonEmptyOne) {
  Recorder rec;
  CandleBuilder b({{60, true, false, 0}}, rec.fn(), {});
  FieldMap t = tick(0, 10.0);
  t.set("ts", std::string("ABC-EQ"));
  b.on_tick(t);
  t.set("ts", std::string(""));
  b.on_tick(t);
  EXPECT_EQ(rec.batches.back()[0].trading_symbol, "ABC-EQ");
}

TEST(CandleBuilder, ZeroSecondTimeframeIsInertBesideWorkingOnes) {
  Recorder rec;
  CandleBuilder b({{0, true, true, 0}, {60, true, false, 0}, {-5, true, false, 0}}, rec.fn(), {});
  b.on_tick(tick(10, 1.0));
  ASSERT_EQ(rec.batches.size(), 1u);
  EXPECT_EQ(rec.batches[0][0].period, 60);
  EXPECT_TRUE(b.deadlines.empty());
}

TEST(CandleBuilder, FinalizeDueClosesByDeadlineOnceAndLateTicksAreIgnored) {
  Recorder rec;
  CandleBuilder b({{60, false, true, 4}}, rec.fn(), {});
  b.on_tick(tick(120, 10.0, 10));
  b.on_tick(tick(150, 11.0, 15));
  b.finalize_due(183);
  EXPECT_TRUE(rec.batches.empty());
  b.finalize_due(184);  // 120 + 60 + 4
  ASSERT_EQ(rec.batches.size(), 1u);
  expect_flags(rec.batches[0][0], {true, false, false});
  EXPECT_EQ(rec.batches[0][0].time, 120);
  EXPECT_EQ(rec.batches[0][0].close, 11.0);
  b.finalize_due(1000);
  EXPECT_EQ(rec.batches.size(), 1u);

  b.on_tick(tick(170, 99.0, 20));  // late tick of the finalised bucket
  EXPECT_EQ(rec.batches.size(), 1u);
  b.on_tick(tick(200, 12.0, 25));  // opens the next candle: nothing for a non-live timeframe
  EXPECT_EQ(rec.batches.size(), 1u);
  b.on_tick(tick(260, 13.0, 30));  // closes 180 by tick
  ASSERT_EQ(rec.batches.size(), 2u);
  EXPECT_EQ(rec.batches[1][0].time, 180);
  EXPECT_EQ(rec.batches[1][0].volume, 10);  // 25 - 15
}

TEST(CandleBuilder, FinalizeAfterATickClosedTheCandleDoesNothing) {
  Recorder rec;
  CandleBuilder b({{60, true, true, 0}}, rec.fn(), {});
  b.on_tick(tick(0, 10.0));
  b.on_tick(tick(60, 11.0));  // closes bucket 0
  const auto emitted = rec.batches.size();
  b.finalize_due(60);  // bucket 0's deadline: already closed
  EXPECT_EQ(rec.batches.size(), emitted);
  b.finalize_due(120);  // bucket 60's deadline
  ASSERT_EQ(rec.batches.size(), emitted + 1);
  expect_flags(rec.batches.back()[0], {true, true, false});
  b.on_tick(tick(121, 12.0));  // opened after finalisation: a single new candle
  ASSERT_EQ(rec.batches.back().size(), 1u);
  expect_flags(rec.batches.back()[0], {false, true, true});
}

TEST(CandleBuilder, DeadlinesOfErasedInstrumentsAreDiscarded) {
  Recorder rec;
  CandleBuilder b({{60, false, true, 0}}, rec.fn(), {});
  b.on_tick(tick(0, 10.0));
  b.instruments.erase("NSE|22");
  b.finalize_due(1000);
  EXPECT_TRUE(rec.batches.empty());
  EXPECT_TRUE(b.deadlines.empty());
}

TEST(CandleBuilder, EmitExceptionPropagatesWithStateUpdated) {
  int calls = 0;
  CandleBuilder b({{60, true, false, 0}}, [&](const CandleBatch&) {
    ++calls;
    throw std::runtime_error("sink full");
  }, {});
  EXPECT_THROW(b.on_tick(tick(0, 10.0)), std::runtime_error);
  EXPECT_TRUE(b.instruments.at("NSE|22").states[0].current.is_open);
  EXPECT_EQ(calls, 1);
}

TEST(CandleBuilder, AnEmissionThatThrowsForOneTimeframeLeavesTheOthersFed) {
  // The callback throws on the 60 s candle of the tick of 5: the 300 s
  // candle, and the 60 s one too, still hold it, and the caller still hears
  // of the exception.
  Recorder rec;
  CandleBuilder b({{60, true, false, 0}, {300, true, false, 0}}, [&](const CandleBatch& batch) {
    rec.fn()(batch);
    if (batch[0].period == 60 && batch[0].close == 5.0) throw std::runtime_error("sink full");
  }, {});
  b.on_tick(tick(0, 1.0));
  EXPECT_THROW(b.on_tick(tick(1, 5.0)), std::runtime_error);
  b.on_tick(tick(2, 2.0));
  ASSERT_EQ(rec.batches.size(), 6u);
  for (const auto& batch : {rec.batches[4], rec.batches[5]}) {
    SCOPED_TRACE(batch[0].period);
    EXPECT_EQ(batch[0].high, 5.0);
    EXPECT_EQ(batch[0].close, 2.0);
  }
}

TEST(CandleBuilder, EmitThatFeedsTheBuilderAgainSeesItsOwnBatchIntact) {
  // The builder fills one batch for every emission; a callback that feeds
  // another tick in before reading its batch must still read its own.
  std::vector<std::vector<Candle>> seen;
  CandleBuilder* self = nullptr;
  CandleBuilder b({{60, true, false, 0}}, [&](const CandleBatch& batch) {
    if (batch[0].token == "22" && seen.empty()) {
      FieldMap other{{"e", std::string("NSE")}, {"tk", std::string("23")}, {"ft", std::int64_t{5}}, {"lp", 7.0}};
      self->on_tick(other);
    }
    seen.emplace_back(batch.begin(), batch.end());
  }, {});
  self = &b;
  b.on_tick(tick(0, 10.0));
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(seen[0].size(), 1u);
  EXPECT_EQ(seen[0][0].token, "23");
  EXPECT_EQ(seen[0][0].close, 7.0);
  ASSERT_EQ(seen[1].size(), 1u);
  EXPECT_EQ(seen[1][0].token, "22");
  EXPECT_EQ(seen[1][0].close, 10.0);
  // And the batch after that is whole again, one candle, not two.
  b.on_tick(tick(1, 11.0));
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_EQ(seen[2].size(), 1u);
  EXPECT_EQ(seen[2][0].close, 11.0);
}

TEST(CandleBuilder, EmptyEmitOrTimeframesDoNothing) {
  CandleBuilder none({}, [](const CandleBatch&) { FAIL(); }, {});
  none.on_tick(tick(0, 1.0));
  EXPECT_TRUE(none.instruments.empty());
  CandleBuilder no_emit({{60, true, true, 0}}, {}, {});
  no_emit.on_tick(tick(0, 1.0));
  EXPECT_TRUE(no_emit.instruments.empty());
}

TEST(MakeCandle, CopiesStateAndFlags) {
  CandleBuilder::CandleState s{.time = 60, .open = 1, .high = 3, .low = 0.5, .close = 2, .volume = 9,
                               .open_interest = 4, .oi_delta = -1, .last_cum_volume = 99,
                               .last_open_interest = 98, .is_open = true};
  Candle c = make_candle("NSE", "22", "X", 60, s, false, true, true);
  EXPECT_EQ(c.time, 60);
  EXPECT_EQ(c.low, 0.5);
  EXPECT_EQ(c.volume, 9);
  EXPECT_EQ(c.oi_delta, -1);
  EXPECT_EQ(c.trading_symbol, "X");
  expect_flags(c, {false, true, true});
  Candle d;
  expect_flags(d, {true, false, false});
}
