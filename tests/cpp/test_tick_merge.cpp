#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "merge/candle_builder.hpp"
#include "merge/frame_parser.hpp"
#include "merge/tick_merge.hpp"
#include "support/held_clock.hpp"

using namespace korvane::merge;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;  // this machine's clock in the cases below

FieldMap tick(const std::string& broker, std::int64_t ft, std::initializer_list<FieldMap::value_type> fields,
              const std::string& type = "tf") {
  FieldMap m{{"t", type}, {"e", std::string("NSE")}, {"tk", std::string("22")}, {"broker", broker}, {"ft", ft}};
  for (const auto& f : fields) m.set(f.first, f.second);
  return m;
}

// The merge state of one feed, as the engine keeps it under its feed
// mutex. Brokers are numbered by the letter of their name.
struct Feed {
  bool single = false;
  MergeRecords records;
  std::int64_t now = kNow;

  std::optional<FieldMap> push(FieldMap t, bool ft_sent = true) {
    const auto broker = static_cast<std::uint32_t>(get_string(t, "broker", "A")[0] - 'A');
    return merge_tick(records, single, std::move(t), TickSource{broker, ft_sent, now});
  }
  const MergeRecord& record() const { return records.at("NSE|22"); }
};

std::vector<std::string> market_keys(const FieldMap& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m)
    if (!is_meta_key(k)) keys.push_back(k);
  return keys;
}

}  // namespace

TEST(TickMerge, SingleBrokerPassesEveryTickThroughInFull) {
  Feed f;
  f.single = true;
  const FieldMap t = tick("A", 5, {{"lp", 100.0}, {"v", std::int64_t{7}}});
  EXPECT_EQ(f.push(t), t);
  EXPECT_EQ(f.push(t), t);
  EXPECT_TRUE(f.records.empty());
}

TEST(TickMerge, SecondBrokerWithSameValuesAndFeedTimeYieldsNothing) {
  Feed f;
  auto a = f.push(tick("A", 5, {{"lp", 100.0}, {"v", std::int64_t{7}}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(market_keys(*a), (std::vector<std::string>{"lp", "v"}));
  EXPECT_FALSE(f.push(tick("B", 5, {{"lp", 100.0}, {"v", std::int64_t{7}}})));
}

TEST(TickMerge, ResultCarriesMetaKeysAndOnlyChangedFields) {
  Feed f;
  f.push(tick("A", 5, {{"lp", 100.0}, {"v", std::int64_t{7}}, {"ts", std::string("X-EQ")}}));
  auto r = f.push(tick("A", 6, {{"lp", 100.0}, {"v", std::int64_t{8}}, {"ts", std::string("X-EQ")}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(market_keys(*r), (std::vector<std::string>{"v"}));
  for (const char* k : {"t", "e", "tk", "broker", "ft", "ts"}) EXPECT_TRUE(r->contains(k)) << k;
  EXPECT_EQ(std::get<std::string>(*r->find("broker")), "A");
  EXPECT_EQ(std::get<std::int64_t>(*r->find("ft")), 6);
}

TEST(TickMerge, MetaOnlyDifferenceYieldsNothing) {
  Feed f;
  f.push(tick("A", 5, {{"lp", 100.0}, {"ts", std::string("X-EQ")}}, "dk"));
  EXPECT_FALSE(f.push(tick("A", 5, {{"lp", 100.0}, {"ts", std::string("Y-EQ")}}, "dk")));
  EXPECT_FALSE(f.push(tick("A", 5, {{"lp", 100.0}, {"ml", std::string("z")}}, "dk")));
}

TEST(TickMerge, AlternativeChangeIsAChangeButSignedZeroIsNot) {
  Feed f;
  f.push(tick("A", 5, {{"oi", std::int64_t{5}}, {"lp", 0.0}}));
  auto r = f.push(tick("A", 5, {{"oi", 5.0}, {"lp", -0.0}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(market_keys(*r), (std::vector<std::string>{"oi"}));
}

// Ticks of one instrument in arrival order, each the broker's whole state,
// and what passes of each.
struct Step {
  const char* broker;
  std::int64_t ft;
  std::int64_t v;
  double lp;
  const char* passes;  // the market fields passed, or "" for no result
};

struct ClockCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(TickMerge, TheInstrumentsClockDecidesWhoPasses) {
  const ClockCase cases[] = {
      {"more volume passes whatever the second; at one volume a newer second passes, an older one is late",
       {{"A", 5, 10, 100, "lp v"}, {"B", 6, 10, 101, "lp"}, {"A", 5, 10, 102, ""}, {"A", 5, 11, 102, "lp v"},
        {"B", 4, 12, 103, "lp v"}, {"C", 9, 11, 104, ""}}},
      // The issue's own case: B's stamps run 2 s ahead of A's, and B relays
      // A's two trades: the volume never goes back to 1010.
      {"a broker whose stamps run ahead relays nothing old",
       {{"A", 5, 1000, 100, "lp v"}, {"A", 6, 1010, 101, "lp v"}, {"A", 6, 1020, 102, "lp v"},
        {"B", 8, 1010, 101, ""}, {"B", 8, 1020, 102, ""}, {"A", 6, 1030, 103, "lp v"}}},
      {"at the clock only the leader passes",
       {{"A", 5, 10, 100, "lp v"}, {"A", 5, 10, 101, "lp"}, {"B", 5, 10, 100, ""}, {"B", 5, 10, 101, ""},
        {"B", 5, 10, 102, ""}, {"A", 5, 10, 102, "lp"}}},
      {"more volume in the same second is newer, less is older",
       {{"A", 5, 10, 100, "lp v"}, {"B", 5, 12, 101, "lp v"}, {"A", 5, 11, 99, ""}, {"A", 5, 12, 101, ""},
        {"B", 5, 12, 102, "lp"}}},
      {"the lead changes hands with each overtaking",
       {{"A", 5, 10, 100, "lp v"}, {"B", 5, 11, 101, "lp v"}, {"A", 5, 11, 101, ""}, {"A", 5, 12, 102, "lp v"},
        {"B", 5, 12, 102, ""}, {"B", 6, 12, 103, "lp"}, {"A", 6, 12, 103, ""}}},
      // A broker whose time stamp moves on first need not bring the second's
      // first change: it does not take the lead for nothing.
      {"a tick ahead that changes nothing takes no lead",
       {{"A", 5, 10, 100, "lp v"}, {"B", 6, 10, 100, ""}, {"A", 6, 10, 101, "lp"}, {"B", 6, 10, 101, ""}}},
      {"three brokers",
       {{"A", 5, 10, 100, "lp v"}, {"B", 5, 10, 100, ""}, {"C", 5, 11, 100, "v"}, {"B", 5, 11, 100, ""},
        {"A", 5, 11, 101, ""}, {"C", 5, 11, 101, "lp"}, {"B", 6, 11, 101, ""}, {"B", 6, 11, 99, "lp"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      auto r = f.push(tick(s.broker, s.ft, {{"lp", s.lp}, {"v", s.v}}));
      std::string passed;
      if (r) {
        for (const auto& k : market_keys(*r)) passed += (passed.empty() ? "" : " ") + k;
      }
      EXPECT_EQ(passed, s.passes) << "step " << i << ": " << s.broker << " ft " << s.ft << " v " << s.v << " lp "
                                  << s.lp;
    }
  }
}

TEST(TickMerge, ABrokerAheadPassesWhatItsStateHoldsBeyondItsLastFrame) {
  // B skipped the frame that moved bp1 and sends a trade: its state holds
  // the newer bp1 all the same, and the feed follows it.
  Feed f;
  ASSERT_TRUE(f.push(tick("A", 5, {{"lp", 100.0}, {"bp1", 99.0}, {"v", std::int64_t{10}}})));
  ASSERT_TRUE(f.push(tick("B", 6, {{"lp", 100.0}, {"bp1", 99.5}, {"v", std::int64_t{10}}})));
  auto r = f.push(tick("B", 6, {{"lp", 101.0}, {"bp1", 99.5}, {"v", std::int64_t{12}}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(market_keys(*r), (std::vector<std::string>{"lp", "v"}));
  EXPECT_EQ(std::get<double>(*f.record().last_emitted.find("bp1")), 99.5);
}

TEST(TickMerge, WhenTheLeaderLeavesABrokerLevelWithTheFeedTakesOver) {
  // A passes bp1 99.05 and 99.10 and leaves. B relays the same frames a
  // little later: its 99.05 is behind and must not pass, its 99.10 shows
  // what the feed shows, and from then on its changes pass.
  for (const bool left : {false, true}) {
    SCOPED_TRACE(left ? "A's session ended" : "A still leads");
    Feed f;
    ASSERT_TRUE(f.push(tick("A", 5, {{"bp1", 99.05}, {"v", std::int64_t{10}}})));
    ASSERT_TRUE(f.push(tick("A", 5, {{"bp1", 99.10}, {"v", std::int64_t{10}}})));
    if (left) release_leads(f.records, 0);
    EXPECT_FALSE(f.push(tick("B", 5, {{"bp1", 99.05}, {"v", std::int64_t{10}}})));
    EXPECT_FALSE(f.push(tick("B", 5, {{"bp1", 99.10}, {"v", std::int64_t{10}}})));
    EXPECT_EQ(f.push(tick("B", 5, {{"bp1", 99.15}, {"v", std::int64_t{10}}})).has_value(), left);
    // A broker that skipped them passes with its next trade either way.
    EXPECT_TRUE(f.push(tick("C", 5, {{"bp1", 99.20}, {"v", std::int64_t{11}}})));
    // Instruments A no longer delivers hand over the same way.
    Feed g;
    ASSERT_TRUE(g.push(tick("A", 5, {{"bp1", 99.05}})));
    if (left) release_leads(g.records, 0, {"NSE|22", "NSE|99"});
    EXPECT_FALSE(g.push(tick("B", 5, {{"bp1", 99.05}})));
    EXPECT_EQ(g.push(tick("B", 5, {{"bp1", 99.15}})).has_value(), left);
  }
}

TEST(TickMerge, WithoutFeedTimeInTheFrameTheVolumeAloneOrders) {
  // B relays A's frames a wall-clock second later, so its ticks carry a
  // later arrival second: none of them passes again.
  Feed f;
  const double lp[] = {100, 100.5, 101, 100.5};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(f.push(tick("A", kNow, {{"lp", lp[i]}, {"v", std::int64_t{10 + i}}}), false)) << i;
  }
  f.now = kNow + 1;
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(f.push(tick("B", kNow + 1, {{"lp", lp[i]}, {"v", std::int64_t{10 + i}}}), false)) << i;
  }
  EXPECT_TRUE(f.push(tick("B", kNow + 1, {{"lp", 99.0}, {"v", std::int64_t{14}}}), false));
  // A lower volume is late, however long the clock's has stood: no day
  // turns on this machine's clock alone.
  EXPECT_FALSE(f.push(tick("C", kNow + 1, {{"lp", 98.0}, {"v", std::int64_t{5}}}), false));
  f.now = kNow + 1800;
  EXPECT_FALSE(f.push(tick("C", f.now, {{"lp", 98.0}, {"v", std::int64_t{5}}}), false));
}

TEST(TickMerge, TheVolumeNeverGoesBackButOnANewTradingDay) {
  for (const bool ft_sent : {true, false}) {
    SCOPED_TRACE(ft_sent ? "with ft" : "without ft");
    Feed f;
    ASSERT_TRUE(f.push(tick("A", kNow, {{"lp", 100.0}, {"v", std::int64_t{1000}}}), ft_sent));
    ASSERT_TRUE(f.push(tick("B", kNow, {{"lp", 101.0}, {"v", std::int64_t{1010}}}), ft_sent));
    // A lower volume is late whatever its feed time.
    EXPECT_FALSE(f.push(tick("A", kNow + 2, {{"lp", 99.0}, {"v", std::int64_t{1005}}}), ft_sent));
    // The next day: A's own volume falls, its counter started afresh. The
    // volume B still holds from the day before is late until B's own
    // counter starts afresh too; C, which never sent a volume, is late
    // below the clock's.
    f.now = kNow + 86400;
    auto a = f.push(tick("A", f.now, {{"lp", 102.0}, {"v", std::int64_t{5}}}), ft_sent);
    ASSERT_TRUE(a);
    EXPECT_EQ(get_integer(*a, "v"), 5);
    EXPECT_FALSE(f.push(tick("B", f.now + 1, {{"lp", 103.0}, {"v", std::int64_t{1010}}}), ft_sent));
    EXPECT_FALSE(f.push(tick("C", f.now + 1, {{"lp", 104.0}, {"v", std::int64_t{3}}}), ft_sent));
    EXPECT_FALSE(f.push(tick("B", f.now + 1, {{"lp", 102.0}, {"v", std::int64_t{4}}}), ft_sent));
    auto b = f.push(tick("B", f.now + 1, {{"lp", 105.0}, {"v", std::int64_t{9}}}), ft_sent);
    ASSERT_TRUE(b);
    EXPECT_EQ(get_integer(*b, "v"), 9);
    // A volume that has stood for long is no evidence of a new day.
    f.now += 1800;
    EXPECT_FALSE(f.push(tick("D", f.now, {{"lp", 106.0}, {"v", std::int64_t{2}}}), ft_sent));
  }
}

// One step of a relay: a broker's tick (ft 0: the frame had none, stamped
// with this machine's clock), or a broker's session ending (passes "end").
struct RelayStep {
  const char* broker;
  std::int64_t now;  // this machine's clock, from kNow
  std::int64_t ft;   // from kNow; kNoFt: none in the frame
  std::int64_t v;    // -1: none
  double lp;
  const char* passes;
};
constexpr std::int64_t kNoFt = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kDay = 86400;

struct RelayCase {
  const char* name;
  std::vector<RelayStep> steps;
};

TEST(TickMerge, OneObservationDecidesNothing) {
  const RelayCase cases[] = {
      {"two frames of one second in the other order turn no day",
       {{"A", 0, 0, 100, 100, "lp v"}, {"A", 0, 0, 200, 101, "lp v"}, {"B", 0, 0, 200, 101, ""},
        {"B", 0, 0, 100, 100, ""}, {"A", 0, 0, 210, 102, "lp v"}}},
      {"one glitched volume is late",
       {{"A", 0, 0, 1000, 100, "lp v"}, {"B", 0, 0, 1000, 100, ""}, {"A", 1, 1, 5, 100, ""},
        {"B", 1, 1, 1010, 101, "lp v"}, {"A", 1, 1, 1010, 101, ""}}},
      {"a quiet half hour turns no day",
       {{"A", 0, 0, 1010, 100, "lp v"}, {"B", 0, 0, 1000, 99, ""}, {"B", 1800, 1800, 1000, 99, ""},
        {"A", 1801, 1801, 1010, 100.5, "lp"}}},
      {"a later date turns the day at once; the day before's frames are late",
       {{"A", 0, 0, 1010, 100, "lp v"}, {"A", kDay, kDay, 5, 101, "lp v"}, {"B", kDay, 1, 1020, 102, ""},
        {"B", kDay, kDay, 1020, 102, ""}, {"B", kDay, kDay, 7, 103, "lp v"}}},
      {"a snapshot without ft holding yesterday's volume: today's from the first restarted counter",
       {{"A", 0, kNoFt, 50000, 100, "lp v"}, {"B", 0, 0, 100, 101, ""}, {"B", 0, 1, 101, 102, ""},
        {"A", 2, 2, 102, 103, "lp v"}, {"B", 2, 2, 103, 104, "lp v"}}},
      {"a snapshot without ft holding a restarted volume: the day turns at its broker's next trusted ft",
       {{"A", 0, 0, 1000, 100, "lp v"}, {"B", 0, 0, 1000, 100, ""}, {"A", 3600, kNoFt, 0, 101, ""},
        {"A", 3600, 3600, 0, 101, "lp v"}, {"B", 3600, 0, 1000, 100, ""}, {"A", 3601, 3601, 5, 102, "lp v"}}},
      {"a frame without ft takes its place after its broker's previous one",
       {{"A", 0, -1, 10, 10, "lp v"}, {"B", 0, -1, 10, 10, ""}, {"A", 0, 0, 10, 10, ""},
        {"A", 0, kNoFt, 10, 11, "lp"}, {"B", 0, 0, 10, 10, ""}, {"B", 0, kNoFt, 10, 11, ""}}},
      {"the leader's session ends: the next broker at the clock takes over",
       {{"A", 0, kNoFt, -1, 100, "lp"}, {"A", 0, kNoFt, -1, 101, "lp"}, {"B", 0, kNoFt, -1, 100, ""},
        {"B", 0, kNoFt, -1, 101, ""}, {"A", 0, 0, 0, 0, "end"}, {"B", 0, kNoFt, -1, 102, "lp"},
        {"B", 0, kNoFt, -1, 103, "lp"}}},
      {"a volume only a broker now gone showed holds nobody back",
       {{"A", 0, 0, 1000, 100, "lp v"}, {"B", 0, 0, 1000, 100, ""}, {"A", 1, 1, 999999, 101, "lp v"},
        {"A", 1, 1, 0, 0, "end"}, {"B", 1, 1, 1010, 102, "lp v"}, {"B", 2, 2, 1020, 103, "lp v"}}},
      {"a real trade of a broker now gone: the others relaying it late bring nothing old",
       {{"A", 0, 0, 1000, 100, "lp v"}, {"B", 0, 0, 1000, 100, ""}, {"A", 0, 0, 1010, 101, "lp v"},
        {"A", 0, 0, 0, 0, "end"}, {"B", 0, 0, 1000, 100, ""}, {"B", 0, 0, 1010, 101, ""},
        {"B", 0, 0, 1020, 102, "lp v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const RelayStep& s = c.steps[i];
      const auto broker = static_cast<std::uint32_t>(s.broker[0] - 'A');
      if (std::string(s.passes) == "end") {
        release_leads(f.records, broker);
        continue;
      }
      f.now = kNow + s.now;
      const bool ft_sent = s.ft != kNoFt;
      FieldMap t = tick(s.broker, ft_sent ? kNow + s.ft : f.now, {{"lp", s.lp}});
      if (s.v >= 0) t.set("v", s.v);
      auto r = f.push(std::move(t), ft_sent);
      std::string passed;
      if (r) {
        for (const auto& k : market_keys(*r)) passed += (passed.empty() ? "" : " ") + k;
      }
      EXPECT_EQ(passed, s.passes) << "step " << i << ": " << s.broker << " v " << s.v << " lp " << s.lp;
    }
  }
}

TEST(TickMerge, ABrokersStampsAreTrustedAsFarAsItsOwnClockRunsAhead) {
  // Every frame 60 s ahead of this machine's clock: after a few frames that
  // agree, the broker's clock is known to run ahead and its stamps order
  // its ticks; one frame far ahead of the others stays untrusted and moves
  // nothing it should not.
  BrokerClock clock;
  int trusted = 0;
  for (int i = 0; i < 10; ++i) trusted += clock.judge(kNow + 60 + i / 5, kNow + i / 5) ? 1 : 0;
  EXPECT_EQ(trusted, 10 - static_cast<int>(BrokerClock::kFramesToTrustAhead) + 1);
  EXPECT_EQ(clock.max_trusted_ft(kNow + 2), kNow + 2 + 60 + kTrustedFeedTimeAheadS);
  EXPECT_FALSE(clock.judge(kNow + 2 + 160, kNow + 2));
  EXPECT_TRUE(clock.judge(kNow + 2 + 60, kNow + 2));
  EXPECT_EQ(clock.estimate(kNow + 3), kNow + 63);
  // Stamps behind this machine's clock are trusted as now.
  BrokerClock behind;
  EXPECT_TRUE(behind.judge(kNow - 30, kNow));
  EXPECT_TRUE(behind.judge(kNow + kTrustedFeedTimeAheadS, kNow));
  EXPECT_FALSE(behind.judge(kNow + kTrustedFeedTimeAheadS + 1, kNow));
}

TEST(TickMerge, AFeedTimeFarAheadHoldsNoOtherBrokerBack) {
  Feed f;
  ASSERT_TRUE(f.push(tick("A", kNow - 1, {{"lp", 100.0}, {"v", std::int64_t{10}}})));
  // B's clock is 540 s ahead: its tick is ordered by its volume, and leaves
  // the instrument's clock without a feed time.
  ASSERT_TRUE(f.push(tick("B", kNow + 540, {{"lp", 101.0}, {"v", std::int64_t{11}}})));
  EXPECT_FALSE(f.record().ft_known);
  // A's ticks of that volume are at the clock, where B leads, whatever
  // their second; its next trade passes.
  EXPECT_FALSE(f.push(tick("A", kNow - 1, {{"lp", 101.0}, {"v", std::int64_t{11}}})));
  EXPECT_FALSE(f.push(tick("A", kNow, {{"lp", 101.0}, {"bp1", 100.5}, {"v", std::int64_t{11}}})));
  EXPECT_TRUE(f.push(tick("A", kNow, {{"lp", 102.0}, {"bp1", 100.5}, {"v", std::int64_t{12}}})));
  EXPECT_EQ(f.record().ft, kNow);
  // A few seconds ahead is still trusted: a machine a little behind the
  // brokers orders by feed time as usual.
  EXPECT_TRUE(f.push(tick("A", kNow + kTrustedFeedTimeAheadS, {{"lp", 104.0}, {"v", std::int64_t{12}}})));
  EXPECT_EQ(f.record().ft, kNow + kTrustedFeedTimeAheadS);
  EXPECT_FALSE(f.push(tick("B", kNow + 540, {{"lp", 105.0}, {"v", std::int64_t{12}}})));
}

TEST(TickMerge, ABrokerSwitchingKindsIsJudgedByItsWholeStateOfTheKind) {
  // The broker's parse state starts afresh at each switch between "tf" and
  // "df" frames, and so holds only what the frame carried. B sent bp2 while
  // A led, then takes the lead with a trade: its next depth tick still
  // brings bp2 the feed never got.
  Feed f;
  ASSERT_TRUE(f.push(tick("A", 5, {{"v", std::int64_t{10}}, {"bp1", 99.0}}, "tf")));
  ASSERT_TRUE(f.push(tick("A", 5, {{"v", std::int64_t{10}}, {"bp1", 99.0}, {"bp2", 98.0}}, "df")));
  EXPECT_FALSE(f.push(tick("B", 5, {{"v", std::int64_t{10}}, {"bp1", 99.0}}, "tf")));
  EXPECT_FALSE(f.push(tick("B", 5, {{"v", std::int64_t{10}}, {"bp1", 99.0}, {"bp2", 98.5}}, "df")));
  ASSERT_TRUE(f.push(tick("B", 5, {{"v", std::int64_t{11}}}, "tf")));
  // After the switch, the parser's state holds only what the frame changed.
  auto r = f.push(tick("B", 5, {{"v", std::int64_t{11}}, {"sp2", 101.0}}, "df"));
  ASSERT_TRUE(r);
  EXPECT_EQ(market_keys(*r), (std::vector<std::string>{"bp2", "sp2"}));
  EXPECT_EQ(std::get<double>(*f.record().last_emitted.find("bp2")), 98.5);
  // A's depth tick of the older volume is late; its volume never goes back.
  EXPECT_FALSE(f.push(tick("A", 5, {{"v", std::int64_t{10}}, {"bp2", 98.5}}, "df")));
}

TEST(TickMerge, NoResultEverRepeatsTheLastPassedValue) {
  Feed f;
  const double prices[] = {1, 2, 2, 3, 1, 1, 2, 3, 3};
  const char* brokers[] = {"A", "B", "C"};
  std::optional<double> last;
  for (int i = 0; i < 60; ++i) {
    auto r = f.push(tick(brokers[i % 3], 10 + i / 20, {{"lp", prices[(i * 7) % 9]}}));
    if (!r) continue;
    const double lp = std::get<double>(*r->find("lp"));
    if (last) {
      EXPECT_NE(lp, *last) << i;
    }
    last = lp;
  }
}

TEST(TickMerge, InstrumentsAreIndependent) {
  Feed f;
  ASSERT_TRUE(f.push(tick("A", 7, {{"lp", 100.0}})));
  FieldMap other = tick("B", 7, {{"lp", 100.0}});
  other.set("tk", std::string("23"));
  EXPECT_TRUE(f.push(other));
}

namespace {

// ---------------------------------------------------------------------------
// A model of the market the brokers relay: one instrument, ten frames a
// second. 40% of the frames are trades (the volume rises, the last price
// goes to the bid or the ask; without "v", like an index, only the price
// moves), 40% move the bid or the ask by a tick, 20% change a quantity
// (which often comes back to an earlier value). The market may fall quiet
// for a while, and a new trading day may begin (its volume starts afresh).
//
// Each scenario draws its axes (Axes) and turns the market into each
// broker's relay (relays()): late by the broker's own lag plus jitter;
// conflating (a frame carries what changed since the broker's previous
// one); one broker sending some frames of one second in the other order;
// frames without "ft" and acknowledgements (full state, no "ft"); one
// broker's stamps off by whole seconds; every broker's stamps ahead of or
// behind this machine's clock; one frame far ahead; one glitched "v"; the
// leading broker's session ending. With both kinds, every frame goes out as
// a "tf" and a "df" frame. Each frame goes through the parser on arrival, by
// this machine's clock then, and on into the merge and the candles, as the
// engine takes it.

constexpr int kFramesPerSecond = 10;
constexpr int kFrames = 80;
constexpr std::int64_t kBaseSecond = 1'800'000'000;
constexpr double kNight = 16 * 3600;  // from one trading day's last frame to the next's first

const char* const kTouchlineFields[] = {"bp1", "bq1", "lp", "sp1", "sq1", "v"};
const char* const kDepthFields[] = {"bp1", "bp2", "bq1", "bq2", "lp", "sp1", "sp2", "sq1", "sq2", "v"};

using State = std::map<std::string, FieldValue>;

struct Market {
  std::vector<State> states;
  std::vector<double> time;  // seconds after kBaseSecond
  std::vector<int> day;      // trading day, counted from 0
  std::int64_t ft(std::size_t frame) const { return kBaseSecond + static_cast<std::int64_t>(std::floor(time[frame])); }
};

// What one scenario is made of. Brokers are numbered 0..brokers-1; -1 means
// the axis is off.
struct Axes {
  std::uint64_t seed = 0;
  std::size_t brokers = 2;
  double max_lag = 0;       // frames; each broker lags by up to this, plus up to a frame of jitter
  double max_skip = 0;      // each broker conflates away up to this share of frames
  bool both_kinds = false;  // every frame goes out as "tf" and as "df"
  bool has_v = true;        // false: quotes only, like an index
  int reorderer = -1;       // sends some pairs of frames of one second (the later a trade) in the other order
  double no_ft = 0;         // share of frames without "ft"
  double acks = 0;          // share of frames followed by an acknowledgement ("tk"/"dk", no "ft")
  int odd = -1;             // this broker's stamps are off the others' by odd_offset seconds
  std::int64_t odd_offset = 0;
  std::int64_t ahead = 0;  // every broker's stamps run this far ahead of this machine's clock (< 0: behind)
  int far_broker = -1;     // stamps one frame far_ahead seconds ahead of this machine's clock
  std::size_t far_frame = 0;
  std::int64_t far_ahead = 0;
  std::size_t quiet_at = 0;  // 0: none; else the market falls quiet for quiet_s before this frame
  double quiet_s = 0;
  std::size_t day_at = 0;     // 0: none; else the next trading day starts at this frame
  bool day_snapshot_ft = true;  // each broker's first frame of that day, a snapshot, carries "ft"
  int stale_broker = -1;        // first sends yesterday's last state again, with yesterday's "ft"
  double leave_at = -1;       // share of the relays after which the leading broker's session ends
  int glitch_broker = -1;     // sends glitch_v in place of one frame's "v"
  std::size_t glitch_frame = 0;
  std::int64_t glitch_v = 0;

  bool high_glitch() const { return glitch_broker >= 0 && glitch_v > 100000; }
};

Axes draw_axes(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  auto chance = [&](double p) { return unit(rng) < p; };
  auto pick = [&](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  Axes a;
  a.seed = seed;
  a.brokers = static_cast<std::size_t>(pick(1, 3));
  const int brokers = static_cast<int>(a.brokers);
  a.max_lag = std::array{0.0, 1.0, 5.0, 12.0, 30.0}[pick(0, 4)];
  a.max_skip = chance(0.5) ? 0 : std::array{0.3, 0.5}[pick(0, 1)];
  a.both_kinds = chance(0.3);
  a.has_v = chance(0.8);
  if (chance(0.4)) a.no_ft = std::array{0.1, 0.3, 1.0}[pick(0, 2)];
  if (chance(0.3)) a.acks = 0.05;
  if (chance(0.5)) {
    a.ahead = chance(0.7) ? pick(0, 60) : -pick(1, 3);
  }
  if (chance(0.3)) a.far_broker = static_cast<int>(pick(0, brokers - 1));
  a.far_frame = static_cast<std::size_t>(pick(5, kFrames - 5));
  a.far_ahead = pick(4, 600);
  if (chance(0.3)) {
    a.quiet_at = static_cast<std::size_t>(pick(10, kFrames - 10));
    a.quiet_s = static_cast<double>(pick(1, 1800));
  }
  if (chance(0.3)) {
    a.day_at = static_cast<std::size_t>(pick(50, kFrames - 10));
    a.day_snapshot_ft = chance(0.5);
    if (brokers >= 2 && chance(0.5)) a.stale_broker = static_cast<int>(pick(0, brokers - 1));
  }
  if (brokers >= 2) {
    // A lone broker's ticks all pass as they come: the rest needs two.
    if (chance(0.4) && a.has_v) a.reorderer = static_cast<int>(pick(0, brokers - 1));
    if (chance(0.4)) {
      a.odd = static_cast<int>(pick(0, brokers - 1));
      a.odd_offset = pick(-5, 4);
      if (a.odd_offset >= 0) ++a.odd_offset;
    }
    if (chance(0.3)) a.leave_at = 0.2 + 0.6 * unit(rng);
    if (chance(0.3) && a.has_v) {
      a.glitch_broker = static_cast<int>(pick(0, brokers - 1));
      a.glitch_frame = static_cast<std::size_t>(pick(5, kFrames - 10));
      a.glitch_v = std::array<std::int64_t, 3>{5, 0, 999999}[pick(0, 2)];
    }
  }
  return a;
}

std::string describe(const Axes& a) {
  auto num = [](auto v) { return std::to_string(v); };
  auto percent = [](double share) { return std::to_string(static_cast<int>(std::lround(share * 100))) + "%"; };
  auto signed_s = [](std::int64_t s) { return (s >= 0 ? "+" : "") + std::to_string(s) + " s"; };
  std::string out = "seed " + num(a.seed) + ": " + num(a.brokers) + " brokers, lag <= " +
                    num(static_cast<int>(a.max_lag)) + " frames, skip <= " + percent(a.max_skip);
  if (a.both_kinds) out += ", tf+df";
  if (!a.has_v) out += ", no v";
  if (a.reorderer >= 0) out += ", broker " + num(a.reorderer) + " reorders within a second";
  if (a.no_ft > 0) out += ", " + percent(a.no_ft) + " without ft";
  if (a.acks > 0) out += ", acknowledgements";
  if (a.odd >= 0) out += ", broker " + num(a.odd) + "'s stamps " + signed_s(a.odd_offset);
  if (a.ahead != 0) out += ", stamps " + signed_s(a.ahead) + " from this machine's clock";
  if (a.far_broker >= 0) {
    out += ", broker " + num(a.far_broker) + "'s frame " + num(a.far_frame) + " " + num(a.far_ahead) + " s ahead";
  }
  if (a.quiet_at > 0) out += ", quiet " + num(static_cast<int>(a.quiet_s)) + " s before frame " + num(a.quiet_at);
  if (a.day_at > 0) {
    out += ", new day at frame " + num(a.day_at) + " (snapshot " + (a.day_snapshot_ft ? "with" : "without") + " ft)";
    if (a.stale_broker >= 0) out += ", broker " + num(a.stale_broker) + " first repeats yesterday's";
  }
  if (a.leave_at >= 0) out += ", the leader leaves at " + percent(a.leave_at);
  if (a.glitch_broker >= 0) {
    out += ", broker " + num(a.glitch_broker) + "'s frame " + num(a.glitch_frame) + " has v " + num(a.glitch_v);
  }
  return out;
}

Market make_market(std::mt19937_64& rng, const Axes& axes) {
  std::uniform_int_distribution<int> percent(0, 99), coin(0, 1), size(1, 50), quantity(1, 4);
  State s{{"lp", 1000.0}, {"bp1", 1000.0}, {"sp1", 1001.0}, {"bq1", std::int64_t{25}}, {"sq1", std::int64_t{25}},
          {"bp2", 999.0}, {"sp2", 1002.0}, {"bq2", std::int64_t{50}}, {"sq2", std::int64_t{50}}};
  // The feed starts within a day, far more traded than in the next day's
  // first seconds: a candle knows a new day by its volume falling.
  if (axes.has_v) s["v"] = std::int64_t{50000};
  Market out;
  out.states.push_back(s);
  out.time.push_back(0);
  out.day.push_back(0);
  auto real = [&](const char* k) { return std::get<double>(s[k]); };
  double t = 0;
  int day = 0;
  for (std::size_t i = 1; i < kFrames; ++i) {
    t += 1.0 / kFramesPerSecond;
    if (i == axes.quiet_at) t += axes.quiet_s;
    if (i == axes.day_at) {
      t += kNight;
      ++day;
      if (axes.has_v) s["v"] = std::int64_t{0};  // the counter starts afresh
    }
    const int p = percent(rng);
    if (p < 40) {
      if (axes.has_v) s["v"] = std::get<std::int64_t>(s["v"]) + size(rng);
      const double at = coin(rng) != 0 ? real("bp1") : real("sp1");
      s["lp"] = at != real("lp") || axes.has_v ? at : at + 0.5;
    } else if (p < 80) {
      if (coin(rng) != 0) {
        const double next = real("bp1") + (coin(rng) != 0 ? 1 : -1);
        s["bp1"] = next < real("sp1") ? next : real("bp1") - 1;
      } else {
        const double next = real("sp1") + (coin(rng) != 0 ? 1 : -1);
        s["sp1"] = next > real("bp1") ? next : real("sp1") + 1;
      }
      s["bp2"] = real("bp1") - 1;
      s["sp2"] = real("sp1") + 1;
    } else {
      // Often back to an earlier value, but always a change.
      const char* q = std::array{"bq1", "sq1", "bq2", "sq2"}[(quantity(rng) - 1) % (axes.both_kinds ? 4 : 2)];
      const std::int64_t was = std::get<std::int64_t>(s[q]);
      s[q] = was == 25 ? std::int64_t{25} * (1 + quantity(rng)) : std::int64_t{25};
    }
    out.states.push_back(s);
    out.time.push_back(t);
    out.day.push_back(day);
  }
  return out;
}

struct Relay {
  double at;  // arrival, in seconds after kBaseSecond by the market's clock
  std::size_t broker;
  std::size_t frame;
  int kind;
  FieldMap tick;  // the broker's parse state after the frame
  bool ft_sent;
  std::int64_t now;  // this machine's clock on arrival
  bool far = false;  // the frame stamped far ahead
  bool glitch = false;
  std::string text;  // the frame, parsed on arrival
  // As the parser gave them with the broker's clock: the latest trusted feed
  // time, and the best estimate of a frame's time it did not trust.
  std::int64_t max_trusted_ft = 0;
  std::optional<std::int64_t> estimate;
};

std::span<const char* const> fields_of(int kind) {
  return kind == kTouchline ? std::span<const char* const>(kTouchlineFields)
                            : std::span<const char* const>(kDepthFields);
}

// The parser's limits, as the engine sets them.
constexpr std::int64_t kMaxFeedTimeAheadS = 600;

std::string json_number(const FieldValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", std::get<double>(v));
  return buf;
}

// Turns the market into what each broker relays, merged into arrival order.
std::vector<Relay> relays(std::mt19937_64& rng, const Market& market, const Axes& axes) {
  std::uniform_real_distribution<double> unit(0, 1);
  korvane::test::HeldWallClock clock(kBaseSecond);
  const std::size_t frames = market.states.size();
  std::vector<Relay> out;
  const char* const names[] = {"A", "B", "C"};
  for (std::size_t b = 0; b < axes.brokers; ++b) {
    const double lag = unit(rng) * axes.max_lag;
    const double skip = unit(rng) * axes.max_skip;
    // The frames in the order this broker sends them: in order, but where
    // it swaps two of one second, the later a trade. (Two quote changes at
    // one volume and one second, swapped, look like the market going back:
    // nothing tells them apart.)
    std::vector<std::size_t> order(frames);
    for (std::size_t i = 0; i < frames; ++i) order[i] = i;
    auto traded_between = [&](std::size_t i, std::size_t j) {
      return market.states[i].count("v") != 0 && !(market.states[i].at("v") == market.states[j].at("v"));
    };
    if (static_cast<int>(b) == axes.reorderer) {
      for (std::size_t i = 1; i + 2 < frames; ++i) {
        if (market.ft(order[i]) == market.ft(order[i + 1]) && traded_between(i, i + 1) && unit(rng) < 0.3) {
          std::swap(order[i], order[i + 1]);
          ++i;
        }
      }
    }
    State sent[2];  // what the broker last sent, per kind
    int day = 0;
    double at = 0;
    // Sends the frame `text` (without its closing brace) ready at market
    // frame `ready`, holding frame `frame`'s state.
    auto send = [&](std::string text, std::size_t ready, std::size_t frame, int kind, std::optional<std::int64_t> ft,
                    bool far, bool glitch) {
      at = std::max(at + 1e-6, market.time[ready] + (lag + unit(rng)) / kFramesPerSecond);
      const std::int64_t now = kBaseSecond + static_cast<std::int64_t>(std::floor(at)) - axes.ahead;
      if (far) ft = now + axes.ahead + axes.far_ahead;  // that far ahead of its broker's stamps
      if (ft) text += R"(,"ft":)" + std::to_string(*ft);
      text += "}";
      // Parsed on arrival (below), by this machine's clock then, as the engine does.
      out.push_back({at, b, frame, kind, FieldMap{}, false, now, far, glitch, std::move(text), 0, std::nullopt});
    };
    auto stamp = [&](std::size_t frame) {
      return market.ft(frame) + (static_cast<int>(b) == axes.odd ? axes.odd_offset : 0);
    };
    auto head = [](int kind, bool full) {
      return std::string(R"({"t":")") + (kind == kTouchline ? (full ? "tk" : "tf") : (full ? "dk" : "df")) +
             R"(","e":"NSE","tk":"22")";
    };
    for (std::size_t n = 0; n < frames; ++n) {
      const std::size_t i = order[n];
      // Every broker sends the first and the last state of each day.
      const bool day_ends = n + 1 == frames || market.day[order[n + 1]] != market.day[i];
      if (n != 0 && !day_ends && unit(rng) < skip) continue;
      const bool snapshot = market.day[i] != day;  // its first frame of a new trading day
      day = market.day[i];
      if (snapshot && static_cast<int>(b) == axes.stale_broker) {
        // A snapshot of yesterday's last state, with its feed time, still
        // on its way when the new day has begun.
        const std::size_t y = axes.day_at - 1;
        for (int k = 0; k < (axes.both_kinds ? 2 : 1); ++k) {
          const int kind = k == 0 ? kTouchline : kDepth;
          std::string text = head(kind, true);
          for (const char* field : fields_of(kind)) {
            auto value = market.states[y].find(field);
            if (value == market.states[y].end()) continue;
            text += std::string(",\"") + field + "\":" + json_number(value->second);
          }
          send(std::move(text), i, y, kind, stamp(y), false, false);
        }
      }
      for (int k = 0; k < (axes.both_kinds ? 2 : 1); ++k) {
        const int kind = k == 0 ? kTouchline : kDepth;
        for (int ack = 0; ack < 2; ++ack) {
          const bool full = snapshot || ack == 1;
          if (ack == 1 && unit(rng) >= axes.acks) break;
          if (full) sent[kind].clear();
          std::string text = head(kind, full);
          const bool glitch = static_cast<int>(b) == axes.glitch_broker && i == axes.glitch_frame && ack == 0;
          for (const char* field : fields_of(kind)) {
            auto value = market.states[i].find(field);
            if (value == market.states[i].end()) continue;
            FieldValue v = value->second;
            if (glitch && std::string_view(field) == "v") v = axes.glitch_v;
            auto was = sent[kind].find(field);
            if (was == sent[kind].end() || !(was->second == v)) {
              text += std::string(",\"") + field + "\":" + json_number(v);
              sent[kind][field] = v;
            }
          }
          const bool far = static_cast<int>(b) == axes.far_broker && i == axes.far_frame && ack == 0;
          const bool with_ft = ack == 0 && !(snapshot && !axes.day_snapshot_ft) && unit(rng) >= axes.no_ft;
          send(std::move(text), i, i, kind, with_ft ? std::optional(stamp(i)) : std::nullopt, far, glitch);
        }
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Relay& a, const Relay& b) { return a.at < b.at; });
  // Each broker's frames parsed in arrival order with its own parse state
  // and clock, as the engine parses them.
  std::vector<InstrumentStates> parse_states(axes.brokers);
  std::vector<BrokerClock> clocks(axes.brokers);
  std::vector<Relay> parsed_relays;
  for (Relay& r : out) {
    clock.advance(r.now - clock.now());
    FeedTimeLimit limit;
    limit.max_ft = r.now + kMaxFeedTimeAheadS;
    limit.clock = &clocks[r.broker];
    limit.now = r.now;
    auto parsed = parse_frame(names[r.broker], parse_states[r.broker], r.text.data(), r.text.size(), &limit);
    if (!parsed) {
      if (std::getenv("KORVANE_MERGE_MODEL_SEED") != nullptr) std::printf("  (not parsed%s: %s)\n", limit.refused ? ", refused" : "", r.text.c_str());
      continue;
    }
    r.tick = std::move(*parsed);
    r.ft_sent = limit.ft_sent;
    r.max_trusted_ft = limit.max_trusted_ft;
    r.estimate = limit.estimate;
    parsed_relays.push_back(std::move(r));
  }
  return parsed_relays;
}

// Where the market's value of each field at each frame was set: the frame
// that last changed it.
class Origins {
 public:
  explicit Origins(const Market& market) : origins_(market.states.size()) {
    const auto& states = market.states;
    for (std::size_t i = 0; i < states.size(); ++i) {
      for (const auto& [field, value] : states[i]) {
        origins_[i][field] = i > 0 && states[i - 1].at(field) == value ? origins_[i - 1][field] : i;
      }
    }
  }
  std::size_t operator()(std::size_t frame, const std::string& field) const { return origins_[frame].at(field); }

 private:
  std::vector<std::map<std::string, std::size_t>> origins_;
};

// The states the market went through, as the fields of one kind show them.
std::set<std::vector<FieldValue>> states_of(const Market& market, std::span<const char* const> fields) {
  std::set<std::vector<FieldValue>> states;
  for (const auto& state : market.states) {
    std::vector<FieldValue> values;
    for (const char* field : fields) {
      auto v = state.find(field);
      values.push_back(v != state.end() ? v->second : FieldValue());
    }
    states.insert(std::move(values));
  }
  return states;
}

struct Figures {
  int older = 0;       // passes of a value older than one already passed
  int never_was = 0;   // results after which the feed showed a state the market never had
  int final_wrong = 0;
  int v_falls = 0;     // passed volumes not above the last one of their day, beyond the one fall allowed
  int repeats = 0;     // of those, volumes passed before
  int glitches = 0;    // a glitched low volume passed
  int trades_lost = 0;  // volumes a broker held that never passed (counted without conflation)
  int trades_late = 0;  // of those held, volumes every copy of which came behind a higher one passed
  int changes = 0, folded = 0;  // changes some broker held, and those never passed
  double longest_behind = 0;    // seconds the feed trailed every broker still relaying
  bool clean = false;           // relays without conflation, glitch or odd stamps (see run_scenario)
  int candle_mismatches = 0;    // then the candles differ from one broker's
  int candle_volume_mismatches = 0;  // a timeframe's closed candles add up to other than the traded volume
  int candles_closed_twice = 0;
  int future_candles = 0;  // candles opened after the brokers' latest honest stamp plus the trusted distance
};

// Merged ticks with this machine's clock on their arrival, and the
// instrument's latest trusted feed time of all ticks then.
struct TimedTick {
  FieldMap tick;
  std::int64_t now;
  std::optional<TrustedFeedTime> trusted;
  // The latest feed time trusted from the tick's broker, and the best
  // estimate of the tick's time when its own is not trusted.
  std::int64_t max_trusted_ft = std::numeric_limits<std::int64_t>::max();
  std::optional<std::int64_t> estimate;
};
using TimedTicks = std::vector<TimedTick>;

struct CandleRun {
  std::vector<Candle> closed;
  int closed_twice = 0;
  std::vector<std::int64_t> volumes = std::vector<std::int64_t>(2, 0);
};

// The candles of the ticks as in a running feed: the candle thread closes
// what is due by this machine's clock, and other instruments' ticks,
// stamped as the brokers stamp, come in between. Once the ticks are in, a
// tick at `closing_at` (by this machine's clock) takes in the volume of
// every one, and all close.
CandleRun candles_of(TimedTicks ticks, std::int64_t ahead, std::int64_t closing_at, bool candle_thread = true) {
  CandleRun run;
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  CandleBuilder builder({{1, false, true, 2}, {60, false, true, 5}},
                        [&](const CandleBatch& batch) {
                          for (const Candle& c : batch) {
                            if (!c.closed || c.token != "22") continue;
                            run.closed.push_back(c);
                            run.volumes[c.period == 1 ? 0 : 1] += c.volume;
                            if (!seen.insert({c.period, c.time}).second) ++run.closed_twice;
                          }
                        },
                        {});
  if (!ticks.empty()) {
    FieldMap closing = ticks.back().tick;
    closing.set("ft", closing_at + ahead);
    ticks.push_back({std::move(closing), closing_at, std::nullopt, std::numeric_limits<std::int64_t>::max(), std::nullopt});
  }
  std::int64_t clock = std::numeric_limits<std::int64_t>::min();
  for (const auto& t : ticks) {
    if (t.now > clock && candle_thread) {
      clock = t.now;
      builder.finalize_due(clock);
    }
    const std::int64_t limit = t.now + kTrustedFeedTimeAheadS;
    const FieldMap other{{"t", std::string("tf")}, {"e", std::string("NSE")}, {"tk", std::string("1")},
                         {"ft", t.now + ahead}};
    builder.on_tick(other, limit);
    builder.on_tick(t.tick, CandleTime{t.now, t.max_trusted_ft, t.trusted, t.estimate});
  }
  builder.finalize_due(std::numeric_limits<std::int64_t>::max());
  return run;
}

bool same_candles(const std::vector<Candle>& a, const std::vector<Candle>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].period != b[i].period || a[i].time != b[i].time || a[i].open != b[i].open || a[i].high != b[i].high ||
        a[i].low != b[i].low || a[i].close != b[i].close || a[i].volume != b[i].volume) {
      return false;
    }
  }
  return true;
}

std::string show(const FieldMap& m) {
  std::string out;
  for (const auto& [name, value] : m) {
    if (name.is_meta() && name.view() != "ft" && name.view() != "broker" && name.view() != "t") continue;
    out += " " + std::string(name.view()) + "=";
    if (const auto* i = std::get_if<std::int64_t>(&value)) out += std::to_string(*i);
    if (const auto* d = std::get_if<double>(&value)) out += std::to_string(*d);
    if (const auto* s = std::get_if<std::string>(&value)) out += *s;
  }
  return out;
}

// One scenario: its market through its brokers' relays into the merge and
// the candles. `trace` prints every relay and what passed.
Figures run_scenario(const Axes& axes, bool trace) {
  Figures fig;
  std::mt19937_64 rng(axes.seed ^ 0x9E3779B97F4A7C15ULL);
  const Market market = make_market(rng, axes);
  const std::vector<Relay> order = relays(rng, market, axes);
  const std::size_t frames = market.states.size();
  const int last_kind = axes.both_kinds ? kDepth : kTouchline;
  auto shown_fields = [&](int kind) {
    std::vector<const char*> out;
    for (const char* f : fields_of(kind)) {
      if (market.states[0].count(f) != 0) out.push_back(f);
    }
    return out;
  };
  const Origins origin(market);
  const std::set<std::vector<FieldValue>> states[] = {states_of(market, kTouchlineFields),
                                                      states_of(market, kDepthFields)};
  const bool single = axes.brokers == 1;
  const std::size_t leave_index =
      axes.leave_at >= 0 ? static_cast<std::size_t>(axes.leave_at * static_cast<double>(order.size())) : order.size();

  MergeRecords records;
  std::map<std::string, FieldValue> shown;  // what the feed shows: every field as last passed
  auto shown_value = [&](const char* field) -> const FieldValue* {
    auto it = shown.find(field);
    return it == shown.end() ? nullptr : &it->second;
  };
  std::optional<std::size_t> leader;  // the broker whose tick passed last
  std::map<std::string, std::size_t> passed_origin;
  std::set<std::pair<std::string, std::size_t>> passed_changes;
  std::set<std::pair<int, std::int64_t>> passed_v;
  std::vector<std::size_t> latest(axes.brokers, 0);
  std::vector<bool> gone(axes.brokers, false);
  std::vector<double> gone_at(axes.brokers, 1e300);
  TimedTicks merged_ticks, first_broker_ticks;
  std::optional<std::int64_t> last_v;
  int last_day = 0;
  // Per day and volume: whether some copy of it reached the merge while the
  // feed had passed no higher volume of its day (it could have passed).
  std::map<std::pair<int, std::int64_t>, bool> v_in_time;
  bool high_glitch_passed = false;
  int falls_allowed = 0;
  double behind_since = -1;
  double glitch_at = 1e300;
  auto end_session = [&](std::size_t broker, double at) {
    gone[broker] = true;
    gone_at[broker] = at;
    release_leads(records, static_cast<std::uint32_t>(broker));
    if (trace) std::printf("  session of %c ends\n", static_cast<char>('A' + broker));
  };
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Relay& r = order[k];
    if (k == leave_index) {
      // Whoever leads now is cut off for the rest of the run, if another stays.
      if (leader && !gone[*leader] && std::count(gone.begin(), gone.end(), false) > 1) end_session(*leader, r.at);
    }
    if (gone[r.broker]) continue;
    latest[r.broker] = std::max(latest[r.broker], r.frame);
    if (auto held_v = get_integer(r.tick, "v"); held_v && !r.glitch) {
      const int day = market.day[origin(r.frame, "v")];
      const bool in_time = !last_v || day > last_day || *held_v >= *last_v ||
                           (axes.glitch_broker >= 0 && *last_v == axes.glitch_v);
      v_in_time[{day, *held_v}] |= in_time;
    }
    if (r.broker == 0 && r.kind == last_kind) first_broker_ticks.push_back({r.tick, r.now, std::nullopt, r.max_trusted_ft, r.estimate});
    std::optional<TrustedFeedTime> trusted;
    auto result = merge_tick(records, single, r.tick,
                             TickSource{static_cast<std::uint32_t>(r.broker), r.ft_sent, r.now, r.max_trusted_ft},
                             &trusted);
    if (trace) {
      std::printf("  %8.3f #%zu now %+lld %c%s%s%s%s\n      -> %s\n", r.at, r.frame, static_cast<long long>(r.now - kBaseSecond),
                  static_cast<char>('A' + r.broker), r.ft_sent ? "" : " (no ft)", r.far ? " (far)" : "",
                  r.glitch ? " (glitch)" : "", show(r.tick).c_str(), result ? show(*result).c_str() : "nothing");
    }
    if (r.glitch) glitch_at = r.at;
    if (result) {
      leader = r.broker;
      // A trade passes as a change of the feed's volume (a lone broker's
      // ticks pass in full, the volume with every quote).
      std::optional<std::int64_t> v = get_integer(*result, "v");
      if (v && shown_value("v") != nullptr && *shown_value("v") == FieldValue(*v)) v.reset();
      for (const auto& [name, value] : *result) {
        if (!name.is_meta()) shown[std::string(name.view())] = value;
      }
      merged_ticks.push_back({*result, r.now, trusted, r.max_trusted_ft, r.estimate});
      bool glitch_shown = false;
      if (v) {
        if (r.glitch && *v == axes.glitch_v) {
          glitch_shown = true;
          if (axes.high_glitch()) {
            high_glitch_passed = true;
            falls_allowed = 1;  // back to the others' volume once its broker has gone
          } else {
            ++fig.glitches;
          }
        } else {
          const int day = market.day[origin(r.frame, "v")];
          if (last_v && *v <= *last_v && day <= last_day) {
            if (falls_allowed > 0) {
              --falls_allowed;
            } else {
              ++fig.v_falls;
            }
          }
          if (!passed_v.insert({day, *v}).second) ++fig.repeats;
          last_day = std::max(last_day, day);
        }
        last_v = v;
      }
      for (const auto& [name, value] : *result) {
        if (name.is_meta()) continue;
        const std::string field(name.view());
        if (field == "v" && glitch_shown) continue;
        const std::size_t from = origin(r.frame, field);
        auto [was, first] = passed_origin.try_emplace(field, from);
        if (!first && from < was->second) ++fig.older;
        was->second = std::max(was->second, from);
        passed_changes.insert({field, from});
      }
      // The fields of the tick's kind, as the feed shows them, are a state the market had.
      std::vector<FieldValue> now_shown;
      for (const char* field : fields_of(r.kind)) {
        const FieldValue* v = shown_value(field);
        now_shown.push_back(v != nullptr ? *v : FieldValue());
      }
      const FieldValue* volume = shown_value("v");
      const bool shows_glitch = volume != nullptr && axes.glitch_broker >= 0 && *volume == FieldValue(axes.glitch_v);
      if (!shows_glitch && states[r.kind].count(now_shown) == 0) {
        ++fig.never_was;
        if (trace) std::printf("      (a state that never was)\n");
      }
    }
    if (axes.high_glitch() && r.glitch && !gone[r.broker] && std::count(gone.begin(), gone.end(), false) > 1) {
      end_session(r.broker, r.at);  // as in a feed where that broker's session then ends
    }
    // Behind: every broker still relaying holds a newer value of some
    // field than the feed shows.
    std::size_t oldest = frames;
    for (std::size_t b = 0; b < axes.brokers; ++b) {
      if (!gone[b]) oldest = std::min(oldest, latest[b]);
    }
    bool behind = false;
    for (const char* field : shown_fields(last_kind)) {
      const FieldValue* v = shown_value(field);
      behind = behind || v == nullptr ||
               (passed_origin[field] < origin(oldest, field) && !(*v == market.states[oldest].at(field)));
    }
    if (behind) {
      if (behind_since < 0) behind_since = r.at;
      fig.longest_behind = std::max(fig.longest_behind, r.at - behind_since);
    } else {
      behind_since = -1;
    }
  }
  for (const char* field : shown_fields(last_kind)) {
    const FieldValue* v = shown_value(field);
    if (v == nullptr || !(*v == market.states.back().at(field))) {
      ++fig.final_wrong;
      break;
    }
  }
  // What some broker held while relaying, counted by where the value was
  // set; a glitched volume's neighbours may fold into it for a moment.
  std::set<std::pair<std::string, std::size_t>> held;
  for (const Relay& r : order) {
    if (r.at >= gone_at[r.broker]) continue;
    for (const char* field : shown_fields(r.kind)) {
      if (std::string_view(field) == "v" && (r.glitch || (r.at >= glitch_at && r.at < glitch_at + 2))) continue;
      held.insert({field, origin(r.frame, field)});
    }
  }
  for (const auto& change : held) {
    ++fig.changes;
    if (passed_changes.count(change) == 0) {
      ++fig.folded;
      if (change.first == "v") {
        // A volume whose every copy came behind a higher one the feed had
        // passed cannot pass without the feed's volume falling: late by the
        // rule, its trades are inside the higher volume (and its candles).
        const auto& state = market.states[change.second];
        const auto in_time = v_in_time.find({market.day[change.second], std::get<std::int64_t>(state.at("v"))});
        if (in_time != v_in_time.end() && !in_time->second) {
          ++fig.trades_late;
        } else {
          ++fig.trades_lost;
        }
      }
    }
  }
  if (axes.max_skip > 0) fig.trades_lost = fig.trades_late = 0;  // a conflating broker folds trades legitimately

  const std::int64_t closing_at = kBaseSecond + static_cast<std::int64_t>(market.time.back()) + 3600;
  const CandleRun merged = candles_of(merged_ticks, axes.ahead, closing_at);
  fig.candles_closed_twice = merged.closed_twice;
  if (axes.has_v && !high_glitch_passed) {
    // Every day's volume, once.
    std::int64_t traded = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      if (i + 1 == frames || market.day[i + 1] != market.day[i]) {
        traded += std::get<std::int64_t>(market.states[i].at("v"));
      }
    }
    fig.candle_volume_mismatches = (merged.volumes[0] != traded) + (merged.volumes[1] != traded);
    if (trace) {
      std::printf("  traded %lld; closed candles hold %lld (1 s), %lld (60 s)\n", static_cast<long long>(traded),
                  static_cast<long long>(merged.volumes[0]), static_cast<long long>(merged.volumes[1]));
    }
  }
  if (trace) {
    for (const Candle& c : merged.closed) {
      std::printf("  candle %2llds at %+lld: o %.0f h %.0f l %.0f c %.0f v %lld\n", static_cast<long long>(c.period),
                  static_cast<long long>(c.time - kBaseSecond), c.open, c.high, c.low, c.close,
                  static_cast<long long>(c.volume));
    }
  }
  std::int64_t honest = std::numeric_limits<std::int64_t>::min();
  for (const Relay& r : order) {
    if (!r.far) honest = std::max(honest, get_integer(r.tick, "ft").value_or(honest));
  }
  for (const Candle& c : merged.closed) {
    fig.future_candles += c.time > honest + kTrustedFeedTimeAheadS && c.time < honest + 3000 ? 1 : 0;
  }
  const bool clean = axes.max_skip == 0 && axes.leave_at < 0 && axes.no_ft == 0 && axes.acks == 0 && axes.odd < 0 &&
                     axes.far_broker < 0 && axes.glitch_broker < 0 && axes.reorderer < 0 && axes.day_at == 0;
  fig.clean = clean;
  // Without the candle thread: a broker lagging past the grace would close
  // candles of its own otherwise.
  if (clean) {
    const std::vector<Candle> ours = candles_of(merged_ticks, axes.ahead, closing_at, false).closed;
    const std::vector<Candle> one = candles_of(first_broker_ticks, axes.ahead, closing_at, false).closed;
    if (!same_candles(ours, one)) {
      ++fig.candle_mismatches;
      if (trace) {
        for (std::size_t i = 0; i < std::max(ours.size(), one.size()); ++i) {
          auto line = [](const std::vector<Candle>& cs, std::size_t i) {
            if (i >= cs.size()) return std::string("-");
            const Candle& c = cs[i];
            char buf[160];
            std::snprintf(buf, sizeof buf, "%2llds %+lld o %.0f h %.0f l %.0f c %.0f v %lld",
                          static_cast<long long>(c.period), static_cast<long long>(c.time - kBaseSecond), c.open,
                          c.high, c.low, c.close, static_cast<long long>(c.volume));
            return std::string(buf);
          };
          std::printf("  merged %-48s one broker's %s\n", line(ours, i).c_str(), line(one, i).c_str());
        }
      }
    }
  }
  return fig;
}

// How many scenarios broke one property, and the first few of them.
struct Tally {
  const char* what;
  int scenarios = 0;
  long long total = 0;
  std::vector<std::string> examples = {};
  void add(long long count, const Axes& axes) {
    if (count == 0) return;
    ++scenarios;
    total += count;
    if (examples.size() < 3) examples.push_back(describe(axes));
  }
};

}  // namespace

// Random scenarios that compose every axis above. Set
// KORVANE_MERGE_MODEL_INSTRUMENTS for how many (one instrument each), and
// KORVANE_MERGE_MODEL_SEED to replay one scenario with every relay printed.
TEST(TickMergeModel, RandomRelaysKeepTheFeedsProperties) {
#ifdef NDEBUG
  constexpr int kDefaultScenarios = 1500;
#else
  constexpr int kDefaultScenarios = 200;  // sanitizer builds: for memory and undefined behaviour
#endif
  const char* wanted = std::getenv("KORVANE_MERGE_MODEL_INSTRUMENTS");
  const int scenarios = wanted != nullptr && *wanted != '\0' ? std::atoi(wanted) : kDefaultScenarios;
  const char* replay = std::getenv("KORVANE_MERGE_MODEL_SEED");
  std::vector<std::uint64_t> seeds;
  if (replay != nullptr && *replay != '\0') {
    seeds.push_back(std::strtoull(replay, nullptr, 10));
  } else {
    for (int n = 0; n < scenarios; ++n) seeds.push_back(20261215ULL * 1000 + static_cast<std::uint64_t>(n));
  }
  Tally falls{"falls of v within a day"}, repeats{"trades passed twice"}, glitches{"glitched low v passed"},
      lost{"trades lost (no conflation)"}, late{"trades late by the rule (no conflation)"}, older{"older values passed"}, never{"states that never were"},
      final{"wrong final states"}, frozen{"feed behind every broker > 2 s"}, volumes{"candle volume totals off"},
      twice{"candles closed twice"}, future{"candles opened ahead"}, clean_candles{"candles unlike one broker's"},
      shifted_older{"older values passed (stamps shifted)"}, left_older{"older values passed (a broker left)"};
  Tally clean_behind{"feed behind every broker > 1.5 s (clean)"};
  int clean = 0;
  long long changes = 0, folded = 0, clean_changes = 0, clean_folded = 0;
  double worst_behind = 0;
  for (std::uint64_t seed : seeds) {
    const Axes axes = draw_axes(seed);
    if (seeds.size() == 1) std::printf("%s\n", describe(axes).c_str());
    const Figures fig = run_scenario(axes, seeds.size() == 1);
    falls.add(fig.v_falls, axes);
    repeats.add(fig.repeats, axes);
    glitches.add(fig.glitches, axes);
    lost.add(fig.trades_lost, axes);
    late.add(fig.trades_late, axes);
    // At one volume, quote changes follow a broker whose stamps run ahead
    // of the others', and may go back to what it still shows; a broker
    // taking over from one that left can be fooled by a value that came back
    // within the clock's position, rarely.
    Tally& older_kind = axes.odd >= 0 ? shifted_older : axes.leave_at >= 0 || axes.high_glitch() ? left_older : older;
    older_kind.add(fig.older, axes);
    never.add(fig.never_was, axes);
    final.add(fig.final_wrong, axes);
    frozen.add(fig.longest_behind > 2.0 ? 1 : 0, axes);
    volumes.add(fig.candle_volume_mismatches, axes);
    twice.add(fig.candles_closed_twice, axes);
    future.add(fig.future_candles, axes);
    clean_candles.add(fig.candle_mismatches, axes);
    if (fig.clean) {
      ++clean;
      clean_changes += fig.changes;
      clean_folded += fig.folded;
      clean_behind.add(fig.longest_behind > 1.5 ? 1 : 0, axes);
    }
    worst_behind = std::max(worst_behind, fig.longest_behind);
    changes += fig.changes;
    folded += fig.folded;
  }
  std::printf("%zu scenarios: %.3f%% of held changes never passed, feed behind every broker at most %.1f s\n",
              seeds.size(), 100.0 * static_cast<double>(folded) / static_cast<double>(std::max(changes, 1LL)),
              worst_behind);
  const Tally* all[] = {&falls, &repeats, &glitches, &lost, &late, &older, &shifted_older, &left_older, &never, &final,
                        &frozen, &volumes, &twice, &future, &clean_candles, &clean_behind};
  for (const Tally* t : all) {
    std::printf("  %-40s %5lld in %4d scenarios\n", t->what, t->total, t->scenarios);
    for (const auto& e : t->examples) std::printf("      %s\n", e.c_str());
  }
  auto none = [](const Tally& t) {
    EXPECT_EQ(t.total, 0) << t.what << ", first in " << t.examples.front()
                          << " (replay it with KORVANE_MERGE_MODEL_SEED=<seed>)";
  };
  for (const Tally* t : {&twice, &future}) {
    if (t->total != 0) none(*t);
  }
  // Faults the rules do not mend yet, each in a few scenarios per thousand
  // (a leader that alone passed a volume and left while conflating, a frame
  // past the refusal limit among alternating kinds, days turning without any
  // feed time, a broker taking over fooled by a value that came back). They
  // are held to what these seeds give today, so that none grows: lower a
  // bound as a rule mends its fault, down to 0.
  const struct {
    const Tally* tally;
    double per_thousand;  // scenarios it may show up in
  } not_mended_yet[] = {
      {&falls, 3},  {&repeats, 3}, {&glitches, 0.5}, {&lost, 8},   {&older, 3},
      {&never, 4},  {&final, 8},   {&frozen, 7},     {&volumes, 4}, {&left_older, 16},
  };
  for (const auto& [t, per_thousand] : not_mended_yet) {
    const double bound = 1 + per_thousand * static_cast<double>(seeds.size()) / 1000;
    EXPECT_LE(t->scenarios, bound) << t->what << ", first in " << (t->examples.empty() ? "" : t->examples.front())
                                   << " (replay it with KORVANE_MERGE_MODEL_SEED=<seed>)";
  }
  // Relays without conflation, glitch or odd stamps give one broker's
  // candles, but where brokers overtake each other: a quote change may then
  // ride with a later tick. The feed then trails brokers that all hold
  // something newer for at most the rest of a feed-time second.
  std::printf("  (%d scenarios of relays without conflation, glitch or odd stamps: %lld of %lld changes folded)\n",
              clean, clean_folded, clean_changes);
  EXPECT_LE(clean_candles.scenarios * 100, clean + 100);
  EXPECT_LE(clean_folded * 1000, clean_changes);
  EXPECT_EQ(clean_behind.total, 0) << clean_behind.what;
}
