/*
 * Checks that a default-constructed TickerOptions holds fixed defaults for the subscribe batch
 * size, the timeouts, the ping settings, the reconnect back-off, pinned-probe timing, the stall
 * period and the minimum log level, so that changing any default makes this test fail.
 */
#include <gtest/gtest.h>

#include "connection/ticker_records.hpp"

TEST(TickerOptions, DefaultsAreThoseOfTheBrokerSettings) {
  const korvane::TickerOptions o;
  EXPECT_EQ(o.subscribe_batch_size, 30u);
  EXPECT_EQ(o.resolve_timeout_ms, 3000);
  EXPECT_EQ(o.connect_timeout_ms, 4000);
  EXPECT_EQ(o.idle_ping_ms, 3000);
  EXPECT_EQ(o.ping_reply_ms, 2000);
  EXPECT_EQ(o.ping_payload, R"({"t":"h"})");
  EXPECT_EQ(o.bad_ip_seconds, 20);
  EXPECT_EQ(o.backoff.initial_seconds, 0.25);
  EXPECT_EQ(o.backoff.max_seconds, 5.0);
  EXPECT_EQ(o.backoff.multiplier, 2.0);
  EXPECT_EQ(o.backoff.jitter, 0.3);
  EXPECT_EQ(o.no_network_retry_ms, 500);
  EXPECT_EQ(o.pinned_probe_interval_s, 300.0);
  EXPECT_EQ(o.pinned_min_uptime_s, 30.0);
  EXPECT_EQ(o.stall_period, 5u);
  EXPECT_EQ(o.min_log_level, 1);
}
