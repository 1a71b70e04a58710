/*
 * These tests check Backoff's jittered delays in whole milliseconds: each one must stay within 30%
 * of its capped exponential delay. Setting attempts back to zero restarts the sequence. Zero
 * jitter gives exact truncated values, and negative or NaN settings give zero. Two instances
 * seeded apart give different sequences.
 */
#include <gtest/gtest.h>

#include <vector>

#include "merge/backoff.hpp"

using korvane::Backoff;
using korvane::BackoffSettings;

namespace {
// Read by the tests as initial seconds, cap, multiplier and jitter fraction: 0.25 doubling gives
// 0.25, 0.5, 1, 2 and 4, then the cap of 5 for every later attempt.
constexpr BackoffSettings kBroker{0.25, 5.0, 2.0, 0.3};
constexpr BackoffSettings kSink{1.0, 30.0, 2.0, 0.3};
}  // namespace

TEST(Backoff, DelaysStayInsideTheSpreadOfTheCappedDelay) {
  struct Case {
    const char* name;
    BackoffSettings settings;
    std::vector<double> capped;  // seconds per attempt; the last repeats
  };
  const Case cases[] = {
      {"broker", kBroker, {0.25, 0.5, 1, 2, 4, 5}},
      {"sink", kSink, {1, 2, 4, 8, 16, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 200; ++round) {
      Backoff b(c.settings);
      for (std::size_t n = 0; n < 10; ++n) {
        const double d = c.capped[std::min(n, c.capped.size() - 1)];
        const auto delay = b.next_delay();
        // The minus one leaves room for truncation to whole milliseconds at the lower edge of the
        // spread.
        EXPECT_GE(delay, static_cast<std::int64_t>(d * 0.7 * 1000) - 1) << "attempt " << n + 1;
        EXPECT_LE(delay, static_cast<std::int64_t>(d * 1.3 * 1000)) << "attempt " << n + 1;
        EXPECT_EQ(b.attempts, n + 1);
      }
    }
  }
}

TEST(Backoff, FirstDelayAfterResetIsTheInitialOneAgain) {
  Backoff b(kBroker);
  for (int i = 0; i < 8; ++i) b.next_delay();
  // Clearing the counter is the reset, so the next delay falls back into the first bucket, 175 to
  // 324 ms.
  b.attempts = 0;
  const auto d = b.next_delay();
  EXPECT_GE(d, 175);
  EXPECT_LE(d, 324);
  EXPECT_EQ(b.attempts, 1u);
}

TEST(Backoff, ZeroJitterGivesTheCappedDelayInWholeMilliseconds) {
  Backoff b({0.25, 5.0, 2.0, 0.0});
  const std::int64_t expected[] = {250, 500, 1000, 2000, 4000, 5000, 5000};
  for (auto e : expected) EXPECT_EQ(b.next_delay(), e);
  Backoff odd({0.0015, 10.0, 3.0, 0.0});
  EXPECT_EQ(odd.next_delay(), 1);  // 1.5 ms truncates toward zero
  EXPECT_EQ(odd.next_delay(), 4);  // 4.5 ms
}

TEST(Backoff, NegativeOrNanDelaysBecomeZero) {
  Backoff negative({-1.0, 5.0, 2.0, 0.3});
  EXPECT_EQ(negative.next_delay(), 0);
  Backoff nan({std::numeric_limits<double>::quiet_NaN(), 5.0, 2.0, 0.0});
  EXPECT_EQ(nan.next_delay(), 0);
}

TEST(Backoff, EachInstanceHasItsOwnSeed) {
  // Two generators seeded independently agree on ten 30%-jittered delays
  // only with negligible probability.
  Backoff a(kSink), b(kSink);
  std::vector<std::int64_t> da, db;
  for (int i = 0; i < 10; ++i) {
    da.push_back(a.next_delay());
    db.push_back(b.next_delay());
  }
  EXPECT_NE(da, db);
}
