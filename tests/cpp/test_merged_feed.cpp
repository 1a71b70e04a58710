#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/merged_feed.hpp"
#include "sink/timescale_sink.hpp"
#include "support/capture_stderr.hpp"
#include "support/fake_broker.hpp"
#include "support/held_clock.hpp"
#include "support/pg_cluster.hpp"

using namespace korvane::merge;
using namespace std::chrono_literals;
using korvane::test::FakeBroker;
using korvane::test::wait_until;

namespace {

BrokerSpec spec_for(const std::string& name, const std::string& endpoint) {
  BrokerSpec s;
  s.name = name;
  s.credentials.ws_endpoint = endpoint;
  s.credentials.user_id = "U1";
  s.credentials.token = FakeBroker::kToken;
  s.options.idle_ping_ms = 60000;  // the stand-in answers no pings while it waits
  s.options.backoff = {0.05, 0.2, 2.0, 0.0};
  s.options.min_log_level = 2;
  return s;
}

std::string tf(const std::string& token, double lp, std::int64_t ft, std::int64_t v = 0) {
  std::string s = R"({"t":"tf","e":"NSE","tk":")" + token + R"(","lp":)" + std::to_string(lp);
  if (v > 0) s += R"(,"v":)" + std::to_string(v);
  return s + R"(,"ft":)" + std::to_string(ft) + "}";
}

// Everything the engine reported, collected under one lock.
struct Events {
  std::mutex mutex;
  std::vector<FieldMap> ticks;
  std::vector<std::vector<Candle>> candles;
  std::vector<std::string> opens, closes;
  int state_changes = 0;
  int shutdowns = 0;

  std::size_t tick_count() {
    std::lock_guard lock(mutex);
    return ticks.size();
  }
  std::size_t candle_count() {
    std::lock_guard lock(mutex);
    return candles.size();
  }
  FieldMap tick(std::size_t i) {
    std::lock_guard lock(mutex);
    return ticks.at(i);
  }
};

void wire(MergedFeed& feed, Events& ev) {
  feed.on_tick = [&ev](const FieldMap& t) {
    std::lock_guard lock(ev.mutex);
    ev.ticks.push_back(t);
  };
  feed.on_open = [&ev](const std::string& name, const char*, std::size_t) {
    std::lock_guard lock(ev.mutex);
    ev.opens.push_back(name);
  };
  feed.on_close = [&ev](const std::string& name) {
    std::lock_guard lock(ev.mutex);
    ev.closes.push_back(name);
  };
  feed.on_state_change = [&ev] {
    std::lock_guard lock(ev.mutex);
    ++ev.state_changes;
  };
  feed.on_shutdown = [&ev] {
    std::lock_guard lock(ev.mutex);
    ++ev.shutdowns;
  };
}

// Stops, joins and breaks the engine's reference cycle, as its owner does.
void shut_down(const std::shared_ptr<MergedFeed>& feed) {
  feed->stop();
  ASSERT_TRUE(feed->join_with_grace(5000));
  feed->destroy_candles_and_sink();
  feed->clear_callbacks();
}

// Shuts the engine down when the test ends, however it ends: its broker
// threads call into state that dies with the test.
struct ShutDownAtEnd {
  std::shared_ptr<MergedFeed> feed;
  ~ShutDownAtEnd() {
    if (feed) shut_down(feed);
  }
};

bool all_logged_in(MergedFeed& feed) {
  for (std::size_t i = 0; i < feed.broker_count(); ++i)
    if (!feed.broker_logged_in(i)) return false;
  return true;
}

double lp_of(const FieldMap& t) { return std::get<double>(*t.find("lp")); }

// An on_tick that records each tick's lp and holds the tick with lp 1 until
// released: a tick of its instrument merged after it must wait its turn.
struct HeldFirstTick {
  std::mutex mutex;
  std::vector<double> ticks;
  std::atomic<bool> stuck{false}, release{false};

  void wire(MergedFeed& feed) {
    feed.on_tick = [this](const FieldMap& t) {
      if (lp_of(t) == 1) {
        stuck = true;
        while (!release) std::this_thread::sleep_for(1ms);
      }
      std::lock_guard lock(mutex);
      ticks.push_back(lp_of(t));
    };
  }
};

class MergedFeedTest : public ::testing::Test {
 protected:
  void SetUp() override { korvane::test::trust_test_ca_for_tickers(); }
};

}  // namespace

TEST(MergedFeedConstruction, RejectsBadBrokerLists) {
  struct Case {
    std::vector<std::string> names;
    const char* message;
  };
  const Case cases[] = {
      {{}, "korvane::MergedFeed: at least one broker is required"},
      {{"a", "b", "a"}, "korvane::MergedFeed: broker names must be non-empty and unique (got 'a')"},
      {{"a", "", "a"}, "korvane::MergedFeed: broker names must be non-empty and unique (got '')"},
      {{""}, "korvane::MergedFeed: broker names must be non-empty and unique (got '')"},
  };
  for (const auto& c : cases) {
    std::vector<BrokerSpec> specs;
    for (const auto& n : c.names) specs.push_back(spec_for(n, "wss://127.0.0.1:1/"));
    try {
      MergedFeed::create(std::move(specs));
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(MergedFeedConstruction, NothingExistsBeforeStartAndJoinIsImmediate) {
  auto feed = MergedFeed::create({spec_for("a", "wss://127.0.0.1:1/")});
  EXPECT_TRUE(feed->brokers().empty());
  EXPECT_TRUE(feed->join_with_grace(5000));
  EXPECT_TRUE(feed->join_with_grace(5000));
  // Subscriptions before start post nothing; an untargeted unsubscribe only
  // clears the (empty) merged state.
  feed->subscribe({"NSE|22"}, false, "");
  feed->unsubscribe({"NSE|22"}, false, "");
}

TEST_F(MergedFeedTest, SingleBrokerPassesEveryFrameAsFullState) {
  FakeBroker broker;
  auto feed = MergedFeed::create({spec_for("a", broker.endpoint())});
  Events ev;
  wire(*feed, ev);
  feed->start();
  ShutDownAtEnd guard{feed};
  EXPECT_THROW(feed->start(), std::logic_error);
  ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));
  broker.push(tf("22", 100.5, 5, 10));
  broker.push(tf("22", 100.5, 5, 10));  // identical: still passed on
  ASSERT_TRUE(wait_until([&] { return ev.tick_count() == 2; }));
  for (std::size_t i = 0; i < 2; ++i) {
    const FieldMap t = ev.tick(i);
    EXPECT_EQ(lp_of(t), 100.5);
    EXPECT_EQ(std::get<std::int64_t>(*t.find("v")), 10);
    EXPECT_EQ(std::get<std::string>(*t.find("broker")), "a");
  }
  {
    std::lock_guard lock(ev.mutex);
    EXPECT_EQ(ev.opens, std::vector<std::string>{"a"});
    EXPECT_GE(ev.state_changes, 1);
  }
  shut_down(feed);
  std::lock_guard lock(ev.mutex);
  EXPECT_EQ(ev.shutdowns, 1);
  EXPECT_EQ(ev.closes, std::vector<std::string>{"a"});
}

TEST_F(MergedFeedTest, TwoBrokersCarryEachChangeOnce) {
  FakeBroker a, b;
  auto feed = MergedFeed::create({spec_for("a", a.endpoint()), spec_for("b", b.endpoint())});
  Events ev;
  wire(*feed, ev);
  feed->start();
  ShutDownAtEnd guard{feed};
  ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));

  a.push(tf("22", 100, 7, 5));
  ASSERT_TRUE(wait_until([&] { return ev.tick_count() == 1; }));
  // The same second and volume: a led there, and b may be repeating a.
  b.push(tf("22", 100, 7, 5));
  b.push(tf("22", 101, 7, 5));
  ASSERT_TRUE(wait_until([&] { return b.drained(); }));
  a.push(tf("22", 101, 7, 5));  // the leader's own change
  ASSERT_TRUE(wait_until([&] { return ev.tick_count() == 2; }));
  b.push(tf("22", 102, 8, 6));  // a new second: b leads
  ASSERT_TRUE(wait_until([&] { return ev.tick_count() == 3; }));
  a.push(tf("22", 102, 8, 6));  // a repeats it
  ASSERT_TRUE(wait_until([&] { return a.drained() && b.drained(); }));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(ev.tick_count(), 3u);

  const FieldMap second = ev.tick(1);
  EXPECT_EQ(lp_of(second), 101.0);
  EXPECT_FALSE(second.contains("v"));  // unchanged fields are left out
  EXPECT_EQ(std::get<std::string>(*second.find("broker")), "a");
  const FieldMap third = ev.tick(2);
  EXPECT_EQ(lp_of(third), 102.0);
  EXPECT_EQ(std::get<std::int64_t>(*third.find("v")), 6);
  EXPECT_EQ(std::get<std::string>(*third.find("broker")), "b");
  shut_down(feed);
}

namespace {

// One step of a merge case through the engine: a frame of NSE|22 from one
// broker, or a dropped connection, or a wait past a wall-clock second.
struct MergeStep {
  enum Kind { Frame, Drop, NextSecond } kind;
  int broker;
  const char* type;    // "tf", "tk" or "df"
  const char* fields;  // JSON members
  std::int64_t ft;     // 0: the frame carries no "ft" (unless `from` says otherwise)
  enum From { Epoch, Now, CaseStart } from;  // what `ft` counts from
  int ticks;           // ticks of NSE|22 the step yields
  // In a case's glitched run, the frame's "ft" is this far ahead of this
  // machine's clock instead (0: no glitch).
  std::int64_t glitch = 0;
};

MergeStep frame(int broker, const char* type, const char* fields, std::int64_t ft, int ticks) {
  return {MergeStep::Frame, broker, type, fields, ft, MergeStep::Epoch, ticks};
}
MergeStep frame_at_now(int broker, const char* fields, std::int64_t ft_after_now, int ticks) {
  return {MergeStep::Frame, broker, "tf", fields, ft_after_now, MergeStep::Now, ticks};
}
// A "tf" frame stamped `second` seconds into the case (see MergeCase::glitched).
MergeStep frame_in_case(int broker, const char* fields, std::int64_t second, int ticks, std::int64_t glitch = 0) {
  return {MergeStep::Frame, broker, "tf", fields, second, MergeStep::CaseStart, ticks, glitch};
}
MergeStep drop_connection(int broker) { return {MergeStep::Drop, broker, "", "", 0, MergeStep::Epoch, 0}; }
MergeStep next_second() { return {MergeStep::NextSecond, 0, "", "", 0, MergeStep::Epoch, 0}; }

struct MergeCase {
  const char* name;
  std::vector<MergeStep> steps;
  std::vector<std::pair<const char*, double>> final_state;  // what the feed shows at the end
  const char* warning;  // a log line the case must write, or ""
  int brokers = 2;
  // The case is also run with its glitches (MergeStep::glitch): the ticks
  // per step must be the same, and every 1 s and 60 s candle too.
  bool glitched = false;
  const char* no_warning = "";  // a text no log line may hold, or ""
};

// The members of 40 trades in a row: "lp" from 100.05 up by 0.05, "v" from
// 1010 up by 10. The texts live as long as the program (steps point into them).
const std::vector<std::string>& trade_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> made;
    for (int i = 1; i <= 40; ++i) {
      char buf[64];
      std::snprintf(buf, sizeof buf, R"("lp":%.2f,"v":%d)", 100 + 0.05 * i, 1000 + 10 * i);
      made.emplace_back(buf);
    }
    return made;
  }();
  return texts;
}

// Twelve trades of one second, A's frames then B's.
std::vector<MergeStep> twelve_trades_relayed_twice() {
  const auto& texts = trade_texts();
  std::vector<MergeStep> steps;
  for (int i = 0; i < 12; ++i) steps.push_back(frame(0, "tf", texts[i].c_str(), 7, 1));
  for (int i = 0; i < 12; ++i) steps.push_back(frame(1, "tf", texts[i].c_str(), 7, 0));
  steps.push_back(frame(0, "tf", R"("bp1":100.55)", 8, 1));  // quotes only, the next second
  return steps;
}

}  // namespace

TEST_F(MergedFeedTest, MergeCasesThroughTheEngine) {
  const MergeCase cases[] = {
      {"a lagging broker's repeats never bring an old value back",
       {frame(0, "tf", R"("lp":100,"v":10)", 7, 1), frame(0, "tf", R"("lp":100,"v":20)", 7, 1),
        frame(0, "tf", R"("lp":101,"v":30)", 7, 1), frame(1, "tf", R"("lp":100,"v":10)", 7, 0),
        frame(1, "tf", R"("lp":100,"v":20)", 7, 0), frame(1, "tf", R"("lp":101,"v":30)", 7, 0)},
       {{"lp", 101}, {"v", 30}},
       ""},
      {"a broker twelve trades behind within one second repeats none of them",
       twelve_trades_relayed_twice(),
       {{"lp", 100.6}, {"v", 1120}, {"bp1", 100.55}},
       ""},
      // bq1 goes 25 -> 50 -> 25 within one second: a skipped the 50, b
      // relays all three late. Both end on 25, and so must the feed.
      {"brokers skipping different frames end on their common state",
       {frame(0, "tf", R"("lp":100,"v":10,"bq1":25)", 7, 1), frame(0, "tf", R"("bq1":25,"sq1":30)", 7, 1),
        frame(1, "tf", R"("lp":100,"v":10,"bq1":25)", 7, 0), frame(1, "tf", R"("bq1":50)", 7, 0),
        frame(1, "tf", R"("bq1":25,"sq1":30)", 7, 0)},
       {{"bq1", 25}, {"sq1", 30}},
       ""},
      {"when the leader leaves, a broker level with the feed takes over at once",
       {frame(0, "tf", R"("bp1":99.00,"v":10)", 7, 1), frame(0, "tf", R"("bp1":99.05)", 7, 1),
        frame(0, "tf", R"("bp1":99.10)", 7, 1), drop_connection(0), frame(1, "tf", R"("bp1":99.00,"v":10)", 7, 0),
        frame(1, "tf", R"("bp1":99.05)", 7, 0), frame(1, "tf", R"("bp1":99.10)", 7, 0),
        frame(1, "tf", R"("bp1":99.15)", 7, 1)},
       {{"bp1", 99.15}, {"v", 10}},
       ""},
      {"when the leader leaves, a broker that skipped its frames takes over with its next trade",
       {frame(0, "tf", R"("bp1":99.00,"v":10)", 7, 1), frame(0, "tf", R"("bp1":99.05)", 7, 1),
        frame(0, "tf", R"("bp1":99.10)", 7, 1), drop_connection(0), frame(1, "tf", R"("bp1":99.15,"v":10)", 7, 0),
        frame(1, "tf", R"("lp":99.15,"v":11)", 7, 1)},
       {{"bp1", 99.15}, {"lp", 99.15}, {"v", 11}},
       ""},
      {"touchline and depth from both brokers: nothing old passes again",
       {frame(0, "tf", R"("lp":100,"v":10,"bp1":99)", 7, 1), frame(0, "df", R"("lp":100,"v":10,"bp1":99,"bp2":98)", 7, 1),
        frame(0, "tf", R"("lp":101,"v":11)", 7, 1), frame(0, "df", R"("lp":101,"v":11)", 7, 0),
        frame(1, "tf", R"("lp":100,"v":10,"bp1":99)", 7, 0), frame(1, "df", R"("lp":100,"v":10,"bp1":99,"bp2":98)", 7, 0),
        frame(1, "tf", R"("lp":101,"v":11)", 7, 0), frame(1, "df", R"("lp":101,"v":11)", 7, 0)},
       {{"lp", 101}, {"v", 11}, {"bp2", 98}},
       ""},
      {"frames without a feed time: a copy a wall-clock second later passes nothing",
       {frame(0, "tf", R"("lp":100,"v":10)", 0, 1), frame(0, "tf", R"("lp":100.5,"v":11)", 0, 1), next_second(),
        frame(1, "tf", R"("lp":100,"v":10)", 0, 0), frame(1, "tf", R"("lp":100.5,"v":11)", 0, 0),
        frame(1, "tf", R"("lp":101,"v":12)", 0, 1)},
       {{"lp", 101}, {"v", 12}},
       ""},
      {"a frame nine minutes ahead holds nobody back, and is reported",
       {frame_at_now(0, R"("lp":100,"v":10)", 0, 1), frame_at_now(1, R"("lp":101,"v":11)", 540, 1),
        frame_at_now(0, R"("lp":102,"v":12)", 1, 1)},
       {{"lp", 102}, {"v", 12}},
       "A market-data frame for NSE|22 has a feed time 5"},
      {"brokers whose stamps run 2 s apart: the volume never goes back",
       {frame(0, "tf", R"("lp":100,"v":1000)", 7, 1), frame(0, "tf", R"("lp":100.05,"v":1010)", 8, 1),
        frame(0, "tf", R"("lp":100.1,"v":1020)", 8, 1), frame(1, "tf", R"("lp":100.05,"v":1010)", 10, 0),
        frame(1, "tf", R"("lp":100.1,"v":1020)", 10, 0), frame(0, "tf", R"("lp":100.15,"v":1030)", 9, 1)},
       {{"lp", 100.15}, {"v", 1030}},
       ""},
      {"a broker without a feed time two trades ahead: nothing passes twice",
       {frame(0, "tf", R"("lp":100,"v":1000)", 7, 1), frame(1, "tf", R"("lp":100,"v":1000)", 0, 0),
        frame(1, "tf", R"("lp":100.05,"v":1010)", 0, 1), frame(1, "tf", R"("lp":100.1,"v":1020)", 0, 1),
        frame(0, "tf", R"("lp":100.05,"v":1010)", 8, 0), frame(0, "tf", R"("lp":100.1,"v":1020)", 8, 0),
        frame(0, "tf", R"("lp":100.15,"v":1030)", 8, 1)},
       {{"lp", 100.15}, {"v", 1030}},
       ""},
      // b's stamps run 5 s ahead of this machine's clock, a's 1 s: b's
      // second of quote changes passes, and a's copy of it passes nothing.
      {"a broker far ahead leads a second of quotes: none passes again",
       {frame_at_now(1, R"("bp1":99.00,"sq1":50,"v":10)", 5, 1), frame_at_now(1, R"("sq1":75)", 5, 1),
        frame_at_now(1, R"("bp1":99.05)", 5, 1), frame_at_now(0, R"("bp1":99.00,"sq1":50,"v":10)", 1, 0),
        frame_at_now(0, R"("sq1":75)", 1, 0), frame_at_now(0, R"("bp1":99.05)", 1, 0)},
       {{"bp1", 99.05}, {"sq1", 75}},
       ""},
      {"one broker, one frame 100 s ahead: every later trade passes, and the candles are as without it",
       {frame_in_case(0, R"("lp":100,"v":1000)", 1, 1), frame_in_case(0, R"("lp":100.05,"v":1010)", 1, 1),
        frame_in_case(0, R"("lp":100.1,"v":1020)", 1, 1, 100), frame_in_case(0, R"("lp":100.15,"v":1030)", 1, 1),
        frame_in_case(0, R"("lp":99.95,"v":1040)", 2, 1), frame_in_case(0, R"("lp":100.2,"v":1050)", 2, 1),
        frame_in_case(0, R"("lp":100.25,"v":1060)", 3, 1), frame_in_case(0, R"("bp1":100.2)", 3, 1)},
       {{"lp", 100.25}, {"v", 1060}},
       "",
       1,
       true},
      {"one broker, one frame 590 s ahead: the same, and it is reported",
       {frame_in_case(0, R"("lp":100,"v":1000)", 1, 1), frame_in_case(0, R"("lp":100.05,"v":1010)", 1, 1),
        frame_in_case(0, R"("lp":100.1,"v":1020)", 1, 1, 590), frame_in_case(0, R"("lp":100.15,"v":1030)", 1, 1),
        frame_in_case(0, R"("lp":99.95,"v":1040)", 2, 1), frame_in_case(0, R"("lp":100.2,"v":1050)", 2, 1),
        frame_in_case(0, R"("lp":100.25,"v":1060)", 3, 1)},
       {{"lp", 100.25}, {"v", 1060}},
       "A market-data frame for NSE|22 has a feed time 5",
       1,
       true},
      {"two brokers, the one ahead stamps a trade 100 s ahead: the same",
       {frame_in_case(0, R"("lp":100,"v":1000)", 1, 1), frame_in_case(1, R"("lp":100,"v":1000)", 1, 0),
        frame_in_case(0, R"("lp":100.05,"v":1010)", 1, 1), frame_in_case(1, R"("lp":100.05,"v":1010)", 1, 0),
        frame_in_case(1, R"("lp":100.1,"v":1020)", 1, 1, 100), frame_in_case(0, R"("lp":100.1,"v":1020)", 1, 0),
        frame_in_case(0, R"("bp1":100.05)", 1, 0), frame_in_case(1, R"("bp1":100.05)", 1, 1),
        frame_in_case(0, R"("lp":99.95,"v":1030)", 2, 1), frame_in_case(1, R"("lp":99.95,"v":1030)", 2, 0),
        frame_in_case(1, R"("lp":100.2,"v":1040)", 2, 1), frame_in_case(0, R"("lp":100.2,"v":1040)", 2, 0),
        frame_in_case(0, R"("lp":100.25,"v":1050)", 3, 1), frame_in_case(1, R"("lp":100.25,"v":1050)", 3, 0)},
       {{"lp", 100.25}, {"v", 1050}, {"bp1", 100.05}},
       "",
       2,
       true},
      // An acknowledgement without "ft" is stamped with this machine's
      // clock, 2 s after the broker's own stamps: its trades after it pass.
      {"a frame without a feed time, then stamps that trail this machine's clock",
       {frame_at_now(0, R"("lp":100,"v":1000)", -2, 1), frame(0, "tk", R"("lp":100,"v":1000)", 0, 1),
        frame_at_now(0, R"("lp":100.05,"v":1010)", -2, 1), frame_at_now(0, R"("lp":100.1,"v":1020)", -2, 1),
        frame_at_now(0, R"("lp":100.15,"v":1030)", -2, 1), frame_at_now(0, R"("lp":100.2,"v":1040)", -2, 1),
        frame_at_now(0, R"("lp":100.25,"v":1050)", -2, 1)},
       {{"lp", 100.25}, {"v", 1050}},
       "",
       1},
      {"feed times at the ends of 64 bits",
       {frame(0, "tf", R"("lp":100,"v":1000)", -9223372036854775807, 1),
        frame_at_now(1, R"("lp":100.05,"v":1010)", 0, 1), frame_at_now(0, R"("lp":100.1,"v":1020)", 0, 1),
        frame(1, "tf", R"("lp":100.15,"v":1030)", std::numeric_limits<std::int64_t>::max(), 0),
        frame(0, "tf", R"("lp":100.2,"v":1040)", std::numeric_limits<std::int64_t>::min(), 0),
        frame_at_now(1, R"("lp":100.25,"v":1050)", 0, 1)},
       {{"lp", 100.25}, {"v", 1050}},
       "its feed time 9223372036854775807 is 92233720",
       2,
       false,
       "has a feed time"},
  };
  // One run of a case; fills the candles of NSE|22 it gave, their times
  // counted from the case's start.
  auto run = [](const MergeCase& c, bool glitch, std::vector<Candle>& candles) {
    FakeBroker a, b;
    FakeBroker* brokers[] = {&a, &b};
    std::vector<BrokerSpec> specs{spec_for("a", a.endpoint())};
    if (c.brokers == 2) specs.push_back(spec_for("b", b.endpoint()));
    auto feed = MergedFeed::create(std::move(specs));
    Events ev;
    wire(*feed, ev);
    std::vector<std::string> logs;
    feed->on_log = [&ev, &logs](const std::string&, int, std::string_view text) {
      std::lock_guard lock(ev.mutex);
      logs.emplace_back(text);
    };
    feed->set_candle_callback({{1, true, false, 0}, {60, true, false, 0}}, [&ev](const CandleBatch& batch) {
      std::lock_guard lock(ev.mutex);
      ev.candles.emplace_back(batch.begin(), batch.end());
    }, {});
    feed->start();
    ShutDownAtEnd guard{feed};
    ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));
    // A minute's start a little before now: the case's seconds lie behind
    // this machine's clock, and its minute candle is whole.
    const std::int64_t start = (static_cast<std::int64_t>(std::time(nullptr)) - 20) / 60 * 60;

    // After each step the broker sends a frame of another instrument that
    // always passes: once it arrives, the step's frame has been merged.
    int fences = 0;
    auto fenced = [&](int broker) {
      ++fences;
      brokers[broker]->push(tf("999", fences, 1000 + fences));
      return wait_until([&] {
        std::lock_guard lock(ev.mutex);
        return std::count_if(ev.ticks.begin(), ev.ticks.end(), [](const FieldMap& t) {
                 return get_string(t, "tk", "") == "999";
               }) == fences;
      });
    };
    std::size_t seen = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const MergeStep& step = c.steps[i];
      if (step.kind == MergeStep::Drop) {
        const std::string name = step.broker == 0 ? "a" : "b";
        brokers[step.broker]->drop_connection();
        ASSERT_TRUE(wait_until([&] {
          std::lock_guard lock(ev.mutex);
          return std::count(ev.closes.begin(), ev.closes.end(), name) == 1;
        })) << "step " << i;
        continue;
      }
      if (step.kind == MergeStep::NextSecond) {
        const std::time_t second = std::time(nullptr);
        while (std::time(nullptr) == second) std::this_thread::sleep_for(10ms);
        continue;
      }
      std::string text = std::string(R"({"t":")") + step.type + R"(","e":"NSE","tk":"22",)" + step.fields;
      const auto now = static_cast<std::int64_t>(std::time(nullptr));
      std::optional<std::int64_t> ft;
      switch (step.from) {
        case MergeStep::Epoch:
          if (step.ft != 0) ft = step.ft;
          break;
        case MergeStep::Now: ft = now + step.ft; break;
        case MergeStep::CaseStart: ft = start + step.ft; break;
      }
      if (glitch && step.glitch != 0) ft = now + step.glitch;
      if (ft) text += R"(,"ft":)" + std::to_string(*ft);
      brokers[step.broker]->push(text + "}");
      ASSERT_TRUE(fenced(step.broker)) << "step " << i;
      std::lock_guard lock(ev.mutex);
      std::size_t now_seen = 0;
      for (const auto& t : ev.ticks) now_seen += get_string(t, "tk", "") == "22";
      EXPECT_EQ(now_seen - seen, static_cast<std::size_t>(step.ticks)) << "step " << i << ": " << text;
      seen = now_seen;
    }

    // What the feed shows, and the volume never going back.
    std::map<std::string, FieldValue> shown;
    std::int64_t volume = 0;
    {
      std::lock_guard lock(ev.mutex);
      for (const auto& t : ev.ticks) {
        if (get_string(t, "tk", "") != "22") continue;
        for (const auto& [name, value] : t) shown[std::string(name.view())] = value;
        if (auto v = get_integer(t, "v")) {
          EXPECT_GE(*v, volume);
          volume = *v;
        }
      }
      for (const auto& batch : ev.candles) {
        for (const Candle& candle : batch) {
          if (candle.token != "22") continue;
          candles.push_back(candle);
          candles.back().time -= start;
        }
      }
    }
    for (const auto& [name, value] : c.final_state) {
      ASSERT_TRUE(shown.count(name)) << name;
      const FieldValue& v = shown[name];
      const double got = v.index() == 2 ? static_cast<double>(std::get<std::int64_t>(v)) : std::get<double>(v);
      EXPECT_EQ(got, value) << name;
    }
    std::lock_guard lock(ev.mutex);
    if (*c.warning != '\0' && (glitch || !c.glitched)) {
      EXPECT_TRUE(std::any_of(logs.begin(), logs.end(),
                              [&](const std::string& l) { return l.find(c.warning) != std::string::npos; }));
    }
    if (*c.no_warning != '\0') {
      for (const auto& l : logs) EXPECT_EQ(l.find(c.no_warning), std::string::npos) << l;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Candle> plain, glitched;
    run(c, false, plain);
    if (!c.glitched) continue;
    SCOPED_TRACE("with the glitch");
    run(c, true, glitched);
    // Every 1 s and 60 s candle (each update of the live ones) as without it.
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(glitched.size(), plain.size());
    if (glitched.size() != plain.size()) continue;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      const Candle& x = plain[i];
      const Candle& y = glitched[i];
      EXPECT_TRUE(x.period == y.period && x.time == y.time && x.open == y.open && x.high == y.high &&
                  x.low == y.low && x.close == y.close && x.volume == y.volume && x.closed == y.closed &&
                  x.is_new == y.is_new)
          << "candle " << i << ": period " << y.period << " at " << y.time << " o" << y.open << " h" << y.high
          << " l" << y.low << " c" << y.close << " v" << y.volume << ", without the glitch at " << x.time << " o"
          << x.open << " h" << x.high << " l" << x.low << " c" << x.close << " v" << x.volume;
    }
  }
}

namespace {

// One step of an example run on a held clock (HeldWallClock): a frame from
// one broker, that broker's session ending, or this machine's clock moving on.
struct ClockStep {
  enum Kind { Frame, SessionEnd, Later } kind;
  int broker;
  const char* type;    // "tf" or "tk"
  const char* token;   // "22", or another instrument the broker delivers
  const char* fields;  // JSON members
  bool has_ft;
  std::int64_t ahead;  // "ft" is this machine's clock plus this; for Later, the seconds it moves
  int ticks;           // ticks of NSE|22 the step yields, or kSome / kAny
};

constexpr int kSome = -1;  // counted towards ClockExample::some_at_least
constexpr int kAny = -2;   // whatever the rules choose

ClockStep at(int broker, const char* fields, std::int64_t ahead, int ticks) {
  return {ClockStep::Frame, broker, "tf", "22", fields, true, ahead, ticks};
}
ClockStep no_ft(int broker, const char* fields, int ticks, const char* type = "tf") {
  return {ClockStep::Frame, broker, type, "22", fields, false, 0, ticks};
}
// A frame of another instrument of the broker, stamped `ahead`.
ClockStep elsewhere(int broker, const char* token, const char* fields, std::int64_t ahead) {
  return {ClockStep::Frame, broker, "tf", token, fields, true, ahead, 0};
}
ClockStep session_end(int broker) { return {ClockStep::SessionEnd, broker, "", "", "", false, 0, 0}; }
ClockStep later(std::int64_t seconds) { return {ClockStep::Later, 0, "", "", "", false, seconds, 0}; }

// A closed candle of NSE|22 an example must give, exactly.
struct ClosedCandle {
  std::int64_t period;
  // Bucket start, from this machine's clock at the example's start (or, with
  // ClockExample::relative_candle_times, from the first closed candle of the period).
  std::int64_t second;
  double open, high, low, close;
  std::int64_t volume;
};

struct ClockExample {
  const char* name;
  int brokers;
  std::int64_t start_in_minute;  // this machine's clock at the start, in seconds past a whole minute
  std::array<std::int64_t, 2> fence_ahead;  // how far each broker stamps its other instruments ahead
  std::vector<ClockStep> steps;
  std::vector<std::pair<const char*, double>> final_state;  // what the feed shows at the end
  std::vector<ClosedCandle> candles = {};
  bool relative_candle_times = false;
  // Per period: the closed candles from `traded_from` (seconds from the start;
  // the default is the start's whole minute) add up to this volume.
  std::vector<std::pair<std::int64_t, std::int64_t>> traded = {};
  std::int64_t traded_from = -60;
  int v_falls = 0;  // ticks whose "v" is not above the last one: a new day, or a broker gone
  int some_at_least = 0;
};

// The trades of `count` frames after a first one: "lp" from 100.05 up by
// 0.05, "v" from 1010 up by 10, each at `ahead`, yielding `ticks` each.
std::vector<ClockStep> trades_of(int broker, int count, std::int64_t ahead, int ticks) {
  const auto& texts = trade_texts();
  std::vector<ClockStep> steps;
  for (int i = 0; i < count; ++i) steps.push_back(at(broker, texts[i].c_str(), ahead, ticks));
  return steps;
}

// A quotes-only instrument (or one with "v" that does not trade meanwhile):
// a leads at two quotes that b relays too, a's session ends, and b sends 20
// more quotes over five seconds. `field` is "lp" or "bp1".
std::vector<ClockStep> quotes_after_the_leader_leaves(const char* first, const char* field, bool ft,
                                                     std::int64_t ahead) {
  static std::map<std::string, std::vector<std::string>> texts;
  std::vector<std::string>& quotes = texts[field];
  if (quotes.empty()) {
    for (int i = 1; i <= 21; ++i) {
      char buf[64];
      std::snprintf(buf, sizeof buf, R"("%s":%.2f)", field, 500 + 0.05 * i);
      quotes.emplace_back(buf);
    }
  }
  auto frame = [&](int broker, const char* fields, int ticks) {
    return ft ? at(broker, fields, ahead, ticks) : no_ft(broker, fields, ticks);
  };
  std::vector<ClockStep> steps{frame(0, first, 1), frame(1, first, 0), frame(0, quotes[0].c_str(), 1),
                               frame(1, quotes[0].c_str(), 0), session_end(0)};
  for (int i = 1; i <= 20; ++i) {
    // The first within the second the session ended.
    steps.push_back(frame(1, quotes[i].c_str(), i == 1 ? 1 : kSome));
    if (i % 4 == 0) steps.push_back(later(1));
  }
  return steps;
}

std::vector<ClockStep> joined(std::initializer_list<std::vector<ClockStep>> parts) {
  std::vector<ClockStep> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace

// No single observation decides for the merge or the candles: a reordered
// pair, one glitched volume, a quiet spell, yesterday's snapshot, a clock
// behind the brokers', a frame without a usable feed time, a leader gone,
// one broker's stamps ahead, one frame far ahead. Through the engine, with
// this machine's clock held, so that minutes pass at once.
TEST_F(MergedFeedTest, NoSingleObservationDecidesThroughTheEngine) {
  using korvane::test::HeldWallClock;
  const ClockExample examples[] = {
      {"a broker relays two trades of one second in the other order",
       2, 10, {0, 0},
       {at(0, R"("lp":100,"v":100)", 0, 1), at(0, R"("lp":101,"v":200)", 0, 1), at(1, R"("lp":101,"v":200)", 0, 0),
        at(1, R"("lp":100,"v":100)", 0, 0)},
       {{"lp", 101}, {"v", 200}},
       {{1, 0, 100, 101, 100, 101, 200}, {60, -10, 100, 101, 100, 101, 200}},
       false, {{1, 200}, {60, 200}}},
      {"one frame with v 5 among the trades",
       2, 10, {0, 0},
       {at(0, R"("lp":100,"v":1000)", 0, 1), at(1, R"("lp":100,"v":1000)", 0, 0), later(1), at(0, R"("v":5)", 0, 0),
        at(0, R"("lp":100.05,"v":1010)", 0, 1), at(1, R"("lp":100.05,"v":1010)", 0, 0), later(1),
        at(1, R"("lp":100.1,"v":1020)", 0, 1), at(0, R"("lp":100.1,"v":1020)", 0, 0)},
       {{"lp", 100.1}, {"v", 1020}},
       {{1, 0, 100, 100, 100, 100, 1000}, {1, 1, 100.05, 100.05, 100.05, 100.05, 10},
        {1, 2, 100.1, 100.1, 100.1, 100.1, 10}, {60, -10, 100, 100.1, 100, 100.1, 1020}},
       false, {{1, 1020}, {60, 1020}}},
      {"one frame with v 0 among the trades",
       2, 10, {0, 0},
       {at(0, R"("lp":100,"v":1000)", 0, 1), at(1, R"("lp":100,"v":1000)", 0, 0), later(1), at(1, R"("v":0)", 0, 0),
        at(1, R"("lp":100.05,"v":1010)", 0, 1), at(0, R"("lp":100.05,"v":1010)", 0, 0)},
       {{"lp", 100.05}, {"v", 1010}},
       {{1, 1, 100.05, 100.05, 100.05, 100.05, 10}},
       false, {{1, 1010}, {60, 1010}}},
      // The feed's v may fall back once, to the survivor's.
      {"a v of 999999 from a broker whose session then ends",
       2, 10, {0, 0},
       {at(0, R"("lp":100,"v":1000)", 0, 1), at(1, R"("lp":100,"v":1000)", 0, 0), at(0, R"("v":999999)", 0, kAny),
        session_end(0), at(1, R"("lp":100.05,"v":1010)", 0, kAny), later(1), at(1, R"("lp":100.1,"v":1020)", 0, kAny),
        later(1), at(1, R"("lp":100.15,"v":1030)", 0, 1), later(1), at(1, R"("lp":100.2,"v":1040)", 0, 1),
        at(1, R"("lp":100.25,"v":1050)", 0, 1)},
       {{"lp", 100.25}, {"v", 1050}},
       {},
       false, {}, -60, 1},
      // b never got the trade to 1010: ten minutes later its quote is still
      // behind the feed, and a's quotes still lead.
      {"ten quiet minutes",
       2, 10, {0, 0},
       {at(0, R"("lp":100,"v":1000,"bp1":99.95)", 0, 1), at(1, R"("lp":100,"v":1000,"bp1":99.95)", 0, 0),
        at(0, R"("lp":100.05,"v":1010)", 0, 1), later(601), at(1, R"("bp1":100.00)", 0, kAny),
        at(0, R"("bp1":100.05)", 0, 1), at(1, R"("bp1":100.05)", 0, 0), at(0, R"("lp":100.1,"v":1020)", 0, 1)},
       {{"lp", 100.1}, {"v", 1020}, {"bp1", 100.05}},
       {{1, 0, 100, 100.05, 100, 100.05, 1010}, {1, 601, 100.05, 100.1, 100.05, 100.1, 10},
        {60, -10, 100, 100.05, 100, 100.05, 1010}, {60, 590, 100.05, 100.1, 100.05, 100.1, 10}},
       false, {{1, 1020}, {60, 1020}}},
      {"a fresh feed where a's snapshot holds yesterday's v, with its feed time",
       2, 10, {0, 0},
       joined({{at(0, R"("lp":99,"v":50000)", -86400, 1), at(1, R"("lp":100,"v":1000)", 0, 1)},
               trades_of(1, 8, 0, 1),
               {at(0, R"("lp":100.4,"v":1080)", 0, 0), later(1), at(1, R"("lp":100.45,"v":1090)", 0, 1),
                at(0, R"("lp":100.45,"v":1090)", 0, 0)}}),
       {{"lp", 100.45}, {"v", 1090}},
       {{1, 0, 100, 100.4, 100, 100.4, 1080}, {1, 1, 100.45, 100.45, 100.45, 100.45, 10},
        {60, -10, 100, 100.45, 100, 100.45, 1090}},
       false, {{1, 1090}, {60, 1090}}, -60, 1},
      // Today's trades may wait for a broker's counter to restart, no longer.
      {"a fresh feed where a's snapshot holds yesterday's v, without a feed time",
       2, 10, {0, 0},
       joined({{no_ft(0, R"("lp":99,"v":50000)", 1), later(1), at(1, R"("lp":100,"v":1000)", 0, kAny)},
               trades_of(1, 8, 0, kAny),
               {at(0, R"("lp":100.4,"v":1080)", 0, kAny), later(1), at(1, R"("lp":100.45,"v":1090)", 0, 1),
                at(0, R"("lp":100.45,"v":1090)", 0, 0)}}),
       {{"lp", 100.45}, {"v", 1090}},
       {{1, 2, 100.45, 100.45, 100.45, 100.45, 10}},
       false, {{1, 1090}}, 1, 1},
      // Every broker (and every other instrument) stamps 4 s ahead of this
      // machine's clock; an acknowledgement without "ft" comes between. The
      // stamps cross a minute this machine's clock has not reached.
      {"this machine's clock 4 s behind the brokers'",
       2, 55, {4, 4},
       {at(0, R"("lp":100,"v":1000)", 4, 1), at(1, R"("lp":100,"v":1000)", 4, 0),
        at(0, R"("lp":100.05,"v":1010)", 4, 1), at(1, R"("lp":100.05,"v":1010)", 4, 0),
        no_ft(0, R"("lp":100.05,"v":1010,"bp1":100)", 1, "tk"), no_ft(1, R"("lp":100.05,"v":1010,"bp1":100)", 0, "tk"),
        later(1), at(0, R"("lp":100.1,"v":1020)", 4, 1), at(1, R"("lp":100.1,"v":1020)", 4, 0),
        at(0, R"("lp":100.15,"v":1030)", 4, 1), at(1, R"("lp":100.15,"v":1030)", 4, 0), later(1),
        at(1, R"("lp":100.2,"v":1040)", 4, 1), at(0, R"("lp":100.2,"v":1040)", 4, 0), at(1, R"("bp1":100.15)", 4, 1),
        at(0, R"("bp1":100.15)", 4, 0), later(1), at(1, R"("lp":100.25,"v":1050)", 4, 1),
        at(0, R"("lp":100.25,"v":1050)", 4, 0)},
       {{"lp", 100.25}, {"v", 1050}, {"bp1", 100.15}},
       {{1, 4, 100, 100.05, 100, 100.05, 1010}, {1, 5, 100.1, 100.15, 100.1, 100.15, 20},
        {1, 6, 100.2, 100.2, 100.2, 100.2, 10}, {1, 7, 100.25, 100.25, 100.25, 100.25, 10},
        {60, -55, 100, 100.05, 100, 100.05, 1010}, {60, 5, 100.1, 100.25, 100.1, 100.25, 40}},
       false, {{1, 1050}, {60, 1050}}},
      {"a frame without ft after a trusted frame that changed nothing",
       2, 10, {0, 0},
       {at(0, R"("lp":10)", -1, 1), at(1, R"("lp":10)", -1, 0), at(0, R"("lp":10)", 0, 0), no_ft(0, R"("lp":11)", 1),
        at(1, R"("lp":10)", 0, 0), no_ft(1, R"("lp":11)", 0)},
       {{"lp", 11}}},
      {"a frame 5 s ahead after a trusted frame that changed nothing",
       2, 10, {0, 0},
       {at(0, R"("lp":10)", -1, 1), at(1, R"("lp":10)", -1, 0), at(0, R"("lp":10)", 0, 0), at(0, R"("lp":11)", 5, 1),
        at(1, R"("lp":10)", 0, 0), at(1, R"("lp":11)", 5, 0)},
       {{"lp", 11}}},
      {"a frame without ft after a trusted frame that changed nothing, stamps 2-3 s ahead",
       2, 10, {3, 3},
       {at(0, R"("lp":10)", 2, 1), at(1, R"("lp":10)", 2, 0), at(0, R"("lp":10)", 3, 0), no_ft(0, R"("lp":11)", 1),
        at(1, R"("lp":10)", 3, 0), no_ft(1, R"("lp":11)", 0)},
       {{"lp", 11}}},
      {"an index without ft whose leading broker's session ends",
       2, 10, {0, 0},
       quotes_after_the_leader_leaves(R"("lp":500)", "lp", false, 0),
       {{"lp", 501.05}},
       {}, false, {}, -60, 0, 17},
      {"an index stamped 5 s ahead whose leading broker's session ends",
       2, 10, {5, 5},
       quotes_after_the_leader_leaves(R"("lp":500)", "lp", true, 5),
       {{"lp", 501.05}},
       {}, false, {}, -60, 0, 17},
      {"quotes without ft of an instrument with v whose leading broker's session ends",
       2, 10, {0, 0},
       quotes_after_the_leader_leaves(R"("lp":500,"v":1000,"bp1":499.95)", "bp1", false, 0),
       {{"bp1", 501.05}, {"v", 1000}},
       {}, false, {}, -60, 0, 17},
      // a alone delivers NSE|22, 5 s ahead; b's instrument 7 is on time.
      {"an instrument whose only broker stamps 5 s ahead",
       2, 10, {5, 0},
       {at(0, R"("lp":100,"v":1000)", 5, 1), at(0, R"("lp":100.05,"v":1010)", 5, 1),
        elsewhere(1, "7", R"("lp":50)", 0), later(1), at(0, R"("lp":100.1,"v":1020)", 5, 1),
        elsewhere(1, "7", R"("lp":50.05)", 0), at(0, R"("lp":99.9,"v":1030)", 5, 1), later(1),
        elsewhere(1, "7", R"("lp":50.1)", 0), at(0, R"("lp":100.2,"v":1040)", 5, 1)},
       {{"lp", 100.2}, {"v", 1040}},
       {{1, 0, 100, 100.05, 100, 100.05, 1010}, {1, 1, 100.1, 100.1, 99.9, 99.9, 20},
        {1, 2, 100.2, 100.2, 100.2, 100.2, 10}, {60, 0, 100, 100.2, 99.9, 100.2, 1040}},
       true, {{1, 1040}, {60, 1040}}},
      {"one broker, one frame 100 s ahead that is the first trade of its second",
       1, 10, {0, 0},
       {at(0, R"("lp":100,"v":1000)", 0, 1), at(0, R"("lp":100.05,"v":1010)", 0, 1), later(1),
        at(0, R"("lp":100.1,"v":1020)", 100, 1), at(0, R"("lp":100.15,"v":1030)", 0, 1), later(1),
        at(0, R"("lp":100.2,"v":1040)", 0, 1)},
       {{"lp", 100.2}, {"v", 1040}},
       {{1, 0, 100, 100.05, 100, 100.05, 1010}, {1, 1, 100.1, 100.15, 100.1, 100.15, 20},
        {1, 2, 100.2, 100.2, 100.2, 100.2, 10}, {60, -10, 100, 100.2, 100, 100.2, 1040}},
       false, {{1, 1040}, {60, 1040}}},
      {"two brokers, one frame 100 s ahead that is the first trade of its second",
       2, 10, {0, 0},
       {at(0, R"("lp":100,"v":1000)", 0, 1), at(1, R"("lp":100,"v":1000)", 0, 0),
        at(0, R"("lp":100.05,"v":1010)", 0, 1), at(1, R"("lp":100.05,"v":1010)", 0, 0), later(1),
        at(0, R"("lp":100.1,"v":1020)", 100, 1), at(1, R"("lp":100.1,"v":1020)", 0, 0),
        at(1, R"("lp":100.15,"v":1030)", 0, 1), at(0, R"("lp":100.15,"v":1030)", 0, 0), later(1),
        at(0, R"("lp":100.2,"v":1040)", 0, 1), at(1, R"("lp":100.2,"v":1040)", 0, 0)},
       {{"lp", 100.2}, {"v", 1040}},
       {{1, 0, 100, 100.05, 100, 100.05, 1010}, {1, 1, 100.1, 100.15, 100.1, 100.15, 20},
        {1, 2, 100.2, 100.2, 100.2, 100.2, 10}, {60, -10, 100, 100.2, 100, 100.2, 1040}},
       false, {{1, 1040}, {60, 1040}}},
  };
  for (const ClockExample& ex : examples) {
    SCOPED_TRACE(ex.name);
    // A second ahead of the real clock: the stand-ins' certificates hold,
    // and the minute is whole.
    const std::int64_t minute = (static_cast<std::int64_t>(std::time(nullptr)) / 60 + 1) * 60;
    const std::int64_t start = minute + ex.start_in_minute;
    HeldWallClock clock(start);

    FakeBroker a, b;
    FakeBroker* brokers[] = {&a, &b};
    std::vector<BrokerSpec> specs{spec_for("a", a.endpoint())};
    if (ex.brokers == 2) specs.push_back(spec_for("b", b.endpoint()));
    auto feed = MergedFeed::create(std::move(specs));
    Events ev;
    wire(*feed, ev);
    feed->set_candle_callback({{1, true, true, 0}, {60, true, true, 0}}, [&ev](const CandleBatch& batch) {
      std::lock_guard lock(ev.mutex);
      ev.candles.emplace_back(batch.begin(), batch.end());
    }, {});
    feed->start();
    ShutDownAtEnd guard{feed};
    ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));

    // After each step the broker sends a frame of another instrument that
    // always passes (its volume rises): once it arrives, the step's frame
    // has been merged.
    int fences = 0;
    auto fenced = [&](int broker) {
      ++fences;
      brokers[broker]->push(R"({"t":"tf","e":"NSE","tk":"999","lp":)" + std::to_string(fences) +
                            R"(,"v":)" + std::to_string(fences) +
                            R"(,"ft":)" + std::to_string(clock.now() + ex.fence_ahead[broker]) + "}");
      return wait_until([&] {
        std::lock_guard lock(ev.mutex);
        return std::count_if(ev.ticks.begin(), ev.ticks.end(), [](const FieldMap& t) {
                 return get_string(t, "tk", "") == "999";
               }) == fences;
      });
    };
    auto ticks_of_22 = [&] {
      std::lock_guard lock(ev.mutex);
      return static_cast<int>(std::count_if(ev.ticks.begin(), ev.ticks.end(), [](const FieldMap& t) {
        return get_string(t, "tk", "") == "22";
      }));
    };
    int seen = 0, some = 0;
    for (std::size_t i = 0; i < ex.steps.size(); ++i) {
      const ClockStep& step = ex.steps[i];
      if (step.kind == ClockStep::Later) {
        clock.advance(step.ahead);
        continue;
      }
      if (step.kind == ClockStep::SessionEnd) {
        const std::string name = step.broker == 0 ? "a" : "b";
        brokers[step.broker]->drop_connection();
        ASSERT_TRUE(wait_until([&] {
          std::lock_guard lock(ev.mutex);
          return std::count(ev.closes.begin(), ev.closes.end(), name) == 1;
        })) << "step " << i;
        continue;
      }
      std::string text = std::string(R"({"t":")") + step.type + R"(","e":"NSE","tk":")" + step.token + "\"," +
                         step.fields;
      if (step.has_ft) text += R"(,"ft":)" + std::to_string(clock.now() + step.ahead);
      brokers[step.broker]->push(text + "}");
      ASSERT_TRUE(fenced(step.broker)) << "step " << i;
      const int now_seen = ticks_of_22();
      if (step.ticks == kSome) {
        some += now_seen - seen;
      } else if (step.ticks != kAny) {
        EXPECT_EQ(now_seen - seen, step.ticks) << "step " << i << " at clock +" << clock.now() - start << ": "
                                               << text;
      }
      seen = now_seen;
    }
    EXPECT_GE(some, ex.some_at_least);

    // Every candle closes once this machine's clock is past them all.
    clock.advance(180);
    auto candles_of_22 = [&] {
      std::lock_guard lock(ev.mutex);
      std::vector<Candle> all;
      for (const auto& batch : ev.candles) {
        for (const Candle& c : batch) {
          if (c.token == "22") all.push_back(c);
        }
      }
      return all;
    };
    auto all_closed = [&] {
      std::map<std::pair<std::int64_t, std::int64_t>, int> open;
      for (const Candle& c : candles_of_22()) open[{c.period, c.time}] += c.closed ? -100 : 1;
      return std::all_of(open.begin(), open.end(), [](const auto& o) { return o.second < 0; });
    };
    wait_until(all_closed);  // the candle thread looks once a second
    std::this_thread::sleep_for(50ms);

    // The volume never falls (nor repeats) but where the example allows,
    // and the feed ends where the brokers do.
    int falls = 0;
    std::optional<std::int64_t> volume;
    std::map<std::string, FieldValue> shown;
    // No market here goes back to a value it had: one that passes again is old.
    std::map<std::string, std::vector<FieldValue>> passed;
    {
      std::lock_guard lock(ev.mutex);
      for (const auto& t : ev.ticks) {
        if (get_string(t, "tk", "") != "22") continue;
        for (const auto& [name, value] : t) {
          const std::string field(name.view());
          if (!name.is_meta()) {
            auto& values = passed[field];
            if (std::find(values.begin(), values.end(), value) != values.end() && !(shown[field] == value)) {
              ADD_FAILURE() << field << " passes an older value again";
            }
            values.push_back(value);
          }
          shown[field] = value;
        }
        if (auto v = get_integer(t, "v")) {
          if (volume && *v <= *volume) ++falls;
          volume = v;
        }
      }
    }
    EXPECT_LE(falls, ex.v_falls) << "falls of v";
    for (const auto& [name, value] : ex.final_state) {
      ASSERT_TRUE(shown.count(name)) << name;
      const FieldValue& v = shown[name];
      const double got = v.index() == 2 ? static_cast<double>(std::get<std::int64_t>(v)) : std::get<double>(v);
      EXPECT_EQ(got, value) << name;
    }

    // Each candle is opened once and closed once.
    const std::vector<Candle> candles = candles_of_22();
    std::map<std::pair<std::int64_t, std::int64_t>, const Candle*> closed;
    std::map<std::pair<std::int64_t, std::int64_t>, int> opened;
    std::map<std::int64_t, std::int64_t> first_closed;
    for (const Candle& c : candles) {
      const std::pair key{c.period, c.time};
      if (c.is_new) {
        EXPECT_EQ(++opened[key], 1) << "period " << c.period << " at clock +" << c.time - start << " opened again";
      }
      if (!c.closed) continue;
      EXPECT_EQ(closed.count(key), 0u) << "period " << c.period << " at clock +" << c.time - start
                                       << " closed again, v " << c.volume;
      closed[key] = &c;
      if (!first_closed.count(c.period) || c.time < first_closed[c.period]) first_closed[c.period] = c.time;
    }
    for (const auto& [key, count] : opened) {
      EXPECT_EQ(closed.count(key), 1u) << "period " << key.first << " at clock +" << key.second - start
                                       << " opened and never closed";
    }
    for (const ClosedCandle& want : ex.candles) {
      const std::int64_t base = ex.relative_candle_times ? first_closed[want.period] : start;
      auto it = closed.find({want.period, base + want.second});
      if (it == closed.end()) {
        ADD_FAILURE() << "no closed candle of period " << want.period << " at +" << want.second;
        continue;
      }
      const Candle& got = *it->second;
      EXPECT_TRUE(got.open == want.open && got.high == want.high && got.low == want.low && got.close == want.close &&
                  got.volume == want.volume)
          << "period " << want.period << " at +" << want.second << ": o" << got.open << " h" << got.high << " l"
          << got.low << " c" << got.close << " v" << got.volume << ", want o" << want.open << " h" << want.high
          << " l" << want.low << " c" << want.close << " v" << want.volume;
    }
    // No traded volume is missing from the candles, nor counted twice.
    for (const auto& [period, traded] : ex.traded) {
      std::int64_t total = 0;
      for (const auto& [key, c] : closed) {
        if (key.first == period && c->time >= start + ex.traded_from) total += c->volume;
      }
      EXPECT_EQ(total, traded) << "volume of the closed candles of period " << period;
    }
    shut_down(feed);
    guard.feed = nullptr;
  }
}

TEST_F(MergedFeedTest, UnsubscribeDropsMergedStateOnlyWithoutTarget) {
  FakeBroker a, b;
  auto feed = MergedFeed::create({spec_for("a", a.endpoint()), spec_for("b", b.endpoint())});
  Events ev;
  wire(*feed, ev);
  feed->set_candle_callback({{60, true, false, 0}}, [&ev](const CandleBatch& batch) {
    std::lock_guard lock(ev.mutex);
    ev.candles.emplace_back(batch.begin(), batch.end());
  }, {});
  feed->start();
  ShutDownAtEnd guard{feed};
  ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));
  a.push(tf("22", 100, 7));
  ASSERT_TRUE(wait_until([&] { return ev.tick_count() == 1; }));

  // Targeted: a's parse state goes, the merged state stays, so the same frame
  // (accepted again by a's parser) changes nothing.
  feed->unsubscribe({"NSE|22"}, false, "a");
  a.push(tf("22", 100, 7));
  ASSERT_TRUE(wait_until([&] { return a.drained(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ev.tick_count(), 1u);

  // Untargeted: the merged state and the candle in progress go too.
  feed->unsubscribe({"NSE|22"}, false, "");
  a.push(tf("22", 100, 7));
  ASSERT_TRUE(wait_until([&] { return ev.tick_count() == 2; }));
  EXPECT_EQ(lp_of(ev.tick(1)), 100.0);
  ASSERT_TRUE(wait_until([&] { return ev.candle_count() == 2; }));
  {
    std::lock_guard lock(ev.mutex);
    EXPECT_TRUE(ev.candles[1][0].is_new);  // a new candle, not an update of the dropped one
  }
  const auto sent = a.received();
  EXPECT_NE(std::find(sent.begin(), sent.end(), R"({"t":"u","k":"NSE|22"})"), sent.end());
  shut_down(feed);
}

TEST_F(MergedFeedTest, UnsubscribeFromACandleCallbackDropsTheCandlesOnceTheEmissionIsDone) {
  // The candle callback runs with the candle mutex held by its own thread: an
  // unsubscribe there must neither wait for that mutex nor pull the
  // instrument from under the builder.
  FakeBroker broker;
  auto feed = MergedFeed::create({spec_for("a", broker.endpoint())});
  auto other = MergedFeed::create({spec_for("b", broker.endpoint())});
  Events ev;
  wire(*feed, ev);
  std::atomic<int> own_thread{-1};
  std::atomic<int> other_thread{-1};
  MergedFeed* raw = feed.get();
  feed->set_candle_callback({{60, false, false, 0}}, [&, raw](const CandleBatch& batch) {
    bool first;
    {
      std::lock_guard lock(ev.mutex);
      ev.candles.emplace_back(batch.begin(), batch.end());
      first = ev.candles.size() == 1;
    }
    if (!first) return;
    own_thread = raw->on_own_thread();
    other_thread = other->on_own_thread();
    raw->unsubscribe({"NSE|22"}, false, "");
  }, {});
  EXPECT_FALSE(feed->on_own_thread());
  feed->start();
  ShutDownAtEnd guard{feed};
  ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));
  const std::int64_t minute = 1700438400 + 13500;
  broker.push(tf("22", 10, minute + 10, 100));
  broker.push(tf("22", 11, minute + 70, 150));   // closes the first minute and opens the second
  broker.push(tf("22", 12, minute + 130, 200));  // a fresh start: the second minute was dropped
  broker.push(tf("22", 13, minute + 190, 250));
  // Tick 11, whose candle step the unsubscribe came from, goes no further.
  ASSERT_TRUE(wait_until([&] { return ev.tick_count() == 3; }));
  ASSERT_TRUE(wait_until([&] { return ev.candle_count() == 2; }));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(ev.mutex);
  ASSERT_EQ(ev.ticks.size(), 3u);
  EXPECT_EQ(lp_of(ev.ticks[1]), 12.0);
  ASSERT_EQ(ev.candles.size(), 2u);
  EXPECT_EQ(ev.candles[0][0].time, minute);
  EXPECT_EQ(ev.candles[1][0].time, minute + 120);
  EXPECT_EQ(ev.candles[1][0].volume, 200);  // counted afresh after the drop
  EXPECT_EQ(own_thread.load(), 1);
  EXPECT_EQ(other_thread.load(), 0);
}

TEST_F(MergedFeedTest, TwoFeedsUnsubscribingEachOtherFromTheirCandleCallbacksBothGoOn) {
  // Each callback holds its own feed's candle mutex while it unsubscribes on
  // the other feed, whose callback is doing the same at that moment.
  FakeBroker broker_x, broker_y;
  auto x = MergedFeed::create({spec_for("x", broker_x.endpoint())});
  auto y = MergedFeed::create({spec_for("y", broker_y.endpoint())});
  Events ev_x, ev_y;
  wire(*x, ev_x);
  wire(*y, ev_y);
  std::atomic<int> inside{0};
  std::atomic<int> returned{0};
  auto callback = [&](Events& ev, MergedFeed* other) {
    return [&ev, &inside, &returned, other](const CandleBatch& batch) {
      bool first;
      {
        std::lock_guard lock(ev.mutex);
        ev.candles.emplace_back(batch.begin(), batch.end());
        first = ev.candles.size() == 1;
      }
      if (!first) return;
      ++inside;
      wait_until([&] { return inside.load() == 2; });
      other->unsubscribe({"NSE|22"}, false, "");
      ++returned;
    };
  };
  x->set_candle_callback({{60, false, false, 0}}, callback(ev_x, y.get()), {});
  y->set_candle_callback({{60, false, false, 0}}, callback(ev_y, x.get()), {});
  x->start();
  y->start();
  ShutDownAtEnd guard_x{x};
  ShutDownAtEnd guard_y{y};
  ASSERT_TRUE(wait_until([&] { return all_logged_in(*x) && all_logged_in(*y); }));
  const std::int64_t minute = 1700438400 + 13500;
  for (FakeBroker* b : {&broker_x, &broker_y}) {
    b->push(tf("22", 10, minute + 10, 100));
    b->push(tf("22", 11, minute + 70, 150));  // closes the first minute: the callbacks run
  }
  ASSERT_TRUE(wait_until([&] { return returned.load() == 2; }));
  // Each feed dropped its candles of the instrument: the third tick starts afresh.
  for (FakeBroker* b : {&broker_x, &broker_y}) {
    b->push(tf("22", 12, minute + 130, 200));
    b->push(tf("22", 13, minute + 190, 250));
  }
  for (Events* ev : {&ev_x, &ev_y}) {
    ASSERT_TRUE(wait_until([&] { return ev->candle_count() == 2; }));
    std::lock_guard lock(ev->mutex);
    EXPECT_EQ(ev->candles[1][0].time, minute + 120);
    EXPECT_EQ(ev->candles[1][0].volume, 200);
  }
}

TEST_F(MergedFeedTest, CandlesThroughTheEngineFollowAnchorsAndLiveness) {
  FakeBroker broker;
  auto feed = MergedFeed::create({spec_for("a", broker.endpoint())});
  Events ev;
  wire(*feed, ev);
  feed->set_candle_callback({{60, false, false, 0}, {300, true, false, 0}},
                            [&ev](const CandleBatch& batch) {
                              std::lock_guard lock(ev.mutex);
                              ev.candles.emplace_back(batch.begin(), batch.end());
                            },
                            {{"NSE", 13500}});
  feed->start();
  ShutDownAtEnd guard{feed};
  ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));
  const std::int64_t day = 1700438400;  // 00:00 UTC
  broker.push(tf("22", 10, day + 13500 + 10, 100));   // 03:45:10
  broker.push(tf("22", 11, day + 13500 + 70, 150));   // 03:46:10: closes the 60 s candle
  ASSERT_TRUE(wait_until([&] { return ev.candle_count() == 3; }));
  std::lock_guard lock(ev.mutex);
  // live 300 s opened, non-live 60 s closed, live 300 s updated.
  EXPECT_EQ(ev.candles[0][0].period, 300);
  EXPECT_TRUE(ev.candles[0][0].is_new);
  EXPECT_EQ(ev.candles[0][0].time, day + 13500);
  EXPECT_EQ(ev.candles[1][0].period, 60);
  EXPECT_TRUE(ev.candles[1][0].closed);
  EXPECT_FALSE(ev.candles[1][0].live);
  EXPECT_EQ(ev.candles[1][0].time, day + 13500);
  EXPECT_EQ(ev.candles[1][0].volume, 100);
  EXPECT_EQ(ev.candles[2][0].period, 300);
  EXPECT_FALSE(ev.candles[2][0].is_new);
  EXPECT_EQ(ev.candles[2][0].close, 11.0);
  EXPECT_EQ(ev.candles[2][0].volume, 150);
}

TEST_F(MergedFeedTest, CandleThreadFinalisesByWallClock) {
  FakeBroker broker;
  auto feed = MergedFeed::create({spec_for("a", broker.endpoint())});
  Events ev;
  wire(*feed, ev);
  feed->set_candle_callback({{1, false, true, 0}},
                            [&ev](const CandleBatch& batch) {
                              std::lock_guard lock(ev.mutex);
                              ev.candles.emplace_back(batch.begin(), batch.end());
                            },
                            {});
  feed->start();
  ShutDownAtEnd guard{feed};
  ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  broker.push(tf("22", 10, now, 1));
  // No later tick closes it: the candle thread does, within about two seconds.
  ASSERT_TRUE(wait_until([&] { return ev.candle_count() == 1; }, 5s));
  std::lock_guard lock(ev.mutex);
  EXPECT_TRUE(ev.candles[0][0].closed);
  EXPECT_EQ(ev.candles[0][0].time, now);
}

TEST_F(MergedFeedTest, AnExceptionFromACandleTheClockClosesIsLoggedAndTheThreadGoesOn) {
  FakeBroker broker;
  auto feed = MergedFeed::create({spec_for("a", broker.endpoint())});
  Events ev;
  wire(*feed, ev);
  std::atomic<int> thrown{0};
  feed->set_candle_callback({{1, false, true, 0}},
                            [&](const CandleBatch& batch) {
                              {
                                std::lock_guard lock(ev.mutex);
                                ev.candles.emplace_back(batch.begin(), batch.end());
                              }
                              if (thrown.fetch_add(1) == 0) throw std::runtime_error("consumer gone");
                            },
                            {});
  korvane::test::CaptureStderr captured;
  feed->start();
  ShutDownAtEnd guard{feed};
  ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  broker.push(tf("22", 10, now, 1));
  // The candle thread closes this one and gets the exception ...
  ASSERT_TRUE(wait_until([&] { return ev.candle_count() == 1; }, 5s));
  // ... and still closes the next one.
  broker.push(tf("22", 11, now + 1, 2));
  ASSERT_TRUE(wait_until([&] { return ev.candle_count() == 2; }, 5s));
  EXPECT_TRUE(feed->candle_thread_running());
  shut_down(feed);
  EXPECT_NE(captured.finish().find("Finalising candles raised (ignored): consumer gone"), std::string::npos);
}

TEST_F(MergedFeedTest, ThreeBrokersStoppingTogetherShutDownOnce) {
  FakeBroker a, b, c;
  auto feed = MergedFeed::create(
      {spec_for("a", a.endpoint()), spec_for("b", b.endpoint()), spec_for("c", c.endpoint())});
  Events ev;
  wire(*feed, ev);
  feed->start();
  ShutDownAtEnd guard{feed};
  // A broker counts as logged in just before its login is reported (state
  // change, then open): count from when all three opens are in.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(ev.mutex);
    return ev.opens.size() == 3;
  }));
  {
    std::lock_guard lock(ev.mutex);
    ev.state_changes = 0;
  }
  feed->stop();
  ASSERT_TRUE(feed->join_with_grace(5000));
  EXPECT_TRUE(feed->join_with_grace(5000));  // a second call returns at once
  EXPECT_EQ(feed->live_brokers(), 0);
  {
    std::lock_guard lock(ev.mutex);
    EXPECT_EQ(ev.state_changes, 3);
    EXPECT_EQ(ev.shutdowns, 1);
  }
  feed->clear_callbacks();
}

TEST_F(MergedFeedTest, JoinGivesUpOnAStuckCallbackAndJoinsItLater) {
  FakeBroker a, b;
  auto feed = MergedFeed::create({spec_for("a", a.endpoint()), spec_for("b", b.endpoint())});
  std::atomic<bool> release{false};
  std::atomic<bool> stuck{false};
  feed->on_tick = [&](const FieldMap& t) {
    if (std::get<std::string>(*t.find("broker")) != "a") return;
    stuck = true;
    while (!release) std::this_thread::sleep_for(5ms);
  };
  feed->start();
  ShutDownAtEnd guard{feed};
  ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));
  a.push(tf("22", 100, 7));
  ASSERT_TRUE(wait_until([&] { return stuck.load(); }));

  feed->stop();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(feed->join_with_grace(200));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 350ms);  // both waits of the grace
  EXPECT_FALSE(feed->brokers()[1].thread.joinable());  // b was joined
  EXPECT_TRUE(feed->brokers()[0].thread.joinable());

  release = true;
  EXPECT_TRUE(feed->join_with_grace(5000));
  feed->clear_callbacks();
  guard.feed.reset();
  std::weak_ptr<MergedFeed> weak = feed;
  feed.reset();
  EXPECT_TRUE(weak.expired());  // nothing keeps the engine alive once torn down
}

TEST_F(MergedFeedTest, ClosedCandlesLandInPostgres) {
  auto& cluster = korvane::test::PgCluster::shared();
  const std::string db = cluster.create_database("engine");
  FakeBroker broker;
  auto feed = MergedFeed::create({spec_for("a", broker.endpoint())});
  TimescaleParams params;
  params.host = cluster.socket_dir();
  params.port = cluster.port();
  params.dbname = db;
  params.user = "postgres";
  std::vector<std::string> log;
  std::mutex log_mutex;
  feed->on_log = [&](const std::string& source, int, std::string_view text) {
    std::lock_guard lock(log_mutex);
    log.push_back(source + ": " + std::string(text));
  };
  feed->configure_timescale(params);
  // No candle callback: the sink alone switches candles on.
  feed->set_candle_callback({{60, false, false, 0}}, {}, {});
  feed->start();
  ShutDownAtEnd guard{feed};
  ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));
  broker.push(tf("22", 10, 120, 100));
  broker.push(tf("22", 12, 130, 110));
  broker.push(tf("22", 11, 185, 120));  // closes bucket 120

  korvane::test::PgClient client(cluster.conninfo(db));
  ASSERT_TRUE(wait_until([&] {
    try {
      return client.scalar("SELECT count(*) FROM candles") == "1";
    } catch (const std::exception&) {
      return false;
    }
  }));
  const auto rows = client.query("SELECT exchange, token, period, time, open, high, low, close, volume FROM candles");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], "NSE");
  EXPECT_EQ(*rows[0][1], "22");
  EXPECT_EQ(*rows[0][2], "60");
  EXPECT_EQ(*rows[0][3], "120");
  EXPECT_EQ(std::stod(*rows[0][5]), 12.0);
  EXPECT_EQ(*rows[0][8], "110");
  shut_down(feed);
  std::lock_guard lock(log_mutex);
  bool from_sink = false;
  for (const auto& line : log) from_sink = from_sink || line.rfind("timescale: ", 0) == 0;
  EXPECT_TRUE(from_sink);
}

TEST_F(MergedFeedTest, CandleConfigurationSwitchesCandlesAndTheirThread) {
  struct Case {
    const char* name;
    std::vector<TimeframeSpec> before_start;  // empty: no call
    bool callback;
    std::vector<TimeframeSpec> after_start;   // empty: no call
    bool join_first;
    bool thread_expected;
  };
  const TimeframeSpec plain{60, true, false, 0};
  const TimeframeSpec finalising{60, true, true, 0};
  const Case cases[] = {
      {"only non-finalising timeframes", {plain}, true, {}, false, false},
      {"finalising before start", {finalising}, true, {}, false, true},
      {"finalising after start", {}, true, {finalising}, false, true},
      {"no callback and no sink", {finalising}, false, {}, false, false},
      {"joined before start", {finalising}, true, {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    auto feed = MergedFeed::create({spec_for("a", broker.endpoint())});
    std::function<void(const CandleBatch&)> cb;
    if (c.callback) cb = [](const CandleBatch&) {};
    if (!c.before_start.empty()) feed->set_candle_callback(c.before_start, cb, {});
    if (c.join_first) {
      EXPECT_TRUE(feed->join_with_grace(5000));
    }
    feed->start();
    ShutDownAtEnd guard{feed};
    if (!c.after_start.empty()) feed->set_candle_callback(c.after_start, cb, {});
    EXPECT_EQ(feed->candle_thread_running(), c.thread_expected);
  }
}

TEST_F(MergedFeedTest, EmptyTimeframeListSwitchesCandlesOffButTicksFlow) {
  FakeBroker broker;
  auto feed = MergedFeed::create({spec_for("a", broker.endpoint())});
  Events ev;
  wire(*feed, ev);
  auto record = [&ev](const CandleBatch& batch) {
    std::lock_guard lock(ev.mutex);
    ev.candles.emplace_back(batch.begin(), batch.end());
  };
  feed->set_candle_callback({{60, true, false, 0}}, record, {});
  feed->set_candle_callback({}, record, {});
  feed->start();
  ShutDownAtEnd guard{feed};
  ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));
  broker.push(tf("22", 10, 60));
  broker.push(tf("22", 11, 130));
  ASSERT_TRUE(wait_until([&] { return ev.tick_count() == 2; }));
  EXPECT_EQ(ev.candle_count(), 0u);
}

TEST_F(MergedFeedTest, SubscribeReachesTheNamedBrokersOnly) {
  FakeBroker a, b;
  auto feed = MergedFeed::create({spec_for("a", a.endpoint()), spec_for("b", b.endpoint())});
  feed->start();
  ShutDownAtEnd guard{feed};
  ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));
  feed->subscribe({"NSE|22", "NSE|23"}, true, "b");
  feed->subscribe({"NSE|1"}, false, "");
  feed->subscribe({"NSE|9"}, false, "nobody");
  auto has = [](const FakeBroker& broker, const std::string& message) {
    const auto sent = broker.received();
    return std::find(sent.begin(), sent.end(), message) != sent.end();
  };
  ASSERT_TRUE(wait_until([&] { return has(a, R"({"t":"t","k":"NSE|1"})") && has(b, R"({"t":"t","k":"NSE|1"})"); }));
  EXPECT_TRUE(has(b, R"({"t":"d","k":"NSE|22#NSE|23"})"));
  EXPECT_FALSE(has(a, R"({"t":"d","k":"NSE|22#NSE|23"})"));
  EXPECT_FALSE(has(a, R"({"t":"t","k":"NSE|9"})"));
  EXPECT_FALSE(has(b, R"({"t":"t","k":"NSE|9"})"));
}

namespace {

std::int64_t wall_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A broker whose connection is refused and then waits out a long back-off,
// for tests that feed frames straight into the engine from their own threads.
BrokerSpec idle_spec(const std::string& name) {
  BrokerSpec s = spec_for(name, "wss://127.0.0.1:1/");
  s.options.backoff = {3600.0, 3600.0, 2.0, 0.0};
  s.options.min_log_level = 3;
  return s;
}

// Idle brokers "a", "b", ... (see idle_spec).
std::vector<BrokerSpec> idle_specs(int count) {
  std::vector<BrokerSpec> specs;
  for (int i = 0; i < count; ++i) specs.push_back(idle_spec(std::string(1, static_cast<char>('a' + i))));
  return specs;
}

// Every log line the engine passed on, as (source, level, text).
struct LogLines {
  struct Line {
    std::string source;
    int level;
    std::string text;
  };
  std::mutex mutex;
  std::vector<Line> lines;

  void attach(MergedFeed& feed) {
    feed.on_log = [this](const std::string& source, int level, std::string_view text) {
      std::lock_guard lock(mutex);
      lines.push_back({source, level, std::string(text)});
    };
  }
  // Lines of `source` at `level` that contain `part`.
  std::vector<std::string> matching(const std::string& source, int level, const std::string& part) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.source == source && l.level == level && l.text.find(part) != std::string::npos) out.push_back(l.text);
    }
    return out;
  }
};

// Feeds a touchline frame to the engine as broker `broker` would.
void feed_frame(MergedFeed& feed, std::size_t broker, const std::string& token, double lp, std::int64_t ft,
                std::int64_t v = 0) {
  const std::string frame = tf(token, lp, ft, v);
  feed.on_market_data(broker, frame.data(), frame.size());
}

std::string token_of(const FieldMap& t) { return std::get<std::string>(*t.find("tk")); }

// Waits until every broker thread has run the work posted to it so far (an
// unsubscribe's drop of the brokers' parse state, say), so that frames fed
// from the test's thread afterwards do not race with it.
void wait_for_posted_work(MergedFeed& feed) {
  for (auto& broker : feed.brokers()) {
    std::promise<void> done;
    boost::asio::post(*broker.io, [&done] { done.set_value(); });
    done.get_future().wait();
  }
}

// Threads that stand in for broker threads; released and joined when the
// test ends, however it ends.
struct BrokerThreads {
  std::atomic<bool>& release;
  std::vector<std::thread> all;
  ~BrokerThreads() {
    release = true;
    for (auto& t : all) {
      if (t.joinable()) t.join();
    }
  }
};

template <class T>
bool strictly_increasing(const std::vector<T>& values) {
  return std::adjacent_find(values.begin(), values.end(), [](const T& a, const T& b) { return a >= b; }) ==
         values.end();
}

}  // namespace

TEST_F(MergedFeedTest, ASlowDeliveryIsNotOvertakenByALaterMergedTick) {
  FakeBroker a, b;
  auto feed = MergedFeed::create({spec_for("a", a.endpoint()), spec_for("b", b.endpoint())});
  std::mutex mutex;
  std::vector<double> ticks, closes;
  std::atomic<bool> stuck{false}, release{false};
  feed->set_candle_callback({{60, true, false, 0}}, [&](const CandleBatch& batch) {
    std::lock_guard lock(mutex);
    closes.push_back(batch[batch.size() - 1].close);
  }, {});
  feed->on_tick = [&](const FieldMap& t) {
    // The first delivery waits, as one waiting for the interpreter lock would.
    if (!stuck.exchange(true)) {
      while (!release) std::this_thread::sleep_for(2ms);
    }
    std::lock_guard lock(mutex);
    ticks.push_back(lp_of(t));
  };
  feed->start();
  ShutDownAtEnd guard{feed};
  ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));
  const std::int64_t now = wall_now();
  a.push(tf("22", 100, now));
  ASSERT_TRUE(wait_until([&] { return stuck.load(); }));
  b.push(tf("22", 101, now + 1));
  b.push(tf("22", 102, now + 2));
  ASSERT_TRUE(wait_until([&] { return b.drained(); }));
  std::this_thread::sleep_for(100ms);  // b's ticks are merged meanwhile
  release = true;
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return ticks.size() == 3;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(ticks, (std::vector<double>{100, 101, 102}));
  EXPECT_EQ(closes, (std::vector<double>{100, 101, 102}));
}

TEST_F(MergedFeedTest, BrokersRacingOnOneInstrumentDeliverInMergeOrderOnTheirOwnThreads) {
  struct Case {
    const char* name;
    std::chrono::microseconds consumer;  // time on_tick takes
    int per_broker;                      // frames each thread feeds
  };
  const Case cases[] = {
      {"fast consumer", 0us, 20000},
      // The consumer is the bottleneck: the brokers must wait for it, each
      // with its one tick, rather than pile ticks up for it.
      {"slow consumer", 200us, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = MergedFeed::create({idle_spec("a"), idle_spec("b")});
    std::mutex mutex;
    std::vector<double> ticks, closes;
    std::thread::id callers[2];
    bool foreign_thread = false;
    std::int32_t most_waiting = 0;
    // The newest frame whose delivery has begun (its number is its price).
    std::atomic<int> delivering{0};
    feed->set_candle_callback({{60, true, false, 0}}, [&](const CandleBatch& batch) {
      const double close = batch[batch.size() - 1].close;
      delivering = static_cast<int>(close);
      std::lock_guard lock(mutex);
      closes.push_back(close);
    }, {});
    MergedFeed* raw = feed.get();
    feed->on_tick = [&, raw](const FieldMap& t) {
      const std::int32_t waiting = raw->waiting_ticks();
      if (c.consumer > 0us) std::this_thread::sleep_for(c.consumer);
      std::lock_guard lock(mutex);
      ticks.push_back(lp_of(t));
      most_waiting = std::max(most_waiting, waiting);
      const std::size_t broker = std::get<std::string>(*t.find("broker")) == "a" ? 0 : 1;
      foreign_thread = foreign_thread || callers[broker] != std::this_thread::get_id();
    };
    feed->start();
    ShutDownAtEnd guard{feed};
    // Each frame is a second newer than the one before it in the combined
    // sequence, and its price is its number. The threads take turns at the
    // merge: each feeds its next frame once the other's is merged (its
    // delivery has begun, or it waits for the turn, this thread being
    // idle), so that every frame is news to the merge and its delivery
    // races the one before it.
    const std::int64_t base = wall_now() - 10 * c.per_broker;
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (std::size_t broker = 0; broker < 2; ++broker) {
      threads.emplace_back([&, broker] {
        {
          std::lock_guard lock(mutex);
          callers[broker] = std::this_thread::get_id();
        }
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        for (int k = 0; k < c.per_broker; ++k) {
          const int n = 2 * k + static_cast<int>(broker) + 1;
          while (n > 1 && delivering.load() < n - 1 && raw->waiting_ticks() == 0) std::this_thread::yield();
          const std::string frame = tf("22", n, base + n);
          feed->on_market_data(broker, frame.data(), frame.size());
        }
      });
    }
    for (auto& t : threads) t.join();
    std::lock_guard lock(mutex);
    EXPECT_EQ(ticks.size(), static_cast<std::size_t>(2 * c.per_broker));
    EXPECT_EQ(closes.size(), ticks.size());
    EXPECT_TRUE(strictly_increasing(ticks));
    EXPECT_TRUE(strictly_increasing(closes));
    EXPECT_FALSE(foreign_thread);  // every tick reached on_tick on its broker's thread
    EXPECT_LE(most_waiting, 2);    // one waiting tick per broker thread at most
    EXPECT_EQ(feed->waiting_ticks(), 0);
  }
}

TEST_F(MergedFeedTest, TwoBrokersFloodingOneInstrumentPastASlowConsumerStillStopAndJoin) {
  FakeBroker a, b;
  auto feed = MergedFeed::create({spec_for("a", a.endpoint()), spec_for("b", b.endpoint())});
  std::mutex mutex;
  std::map<std::string, std::set<std::thread::id>> threads_of;
  std::size_t ticks = 0;
  std::int32_t most_waiting = 0;
  MergedFeed* raw = feed.get();
  feed->on_tick = [&, raw](const FieldMap& t) {
    const std::int32_t waiting = raw->waiting_ticks();
    std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mutex);
    ++ticks;
    most_waiting = std::max(most_waiting, waiting);
    threads_of[std::get<std::string>(*t.find("broker"))].insert(std::this_thread::get_id());
  };
  feed->start();
  ShutDownAtEnd guard{feed};
  ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));
  // Far more than the consumer can take before the stop: distinct prices,
  // ten frames per feed-time second.
  const std::int64_t base = wall_now() - 10000;
  for (int k = 0; k < 20000; ++k) {
    a.push(tf("22", 1000 + k, base + k / 10));
    b.push(tf("22", 50000 + k, base + k / 10));
  }
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return ticks >= 200 && threads_of.size() == 2;
  }));
  feed->stop();
  EXPECT_TRUE(feed->join_with_grace(5000));
  std::lock_guard lock(mutex);
  EXPECT_LE(most_waiting, 2);
  ASSERT_EQ(threads_of["a"].size(), 1u);
  ASSERT_EQ(threads_of["b"].size(), 1u);
  EXPECT_NE(*threads_of["a"].begin(), *threads_of["b"].begin());
}

TEST_F(MergedFeedTest, AStopReleasesATickWaitingForItsTurnAndNoLaterTickWaits) {
  auto feed = MergedFeed::create({idle_spec("a"), idle_spec("b")});
  HeldFirstTick held;
  held.wire(*feed);
  feed->start();
  ShutDownAtEnd guard{feed};
  const std::int64_t now = wall_now();
  auto feed_frame = [&](std::size_t broker, double lp, std::int64_t ft) {
    const std::string frame = tf("22", lp, ft);
    feed->on_market_data(broker, frame.data(), frame.size());
  };
  std::thread holder([&] { feed_frame(0, 1, now); });
  ASSERT_TRUE(wait_until([&] { return held.stuck.load(); }));
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    feed_frame(1, 2, now + 1);  // merged after 1: waits for its delivery
    returned = true;
  });
  ASSERT_TRUE(wait_until([&] { return feed->waiting_ticks() == 1; }));
  std::this_thread::sleep_for(20ms);  // past the spin, into the sleep
  EXPECT_FALSE(returned.load());

  feed->stop();
  EXPECT_TRUE(wait_until([&] { return returned.load(); }, 5s));
  waiter.join();
  // The dropped tick's turn never comes: later ticks must not wait for it.
  std::thread later([&] {
    feed_frame(1, 3, now + 2);
    feed_frame(1, 4, now + 3);
  });
  later.join();
  held.release = true;
  holder.join();
  feed_frame(0, 5, now + 4);
  std::lock_guard lock(held.mutex);
  EXPECT_EQ(held.ticks, std::vector<double>{1});
  EXPECT_EQ(feed->waiting_ticks(), 0);
}

TEST_F(MergedFeedTest, ABrokerThreadWaitingForItsTurnIsJoinedWhenTheJoinStopsTheLoops) {
  FakeBroker a, b;
  auto feed = MergedFeed::create({spec_for("a", a.endpoint()), spec_for("b", b.endpoint())});
  std::atomic<bool> release{false}, stuck{false};
  feed->on_tick = [&](const FieldMap& t) {
    if (std::get<std::string>(*t.find("broker")) != "a") return;
    stuck = true;
    while (!release) std::this_thread::sleep_for(2ms);
  };
  feed->start();
  ShutDownAtEnd guard{feed};
  ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));
  const std::int64_t now = wall_now();
  a.push(tf("22", 100, now));
  ASSERT_TRUE(wait_until([&] { return stuck.load(); }));
  b.push(tf("22", 101, now + 1));
  ASSERT_TRUE(wait_until([&] { return feed->waiting_ticks() == 1; }));

  // No stop(): the join's own stop of the event loops must reach b's thread
  // too, which waits inside a handler rather than in its loop.
  EXPECT_FALSE(feed->join_with_grace(200));
  EXPECT_FALSE(feed->brokers()[1].thread.joinable());
  EXPECT_TRUE(feed->brokers()[0].thread.joinable());
  release = true;
  EXPECT_TRUE(feed->join_with_grace(5000));
  EXPECT_EQ(feed->waiting_ticks(), 0);
}

TEST_F(MergedFeedTest, AnInstrumentNeverWaitsForTheDeliveryOfAnother) {
  // P's first tick waits in on_tick for Q's, as a callback pairing two legs
  // of a spread would, then stays there, as a slow consumer; another broker's
  // tick of P waits for it. Broker c sends only Q meanwhile.
  std::string shared_slot;  // a token whose key starts at NSE|1003's slot of the turn table
  const std::size_t mask = DeliveryTurns::kFirstSlots - 1;
  for (int t = 1004; shared_slot.empty(); ++t) {
    if ((DeliveryTurns::hash_of("NSE|" + std::to_string(t)) & mask) == (DeliveryTurns::hash_of("NSE|1003") & mask)) {
      shared_slot = std::to_string(t);
    }
  }
  struct Case {
    const char* name;
    std::string p, q;
  };
  const Case cases[] = {
      {"neighbouring tokens", "1003", "1004"},
      {"keys whose hashes agree in their low ten bits", "1003", "1018"},
      {"keys that start at one slot of the turn table", "1003", shared_slot},
  };
  constexpr int kQTicks = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": NSE|" + c.p + " and NSE|" + c.q);
    auto feed = MergedFeed::create({idle_spec("a"), idle_spec("b"), idle_spec("c")});
    std::atomic<bool> stuck{false}, release{false};
    std::atomic<int> p_ticks{0}, q_ticks{0}, p_got_q{-1};
    feed->on_tick = [&](const FieldMap& t) {
      if (token_of(t) == c.q) {
        ++q_ticks;
        return;
      }
      ++p_ticks;
      if (stuck.exchange(true)) return;
      // The timeout only catches a hang.
      p_got_q = wait_until([&] { return q_ticks.load() > 0; }, 10s) ? 1 : 0;
      while (!release) std::this_thread::sleep_for(1ms);
    };
    feed->start();
    ShutDownAtEnd guard{feed};
    BrokerThreads threads{release, {}};
    const std::int64_t now = wall_now();
    threads.all.emplace_back([&] { feed_frame(*feed, 0, c.p, 10, now); });
    ASSERT_TRUE(wait_until([&] { return stuck.load(); }));
    threads.all.emplace_back([&] { feed_frame(*feed, 1, c.p, 11, now + 1); });
    ASSERT_TRUE(wait_until([&] { return feed->waiting_ticks() == 1; }));
    threads.all.emplace_back([&] {
      for (int k = 0; k < kQTicks; ++k) feed_frame(*feed, 2, c.q, 100 + k, now - kQTicks + k);
    });
    // Every Q tick arrives while P's stay where they are.
    EXPECT_TRUE(wait_until([&] { return q_ticks.load() == kQTicks; }, 20s));
    EXPECT_TRUE(wait_until([&] { return p_got_q.load() != -1; }, 20s));
    EXPECT_EQ(p_got_q.load(), 1);
    EXPECT_EQ(p_ticks.load(), 1);
    release = true;
    for (auto& t : threads.all) t.join();
    EXPECT_EQ(p_ticks.load(), 2);
    EXPECT_EQ(feed->waiting_ticks(), 0);
  }
}

TEST_F(MergedFeedTest, AnUntargetedUnsubscribeDropsTheTicksStillOnTheirWay) {
  // Tick 1 of NSE|22 is delivered; tick 2 is merged and on its way when the
  // instrument is unsubscribed; tick 3 comes after. On its way, tick 2 either
  // waits for its turn behind tick 1, which on_tick holds (two brokers), or
  // waits for the candle lock, which the candle thread holds while its
  // on_candle is held (one broker or two: with one no turns are taken).
  enum class Way { turn, candle_lock };
  struct Case {
    const char* name;
    int brokers;
    Way way;
    const char* target;
    std::vector<double> delivered;  // to on_tick and as candle closes
    bool fresh_candle;              // tick 3 opens a candle anew
  };
  const Case cases[] = {
      {"two brokers, its turn; from every broker: tick 2 goes, tick 3 starts afresh", 2, Way::turn, "", {1, 3},
       true},
      {"two brokers, its turn; from one broker: the merged state stays, tick 2 too", 2, Way::turn, "a", {1, 2, 3},
       false},
      {"one broker, the candle lock; from every broker", 1, Way::candle_lock, "", {1, 3}, true},
      {"one broker, the candle lock; from that broker", 1, Way::candle_lock, "a", {1, 2, 3}, false},
      {"two brokers, the candle lock; from every broker", 2, Way::candle_lock, "", {1, 3}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker a, b;
    std::vector<BrokerSpec> specs{spec_for("a", a.endpoint())};
    if (c.brokers == 2) specs.push_back(spec_for("b", b.endpoint()));
    FakeBroker& second = c.brokers == 2 ? b : a;
    auto feed = MergedFeed::create(std::move(specs));
    std::mutex mutex;
    std::vector<double> ticks, closes;  // of NSE|22
    std::vector<bool> is_new;
    int other_ticks = 0;
    int other_candles = 0;
    std::atomic<bool> tick_held{false}, candle_held{false}, release{false};
    // Minute candles, live, closed by the clock an hour after they end: only
    // NSE|23's, from a day ago, closes by the clock during the test.
    feed->set_candle_callback({{60, true, true, 3600}}, [&](const CandleBatch& batch) {
      const Candle& last = batch[batch.size() - 1];
      if (last.token == "23") {
        // Its first emission is its tick's; the second, the clock's.
        bool hold = false;
        {
          std::lock_guard lock(mutex);
          hold = ++other_candles == 2;
        }
        if (hold) {
          candle_held = true;
          while (!release) std::this_thread::sleep_for(1ms);
        }
        return;
      }
      std::lock_guard lock(mutex);
      closes.push_back(last.close);
      is_new.push_back(last.is_new);
    }, {});
    feed->on_tick = [&](const FieldMap& t) {
      if (token_of(t) != "22") {
        std::lock_guard lock(mutex);
        ++other_ticks;
        return;
      }
      if (c.way == Way::turn && lp_of(t) == 1) {
        tick_held = true;
        while (!release) std::this_thread::sleep_for(1ms);
      }
      std::lock_guard lock(mutex);
      ticks.push_back(lp_of(t));
    };
    feed->start();
    ShutDownAtEnd guard{feed};
    struct Release {
      std::atomic<bool>& release;
      ~Release() { release = true; }
    } release_at_end{release};
    ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));
    const std::int64_t minute = 60 * (wall_now() / 60 - 1);
    a.push(tf("22", 1, minute, 100));
    if (c.way == Way::turn) {
      ASSERT_TRUE(wait_until([&] { return tick_held.load(); }));
      b.push(tf("22", 2, minute + 1, 150));
      ASSERT_TRUE(wait_until([&] { return feed->waiting_ticks() == 1; }));
    } else {
      ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return ticks.size() == 1;
      }));
      a.push(tf("23", 7, minute - 24 * 3600, 10));
      ASSERT_TRUE(wait_until([&] { return candle_held.load(); }));
      ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return other_ticks == 1;
      }));
      // NSE|23's tick is delivered; tick 2 is merged and waits for the lock.
      ASSERT_TRUE(wait_until([&] { return feed->ticks_in_delivery() == 0; }));
      a.push(tf("22", 2, minute + 1, 150));
      ASSERT_TRUE(wait_until([&] { return feed->ticks_in_delivery() == 1; }));
    }
    feed->unsubscribe({"NSE|22"}, false, c.target);
    release = true;
    ASSERT_TRUE(wait_until([&] { return feed->ticks_in_delivery() == 0; }));
    // The stand-ins read what they were sent only between the frames they
    // send: once they have the unsubscribe, a close at the end finds them
    // reading.
    for (FakeBroker* broker : {&a, &b}) {
      if (broker == &b && c.brokers == 1) continue;
      if (broker == &b && std::string_view(c.target) == "a") continue;
      ASSERT_TRUE(wait_until([&] {
        const auto sent = broker->received();
        return std::find(sent.begin(), sent.end(), R"({"t":"u","k":"NSE|22"})") != sent.end();
      }));
    }
    second.push(tf("22", 3, minute + 2, 200));
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(mutex);
      return !ticks.empty() && ticks.back() == 3;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(ticks, c.delivered);
    EXPECT_EQ(closes, c.delivered);
    ASSERT_FALSE(is_new.empty());
    EXPECT_EQ(is_new.back(), c.fresh_candle);
  }
}

TEST_F(MergedFeedTest, ATickWhoseOwnCandleCallbackUnsubscribesItsInstrumentGoesNoFurther) {
  // The unsubscribe returns inside the tick's candle step: the tick has had
  // its candles (dropped with the instrument) but must not reach on_tick.
  for (const int brokers : {1, 2}) {
    SCOPED_TRACE(brokers == 1 ? "one broker" : "two brokers");
    auto feed = MergedFeed::create(idle_specs(brokers));
    MergedFeed* raw = feed.get();
    std::vector<double> ticks, closes;
    feed->set_candle_callback({{60, true, false, 0}}, [&, raw](const CandleBatch& batch) {
      closes.push_back(batch[batch.size() - 1].close);
      if (batch[batch.size() - 1].close == 2) raw->unsubscribe({"NSE|22"}, false, "");
    }, {});
    feed->on_tick = [&](const FieldMap& t) { ticks.push_back(lp_of(t)); };
    feed->start();
    ShutDownAtEnd guard{feed};
    const std::int64_t minute = 60 * (wall_now() / 60 - 1);
    feed_frame(*feed, 0, "22", 1, minute + 1);
    feed_frame(*feed, 0, "22", 2, minute + 2);
    wait_for_posted_work(*feed);
    feed_frame(*feed, 0, "22", 3, minute + 3);
    EXPECT_EQ(ticks, (std::vector<double>{1, 3}));
    EXPECT_EQ(closes, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(feed->ticks_in_delivery(), 0u);
  }
}

TEST_F(MergedFeedTest, AnUnsubscribeDuringATicksCandleStepStopsTheCandlesItHasStillToEmit) {
  // The tick's minute candle goes out and its callback is held; the
  // instrument is unsubscribed meanwhile, from another thread (which cannot
  // drop the candles then, the builder being at work). The tick's five-minute
  // candle, and the tick itself, must not go out after the unsubscribe.
  for (const int brokers : {1, 2}) {
    SCOPED_TRACE(brokers == 1 ? "one broker" : "two brokers");
    auto feed = MergedFeed::create(idle_specs(brokers));
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, double>> candles;  // period, close
    std::vector<bool> is_new;
    std::vector<double> ticks;
    std::atomic<bool> held{false}, release{false};
    feed->set_candle_callback({{60, true, false, 0}, {300, true, false, 0}}, [&](const CandleBatch& batch) {
      const Candle& last = batch[batch.size() - 1];
      {
        std::lock_guard lock(mutex);
        candles.emplace_back(last.period, last.close);
        is_new.push_back(last.is_new);
      }
      if (last.close == 1 && last.period == 60) {
        held = true;
        while (!release) std::this_thread::sleep_for(1ms);
      }
    }, {});
    feed->on_tick = [&](const FieldMap& t) {
      std::lock_guard lock(mutex);
      ticks.push_back(lp_of(t));
    };
    feed->start();
    ShutDownAtEnd guard{feed};
    BrokerThreads threads{release, {}};
    const std::int64_t minute = 300 * (wall_now() / 300 - 1);
    threads.all.emplace_back([&] { feed_frame(*feed, 0, "22", 1, minute); });
    ASSERT_TRUE(wait_until([&] { return held.load(); }));
    feed->unsubscribe({"NSE|22"}, false, "");
    release = true;
    threads.all.back().join();
    wait_for_posted_work(*feed);
    feed_frame(*feed, 0, "22", 2, minute + 1);
    std::lock_guard lock(mutex);
    using Emitted = std::vector<std::pair<std::int64_t, double>>;
    EXPECT_EQ(candles, (Emitted{{60, 1}, {60, 2}, {300, 2}}));
    EXPECT_EQ(is_new, (std::vector<bool>{true, true, true}));  // tick 2 starts both afresh
    EXPECT_EQ(ticks, (std::vector<double>{2}));
  }
}

TEST_F(MergedFeedTest, TheDeliveryTurnsOfUnsubscribedInstrumentsGo) {
  auto feed = MergedFeed::create({idle_spec("a"), idle_spec("b")});
  feed->start();
  ShutDownAtEnd guard{feed};
  const std::int64_t now = wall_now();
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) {
    const std::string token = std::to_string(5000 + i);
    feed_frame(*feed, static_cast<std::size_t>(i % 2), token, 10, now);
    keys.push_back("NSE|" + token);
  }
  EXPECT_EQ(feed->delivery_turn_count(), keys.size());
  feed->unsubscribe(keys, false, "");
  EXPECT_EQ(feed->delivery_turn_count(), 0u);
}

TEST_F(MergedFeedTest, AFeedTimeFarAheadOfTheClockCostsOneFrameNotTheInstrument) {
  FakeBroker a, b;
  BrokerSpec quiet_b = spec_for("b", b.endpoint());
  quiet_b.options.min_log_level = 3;  // b's warnings are not wanted
  auto feed = MergedFeed::create({spec_for("a", a.endpoint()), quiet_b});
  Events ev;
  wire(*feed, ev);
  feed->set_candle_callback({{60, true, false, 0}}, [&ev](const CandleBatch& batch) {
    std::lock_guard lock(ev.mutex);
    ev.candles.emplace_back(batch.begin(), batch.end());
  }, {});
  LogLines log;
  log.attach(*feed);
  feed->start();
  ShutDownAtEnd guard{feed};
  ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));

  const std::int64_t now = wall_now();
  a.push(tf("22", 100, now + 19800));    // a time-zone offset of 5.5 hours added by mistake
  a.push(tf("22", 99, now + 3600));      // an hour ahead
  a.push(tf("22", 98, now * 1000));      // milliseconds
  b.push(tf("22", 97, now + 19800));
  ASSERT_TRUE(wait_until([&] { return feed->future_frames_dropped(0) == 3 && feed->future_frames_dropped(1) == 1; }));
  // The instrument still moves, for both brokers, in ticks and candles.
  a.push(tf("22", 101, now));
  ASSERT_TRUE(wait_until([&] { return ev.tick_count() == 1; }));
  b.push(tf("22", 102, now + 1));
  ASSERT_TRUE(wait_until([&] { return ev.tick_count() == 2; }));
  // Just under ten minutes ahead: accepted, but opens no candle that far on:
  // it goes by the best estimate of its time, its broker's clock now, and
  // the next tick goes into the same candle.
  a.push(tf("23", 50, now + 595));
  ASSERT_TRUE(wait_until([&] { return ev.tick_count() == 3; }));
  a.push(tf("23", 51, now));
  ASSERT_TRUE(wait_until([&] { return ev.tick_count() == 4; }));

  EXPECT_EQ(lp_of(ev.tick(0)), 101.0);
  EXPECT_EQ(lp_of(ev.tick(1)), 102.0);
  EXPECT_EQ(lp_of(ev.tick(2)), 50.0);
  EXPECT_EQ(get_integer(ev.tick(2), "ft"), now + 595);  // delivered with the time it carried
  {
    std::lock_guard lock(ev.mutex);
    ASSERT_EQ(ev.candles.size(), 4u);
    EXPECT_EQ(ev.candles[0].back().close, 101.0);
    EXPECT_EQ(ev.candles[1].back().close, 102.0);
    EXPECT_EQ(ev.candles[2].back().token, "23");
    EXPECT_EQ(ev.candles[2].back().time, now / 60 * 60);
    EXPECT_EQ(ev.candles[2].back().close, 50.0);
    EXPECT_EQ(ev.candles[3].back().time, now / 60 * 60);
    EXPECT_EQ(ev.candles[3].back().close, 51.0);
    EXPECT_EQ(ev.candles[3].back().high, 51.0);
  }
  // One warning a minute per broker, through its own log settings: what was
  // dropped, how far ahead it was, and what to check.
  const auto warnings = log.matching("a", 2, "Dropped a market-data frame");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("NSE|22"), std::string::npos);
  EXPECT_NE(warnings[0].find(std::to_string(now + 19800)), std::string::npos);
  std::smatch ahead;
  ASSERT_TRUE(std::regex_search(warnings[0], ahead, std::regex("is (\\d+) s ahead of this machine's clock")));
  EXPECT_GE(std::stoll(ahead[1]), 19790);  // less the time the frame took to arrive
  EXPECT_LE(std::stoll(ahead[1]), 19800);
  EXPECT_NE(warnings[0].find("check this machine's clock"), std::string::npos);
  EXPECT_TRUE(log.matching("b", 2, "Dropped").empty());
}

TEST_F(MergedFeedTest, FeedTimeLinesShowTheFramesKeysOnlyAsPrintableText) {
  // "e" and "tk" are the broker's text: a line break, an escape sequence, a
  // line separator and a right-to-left override.
  const std::string e = R"(N\n\u001b[31mSE)";
  const std::string tk = R"(2\u20282\u202e)";
  const std::string shown = "N??[31mSE|2?2?";
  FakeBroker a;
  auto feed = MergedFeed::create({spec_for("a", a.endpoint())});
  LogLines log;
  log.attach(*feed);
  feed->start();
  ShutDownAtEnd guard{feed};
  ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));
  const std::int64_t now = wall_now();
  const auto frame = [&](std::int64_t ft) {
    return R"({"t":"tf","e":")" + e + R"(","tk":")" + tk + R"(","lp":1,"ft":)" + std::to_string(ft) + "}";
  };
  a.push(frame(now + 19800));  // dropped
  a.push(frame(now + 100));    // accepted, and noted
  ASSERT_TRUE(wait_until([&] { return log.matching("a", 2, "A market-data frame for").size() == 1; }));
  struct Case {
    const char* start;
    std::string expected_start;
  };
  const Case cases[] = {
      {"Dropped a market-data frame for", "Dropped a market-data frame for " + shown + ": its feed time "},
      {"A market-data frame for", "A market-data frame for " + shown + " has a feed time "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const auto lines = log.matching("a", 2, c.start);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, c.expected_start.size()), c.expected_start);
  }
}

TEST_F(MergedFeedTest, AnExceptionFromAConsumerCostsNoOtherConsumerAndDropsNoFrame) {
  // Ticks lp 1, 5, 2 in one minute, two live timeframes; one consumer
  // throws on the tick of 5 (the candle callback on its 60 s candle).
  enum class Where { Tick, Candle };
  struct Case {
    const char* name;
    Where where;
    std::function<void()> fail;
    int min_log_level;
    const char* logged;  // nullptr: no line expected
  };
  const Case cases[] = {
      {"standard exception from on_tick", Where::Tick, [] { throw std::runtime_error("tick sink broke"); }, 2,
       "on_tick raised (ignored): tick sink broke"},
      {"exception of another type from on_tick", Where::Tick, [] { throw 42; }, 3,
       "on_tick raised (ignored): unknown exception"},
      {"allocation failure in the candle callback", Where::Candle, [] { throw std::bad_alloc(); }, 2,
       "Candle building raised (ignored): std::bad_alloc"},
      {"line below the broker's minimum level", Where::Tick, [] { throw 42; }, 4, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    BrokerSpec spec = spec_for("a", broker.endpoint());
    spec.options.min_log_level = c.min_log_level;
    auto feed = MergedFeed::create({spec});
    LogLines log;
    log.attach(*feed);
    std::mutex mutex;
    std::vector<double> ticks;
    std::map<std::int64_t, std::vector<Candle>> candles;  // by period
    feed->set_candle_callback({{60, true, false, 0}, {300, true, false, 0}}, [&](const CandleBatch& batch) {
      const Candle& candle = batch[batch.size() - 1];
      {
        std::lock_guard lock(mutex);
        candles[candle.period].push_back(candle);
      }
      if (c.where == Where::Candle && candle.period == 60 && candle.close == 5.0) c.fail();
    }, {});
    feed->on_tick = [&](const FieldMap& t) {
      {
        std::lock_guard lock(mutex);
        ticks.push_back(lp_of(t));
      }
      if (c.where == Where::Tick && lp_of(t) == 5.0) c.fail();
    };
    feed->start();
    ShutDownAtEnd guard{feed};
    ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));
    const std::int64_t start = 300 * (wall_now() / 300 - 1);
    broker.push(tf("22", 1, start));
    broker.push(tf("22", 5, start + 1));
    broker.push(tf("22", 2, start + 2));
    // The next frame is read at once, not after a reconnect.
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(mutex);
      return ticks.size() == 3;
    }, 3s));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(ticks, (std::vector<double>{1, 5, 2}));
      for (const std::int64_t period : {60, 300}) {
        SCOPED_TRACE(period);
        ASSERT_EQ(candles[period].size(), 3u);
        EXPECT_EQ(candles[period].back().high, 5.0);
        EXPECT_EQ(candles[period].back().close, 2.0);
      }
    }
    EXPECT_EQ(broker.logins(), 1);
    EXPECT_EQ(feed->failed_frames_dropped(0), 0u);
    const auto errors = log.matching("a", 3, c.logged ? c.logged : "");
    EXPECT_EQ(errors.size(), c.logged ? 1u : 0u);
    EXPECT_TRUE(log.matching("a", 3, "Dropped").empty());
  }
}

TEST_F(MergedFeedTest, AnExceptionFromABrokerEventCallbackCostsOnlyThatEvent) {
  // The events are raised inside the connection's handlers: an exception
  // that left them would end the session's reading (ticks lost until the
  // heartbeat gives up) or its reconnecting.
  enum class Peer { Accepting, RefusingLogin, Unreachable };
  struct Case {
    const char* name;
    Peer peer;
    const char* slot;  // the slot that throws
    bool always;       // every call, or the first one only
    std::function<void()> fail;
    const char* logged;
  };
  const Case cases[] = {
      {"order update", Peer::Accepting, "on_order", false, [] { throw std::runtime_error("order book broke"); },
       "Exception from the on_order callback (ignored): order book broke"},
      {"accepted login", Peer::Accepting, "on_open", false, [] { throw 42; },
       "Exception from the on_open callback (ignored): unknown exception"},
      {"state change on login", Peer::Accepting, "on_state_change", false, [] { throw std::bad_alloc(); },
       "Exception from the on_state_change callback (ignored): std::bad_alloc"},
      {"refused login", Peer::RefusingLogin, "on_error", false, [] { throw std::runtime_error("no"); },
       "Exception from the on_error callback (ignored): no"},
      {"every session end", Peer::Unreachable, "on_close", true, [] { throw std::runtime_error("gone"); },
       "Exception from the on_close callback (ignored): gone"},
      {"every stall", Peer::Unreachable, "on_stalled", true, [] { throw std::runtime_error("stalled"); },
       "Exception from the on_stalled callback (ignored): stalled"},
  };
  const std::string order = R"({"t":"om","norenordno":"24","status":"OPEN"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    if (c.peer == Peer::RefusingLogin) broker.set_login_reply(R"({"t":"ck","s":"NOT_OK"})");
    BrokerSpec spec = spec_for("a", c.peer == Peer::Unreachable ? "wss://127.0.0.1:1/" : broker.endpoint());
    spec.options.backoff = {0.005, 0.01, 2.0, 0.0};
    spec.options.stall_period = 1;
    auto feed = MergedFeed::create({spec});
    LogLines log;
    log.attach(*feed);
    std::mutex mutex;
    std::map<std::string, int> calls;
    std::vector<double> ticks;
    // Counts the call, then throws where the case says so.
    auto event = [&](const char* slot) {
      int n;
      {
        std::lock_guard lock(mutex);
        n = ++calls[slot];
      }
      if (std::string_view(slot) == c.slot && (c.always || n == 1)) c.fail();
    };
    feed->on_order = [&](const std::string&, const char*, std::size_t) { event("on_order"); };
    feed->on_error = [&](const std::string&, const char*, std::size_t) { event("on_error"); };
    feed->on_open = [&](const std::string&, const char*, std::size_t) { event("on_open"); };
    feed->on_state_change = [&] { event("on_state_change"); };
    feed->on_close = [&](const std::string&) { event("on_close"); };
    feed->on_stalled = [&](const std::string&, std::uint32_t) { event("on_stalled"); };
    feed->on_tick = [&](const FieldMap& t) {
      std::lock_guard lock(mutex);
      ticks.push_back(lp_of(t));
    };
    feed->start();
    ShutDownAtEnd guard{feed};
    if (c.peer == Peer::Unreachable) {
      // The reconnect policy goes on: more session ends and stalls follow.
      EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return calls["on_close"] >= 3 && calls["on_stalled"] >= 3;
      }, 5s));
    } else {
      ASSERT_TRUE(wait_until([&] { return broker.logins() == 1; }));
      const std::int64_t now = wall_now();
      broker.push(order);
      broker.push(tf("22", 1, now));
      broker.push(tf("22", 2, now + 1));
      // Read on at once, not after the heartbeat has closed the session.
      EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return ticks.size() == 2;
      }, 3s));
      EXPECT_EQ(broker.logins(), 1);
      std::lock_guard lock(mutex);
      EXPECT_EQ(calls["on_order"], 1);
    }
    const auto errors = log.matching("a", 3, c.logged);
    if (c.always) {
      EXPECT_FALSE(errors.empty());
    } else {
      EXPECT_EQ(errors.size(), 1u);
    }
  }
}

TEST_F(MergedFeedTest, BrokerEventsReachTheEngineSlotsWithTheBrokerName) {
  enum class Peer { Accepting, RefusingLogin, Unreachable };
  struct Case {
    const char* name;
    Peer peer;
    std::vector<std::string> frames;
    bool candles;
    std::vector<std::string> expected;  // in this order, each the start of an event
  };
  const std::string ack = R"({"t":"ck","s":"OK","uid":"U1"})";
  const std::string refusal = R"({"t":"ck","s":"NOT_OK","emsg":"Session Expired"})";
  const std::string order = R"({"t":"om","norenordno":"24","status":"OPEN"})";
  const std::int64_t now = wall_now();
  const Case cases[] = {
      {"accepted login: state change, then open", Peer::Accepting, {}, false, {"state", "open a " + ack}},
      {"order update", Peer::Accepting, {order}, false, {"order a " + order}},
      {"refused login", Peer::RefusingLogin, {}, false, {"error a " + refusal}},
      {"back-off attempts", Peer::Unreachable, {}, false, {"stalled a 2", "stalled a 4"}},
      {"connection log line", Peer::Unreachable, {}, false, {"log a 2 Connect failed ("}},
      {"candles with no on_tick", Peer::Accepting, {tf("22", 10, now), tf("22", 11, now)}, true,
       {"candle NSE 22 10", "candle NSE 22 11"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    if (c.peer == Peer::RefusingLogin) broker.set_login_reply(refusal);
    BrokerSpec spec = spec_for("a", c.peer == Peer::Unreachable ? "wss://127.0.0.1:1/" : broker.endpoint());
    spec.options.backoff = {0.005, 0.01, 2.0, 0.0};
    spec.options.stall_period = 2;
    auto feed = MergedFeed::create({spec});

    std::mutex mutex;
    std::vector<std::string> events;
    auto record = [&](std::string event) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    };
    auto text = [](const char* data, std::size_t size) { return std::string(data, size); };
    feed->on_order = [&](const std::string& n, const char* d, std::size_t s) { record("order " + n + " " + text(d, s)); };
    feed->on_error = [&](const std::string& n, const char* d, std::size_t s) { record("error " + n + " " + text(d, s)); };
    feed->on_open = [&](const std::string& n, const char* d, std::size_t s) { record("open " + n + " " + text(d, s)); };
    feed->on_close = [&](const std::string& n) { record("close " + n); };
    feed->on_stalled = [&](const std::string& n, std::uint32_t attempts) {
      record("stalled " + n + " " + std::to_string(attempts));
    };
    feed->on_log = [&](const std::string& n, int level, std::string_view line) {
      record("log " + n + " " + std::to_string(level) + " " + std::string(line));
    };
    feed->on_state_change = [&] { record("state"); };
    if (c.candles) {
      feed->set_candle_callback({{60, true, false, 0}}, [&](const CandleBatch& batch) {
        const Candle& candle = batch[batch.size() - 1];
        record("candle " + candle.exchange + " " + candle.token + " " + std::to_string(static_cast<int>(candle.close)));
      }, {});
    }
    feed->start();
    ShutDownAtEnd guard{feed};
    if (c.peer == Peer::Accepting) {
      ASSERT_TRUE(wait_until([&] { return all_logged_in(*feed); }));
    }
    for (const auto& frame : c.frames) broker.push(frame);
    auto expected_seen = [&] {
      std::lock_guard lock(mutex);
      std::size_t next = 0;
      for (const auto& e : events) {
        if (next < c.expected.size() && e.rfind(c.expected[next], 0) == 0) ++next;
      }
      return next == c.expected.size();
    };
    EXPECT_TRUE(wait_until(expected_seen, 5s));
  }
}
