#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "merge/candle_builder.hpp"
#include "merge/tick_merge.hpp"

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
      {"a frame without ft takes its place after its broker's previous one",
       {{"A", 0, -1, 10, 10, "lp v"}, {"B", 0, -1, 10, 10, ""}, {"A", 0, 0, 10, 10, ""},
        {"A", 0, kNoFt, 10, 11, "lp"}, {"B", 0, 0, 10, 10, ""}, {"B", 0, kNoFt, 10, 11, ""}}},
      {"the leader's session ends: the next broker at the clock takes over",
       {{"A", 0, kNoFt, -1, 100, "lp"}, {"A", 0, kNoFt, -1, 101, "lp"}, {"B", 0, kNoFt, -1, 100, ""},
        {"B", 0, kNoFt, -1, 101, ""}, {"A", 0, 0, 0, 0, "end"}, {"B", 0, kNoFt, -1, 102, "lp"},
        {"B", 0, kNoFt, -1, 103, "lp"}}},
      {"a volume only a broker now gone showed holds nobody back for long",
       {{"A", 0, 0, 1000, 100, "lp v"}, {"B", 0, 0, 1000, 100, ""}, {"A", 1, 1, 999999, 101, "lp v"},
        {"A", 1, 1, 0, 0, "end"}, {"B", 2, 2, 1010, 102, ""},
        {"B", 2 + kGoneVolumeAfterS, 2 + kGoneVolumeAfterS, 1020, 103, "lp v"},
        {"B", 13, 13, 1030, 104, "lp v"}}},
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
// goes to the bid or the ask), 40% move the bid or the ask by a tick, 20%
// change a quantity (which often comes back to an earlier value). Every
// broker relays the frames in order, late by its own lag plus jitter; a
// conflating one skips frames, and each frame it sends carries what changed
// since its previous one. With both kinds, every frame goes out as a "tf"
// and a "df" frame, and the broker's parse state starts afresh at each
// switch between them, as the parser's does.

constexpr int kFramesPerSecond = 10;
constexpr std::int64_t kBaseSecond = 1'800'000'000;

const char* const kTouchlineFields[] = {"bp1", "bq1", "lp", "sp1", "sq1", "v"};
const char* const kDepthFields[] = {"bp1", "bp2", "bq1", "bq2", "lp", "sp1", "sp2", "sq1", "sq2", "v"};

using Market = std::vector<std::map<std::string, FieldValue>>;

Market make_market(std::mt19937_64& rng, int frames, bool depth) {
  std::uniform_int_distribution<int> percent(0, 99), coin(0, 1), size(1, 50), quantity(1, 4);
  std::map<std::string, FieldValue> s{{"lp", 1000.0}, {"v", std::int64_t{0}},  {"bp1", 1000.0}, {"sp1", 1001.0},
                                      {"bq1", std::int64_t{25}}, {"sq1", std::int64_t{25}}, {"bp2", 999.0},
                                      {"sp2", 1002.0}, {"bq2", std::int64_t{50}}, {"sq2", std::int64_t{50}}};
  Market out{s};
  auto real = [&](const char* k) { return std::get<double>(s[k]); };
  for (int i = 1; i < frames; ++i) {
    const int p = percent(rng);
    if (p < 40) {
      s["v"] = std::get<std::int64_t>(s["v"]) + size(rng);
      s["lp"] = coin(rng) != 0 ? real("bp1") : real("sp1");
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
      const char* q = std::array{"bq1", "sq1", "bq2", "sq2"}[(quantity(rng) - 1) % (depth ? 4 : 2)];
      const std::int64_t was = std::get<std::int64_t>(s[q]);
      s[q] = was == 25 ? std::int64_t{25} * (1 + quantity(rng)) : std::int64_t{25};
    }
    out.push_back(s);
  }
  return out;
}

std::int64_t market_ft(std::size_t frame) { return kBaseSecond + static_cast<std::int64_t>(frame) / kFramesPerSecond; }

struct Relay {
  double at;  // arrival, in frames since the market began
  std::size_t broker;
  std::size_t frame;
  int kind;
  FieldMap tick;  // the broker's parse state after the frame
  bool ft_sent;
};

// How the last broker's time stamps disagree with the others'.
enum class Odd {
  None,
  Shifted,   // by a whole number of seconds from -5 to +5 (not 0), one per instrument
  NoFt,      // its frames carry no "ft": stamped with this machine's clock on arrival
  FarAhead,  // 10 to 65 s ahead of the market: more than 3 s ahead of this machine's clock at any lag
};

struct Setting {
  std::size_t brokers;
  double max_lag;      // frames
  double max_skip;     // each broker skips up to this share of frames
  bool both_kinds;
  bool ft_sent;
  bool leader_leaves;  // the broker that leads halfway through is cut off
  Odd odd = Odd::None;
};

// This machine's clock when a relay arrives: the market's second then.
std::int64_t arrival_second(double at) { return kBaseSecond + static_cast<std::int64_t>(at) / kFramesPerSecond; }

std::vector<Relay> relays(std::mt19937_64& rng, const Market& market, const Setting& setting) {
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Relay> out;
  const char* const names[] = {"A", "B", "C"};
  std::int64_t odd_offset = 0;
  if (setting.odd == Odd::Shifted) {
    odd_offset = std::uniform_int_distribution<std::int64_t>(-5, 4)(rng);
    if (odd_offset >= 0) ++odd_offset;
  } else if (setting.odd == Odd::FarAhead) {
    odd_offset = std::uniform_int_distribution<std::int64_t>(10, 65)(rng);
  }
  for (std::size_t b = 0; b < setting.brokers; ++b) {
    const bool odd = setting.odd != Odd::None && b + 1 == setting.brokers;
    const bool ft_sent = setting.ft_sent && !(odd && setting.odd == Odd::NoFt);
    const double lag = unit(rng) * setting.max_lag;
    const double skip = unit(rng) * setting.max_skip;
    std::map<std::string, FieldValue> sent[2];  // what the broker last sent, per kind
    FieldMap parse_state;
    int parse_kind = -1;
    double at = 0;
    for (std::size_t i = 0; i < market.size(); ++i) {
      // Every broker sends the first and the last state.
      if (i != 0 && i + 1 != market.size() && unit(rng) < skip) continue;
      const int kinds[] = {kTouchline, kDepth};
      for (int k = 0; k < (setting.both_kinds ? 2 : 1); ++k) {
        const int kind = kinds[k];
        if (parse_kind != kind) parse_state = FieldMap{};
        parse_kind = kind;
        for (const char* field : kind == kTouchline ? std::span<const char* const>(kTouchlineFields)
                                                    : std::span<const char* const>(kDepthFields)) {
          const FieldValue& value = market[i].at(field);
          auto was = sent[kind].find(field);
          if (was == sent[kind].end() || !(was->second == value)) {
            parse_state.set(field, value);
            sent[kind][field] = value;
          }
        }
        at = std::max(at + 1e-6, static_cast<double>(i) + lag + unit(rng));
        FieldMap t = parse_state;
        t.set("t", std::string(kind == kTouchline ? "tf" : "df"));
        t.set("e", std::string("NSE"));
        t.set("tk", std::string("22"));
        t.set("broker", std::string(names[b]));
        t.set("ft", ft_sent ? market_ft(i) + (odd ? odd_offset : 0) : arrival_second(at));
        out.push_back({at, b, i, kind, std::move(t), ft_sent});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Relay& a, const Relay& b) { return a.at < b.at; });
  return out;
}

// Where the market's value of each field at each frame was set: the frame
// that last changed it.
class Origins {
 public:
  explicit Origins(const Market& market) : origins_(market.size()) {
    for (std::size_t i = 0; i < market.size(); ++i) {
      for (const auto& [field, value] : market[i]) {
        origins_[i][field] = i > 0 && market[i - 1].at(field) == value ? origins_[i - 1][field] : i;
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
  for (const auto& state : market) {
    std::vector<FieldValue> values;
    for (const char* field : fields) values.push_back(state.at(field));
    states.insert(std::move(values));
  }
  return states;
}

struct Figures {
  int older = 0;       // passes of a value older than one already passed
  int never_was = 0;   // results after which the feed showed a state the market never had
  int final_wrong = 0;
  int trades_lost = 0;  // changes of the volume some broker held but the feed never passed
  int changes = 0, folded = 0;  // changes some broker held, and those never passed
  double longest_behind = 0;  // seconds of feed time the feed trailed every broker
  int candle_mismatches = 0;
  int v_falls = 0;  // results whose volume is not above the last one passed
  int candle_volume_mismatches = 0;  // instruments whose candles' volumes add up to other than one broker's
  int future_candles = 0;  // candles opened after this machine's clock plus the trusted distance
};

// Merged ticks with the latest feed time the candles trusted on their
// arrival, and the instrument's latest trusted one of all ticks then.
struct TimedTick {
  FieldMap tick;
  std::int64_t max_trusted_ft;
  std::optional<TrustedFeedTime> trusted;
};
using TimedTicks = std::vector<TimedTick>;

// Feeds the ticks to the candles as in a running feed: the brokers' clocks
// are known to agree with this machine's, so this machine's clock is the
// best estimate of a tick stamped too far ahead (as the engine's parser
// gives it).
void feed_running(CandleBuilder& builder, const TimedTicks& ticks) {
  for (const auto& t : ticks) {
    const std::int64_t now = t.max_trusted_ft - kTrustedFeedTimeAheadS;
    builder.on_tick(t.tick, CandleTime{now, t.max_trusted_ft, t.trusted, now});
  }
}

std::vector<Candle> closed_candles_of(const TimedTicks& ticks) {
  std::vector<Candle> closed;
  CandleBuilder builder({{1, false, false, 0}, {2, true, false, 0}},
                        [&](const CandleBatch& batch) {
                          for (const Candle& c : batch) {
                            if (c.closed) closed.push_back(c);
                          }
                        },
                        {});
  feed_running(builder, ticks);
  return closed;
}

// Each timeframe's candle volumes added up, once a tick of a later second
// has taken in the volume of every tick (as the next second's tick does
// live) and every candle is closed.
std::vector<std::int64_t> candle_volumes_of(TimedTicks ticks) {
  if (!ticks.empty()) {
    FieldMap closing = ticks.back().tick;
    closing.set("ft", kBaseSecond + 3600);
    ticks.push_back({std::move(closing), kBaseSecond + 3600, std::nullopt});
  }
  std::vector<std::int64_t> volumes(2, 0);
  CandleBuilder builder({{1, false, true, 0}, {60, false, true, 0}},
                        [&](const CandleBatch& batch) {
                          for (const Candle& c : batch) {
                            if (c.closed) volumes[c.period == 1 ? 0 : 1] += c.volume;
                          }
                        },
                        {});
  feed_running(builder, ticks);
  builder.finalize_due(std::numeric_limits<std::int64_t>::max());
  return volumes;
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

Figures run_model(std::mt19937_64& rng, const Setting& setting, int instruments) {
  Figures fig;
  for (int n = 0; n < instruments; ++n) {
    const Market market = make_market(rng, 60, setting.both_kinds);
    const std::vector<Relay> order = relays(rng, market, setting);
    const auto& fields_of = [&](int kind) {
      return kind == kTouchline ? std::span<const char* const>(kTouchlineFields)
                                : std::span<const char* const>(kDepthFields);
    };
    const int last_kind = setting.both_kinds ? kDepth : kTouchline;
    const Origins origin(market);
    const std::set<std::vector<FieldValue>> states[] = {states_of(market, kTouchlineFields),
                                                        states_of(market, kDepthFields)};

    MergeRecords records;
    std::map<std::string, std::size_t> passed_origin;
    std::set<std::pair<std::string, std::size_t>> passed_changes;
    std::vector<std::size_t> latest(setting.brokers, 0);
    std::vector<bool> gone(setting.brokers, false);
    TimedTicks merged_ticks, first_broker_ticks;
    std::optional<std::int64_t> last_v;
    double behind_since = -1;
    for (std::size_t k = 0; k < order.size(); ++k) {
      const Relay& r = order[k];
      if (gone[r.broker]) continue;
      if (setting.leader_leaves && k == order.size() / 2) {
        // Whoever leads now is cut off for the rest of the run.
        const std::uint32_t leader = records.at("NSE|22").leader;
        if (leader != MergeRecord::kNoLeader && leader + 1 < setting.brokers) {
          gone[leader] = true;
          release_leads(records, leader);
          if (gone[r.broker]) continue;
        }
      }
      latest[r.broker] = r.frame;
      const std::int64_t now = arrival_second(r.at);
      if (r.broker == 0 && r.kind == last_kind) {
        first_broker_ticks.push_back({r.tick, now + kTrustedFeedTimeAheadS, std::nullopt});
      }
      std::optional<TrustedFeedTime> trusted;
      auto result = merge_tick(records, false, r.tick,
                               TickSource{static_cast<std::uint32_t>(r.broker), r.ft_sent, now}, &trusted);
      const SortedFields& shown = records.at("NSE|22").last_emitted;
      if (result) {
        merged_ticks.push_back({*result, now + kTrustedFeedTimeAheadS, trusted});
        if (auto v = get_integer(*result, "v")) {
          if (last_v && *v <= *last_v) ++fig.v_falls;
          last_v = v;
        }
        for (const auto& [name, value] : *result) {
          if (name.is_meta()) continue;
          const std::string field(name.view());
          const std::size_t from = origin(r.frame, field);
          auto [was, first] = passed_origin.try_emplace(field, from);
          if (!first && from < was->second) ++fig.older;
          was->second = std::max(was->second, from);
          passed_changes.insert({field, from});
        }
        // The fields of the tick's kind, as the feed shows them, are a state the market had.
        std::vector<FieldValue> now_shown;
        for (const char* field : fields_of(r.kind)) {
          const FieldValue* v = shown.find(field);
          now_shown.push_back(v != nullptr ? *v : FieldValue());
        }
        fig.never_was += states[r.kind].count(now_shown) == 0 ? 1 : 0;
      }
      // Behind: every broker still relaying holds a newer value of some
      // field than the feed shows.
      std::size_t oldest = market.size();
      for (std::size_t b = 0; b < setting.brokers; ++b) {
        if (!gone[b]) oldest = std::min(oldest, latest[b]);
      }
      bool behind = false;
      for (const char* field : fields_of(last_kind)) {
        const FieldValue* v = shown.find(field);
        behind = behind || v == nullptr ||
                 (passed_origin[field] < origin(oldest, field) && !(*v == market[oldest].at(field)));
      }
      if (behind) {
        if (behind_since < 0) behind_since = r.at;
        fig.longest_behind = std::max(fig.longest_behind, (r.at - behind_since) / kFramesPerSecond);
      } else {
        behind_since = -1;
      }
    }
    const SortedFields& shown = records.at("NSE|22").last_emitted;
    for (const char* field : fields_of(last_kind)) {
      const FieldValue* v = shown.find(field);
      if (v == nullptr || !(*v == market.back().at(field))) {
        ++fig.final_wrong;
        break;
      }
    }
    // What some broker held, counted by where the value was set.
    std::set<std::pair<std::string, std::size_t>> held;
    for (const Relay& r : order) {
      if (gone[r.broker] && r.at > order[order.size() / 2].at) continue;
      for (const char* field : fields_of(r.kind)) held.insert({field, origin(r.frame, field)});
    }
    for (const auto& change : held) {
      ++fig.changes;
      if (passed_changes.count(change) == 0) {
        ++fig.folded;
        if (change.first == "v") ++fig.trades_lost;
      }
    }
    const std::vector<Candle> merged_candles = closed_candles_of(merged_ticks);
    if (setting.max_skip == 0 && !setting.leader_leaves && setting.ft_sent &&
        !same_candles(merged_candles, closed_candles_of(first_broker_ticks))) {
      ++fig.candle_mismatches;
    }
    for (const Candle& c : merged_candles) {
      fig.future_candles += c.time > arrival_second(order.back().at) + kTrustedFeedTimeAheadS ? 1 : 0;
    }
    if (setting.max_skip == 0 && !setting.leader_leaves &&
        candle_volumes_of(merged_ticks) != candle_volumes_of(first_broker_ticks)) {
      ++fig.candle_volume_mismatches;
    }
  }
  return fig;
}

}  // namespace

TEST(TickMergeModel, NoOlderValueNoStateThatNeverWasAndTheBrokersFinalState) {
  const Setting settings[] = {
      // brokers, lag, skip, both kinds, ft sent, leader leaves, the last broker's stamps
      {2, 1, 0, false, true, false},    {2, 5, 0, false, true, false},   {3, 30, 0, false, true, false},
      {2, 12, 0, false, false, false},  {3, 3, 0, true, true, false},    {2, 5, 0.5, false, true, false},
      {3, 30, 0.5, false, true, false}, {3, 5, 0.5, true, true, false},  {3, 5, 0.5, false, false, false},
      {3, 5, 0.3, false, true, true},   {3, 5, 0.3, true, true, true},
      // Feed times that disagree: one broker's stamps shifted by -5..+5 s,
      // missing, or more than 3 s ahead of this machine's clock.
      {2, 5, 0, false, true, false, Odd::Shifted},   {3, 30, 0, false, true, false, Odd::Shifted},
      {2, 5, 0, true, true, false, Odd::Shifted},    {3, 5, 0.5, false, true, false, Odd::Shifted},
      {3, 5, 0.3, false, true, true, Odd::Shifted},  {2, 5, 0, false, true, false, Odd::NoFt},
      {3, 12, 0, true, true, false, Odd::NoFt},      {3, 5, 0.5, false, true, false, Odd::NoFt},
      {2, 5, 0, false, true, false, Odd::FarAhead},  {3, 30, 0, true, true, false, Odd::FarAhead},
      {3, 5, 0.5, false, true, false, Odd::FarAhead},
  };
  // KORVANE_MERGE_MODEL_INSTRUMENTS sets how many instruments each row runs;
  // fewer by default in unoptimised (sanitizer) builds, which run it for
  // memory and undefined behaviour rather than for the figures.
#ifdef NDEBUG
  constexpr int kDefaultInstruments = 300;
#else
  constexpr int kDefaultInstruments = 60;
#endif
  const char* wanted = std::getenv("KORVANE_MERGE_MODEL_INSTRUMENTS");
  const int instruments = wanted != nullptr && *wanted != '\0' ? std::atoi(wanted) : kDefaultInstruments;
  std::mt19937_64 rng(20261214);
  for (const Setting& s : settings) {
    const char* odd = s.odd == Odd::Shifted    ? ", one broker's stamps shifted"
                      : s.odd == Odd::NoFt     ? ", one broker without ft"
                      : s.odd == Odd::FarAhead ? ", one broker's stamps far ahead"
                                               : "";
    SCOPED_TRACE(testing::Message() << s.brokers << " brokers, lag up to " << s.max_lag << " frames, skipping up to "
                                    << s.max_skip * 100 << "%" << (s.both_kinds ? ", tf and df" : "")
                                    << (s.ft_sent ? "" : ", no ft") << (s.leader_leaves ? ", the leader leaves" : "")
                                    << odd);
    const Figures fig = run_model(rng, s, instruments);
    const bool identical = s.max_skip == 0 && !s.leader_leaves;
    std::printf("%zu brokers, lag <= %2.0f frames, skip <= %2.0f%%%s%s%s%s: %d older, %d falls of v, %.3f%% of held "
                "changes never passed, feed behind every broker at most %.1f s",
                s.brokers, s.max_lag, s.max_skip * 100, s.both_kinds ? ", tf+df" : "", s.ft_sent ? "" : ", no ft",
                s.leader_leaves ? ", leader leaves" : "", odd, fig.older, fig.v_falls, 100.0 * fig.folded / fig.changes,
                fig.longest_behind);
    if (identical && s.ft_sent) {
      std::printf(", %d of %d instruments' candles differ from one broker's", fig.candle_mismatches, instruments);
    }
    if (identical) std::printf(", %d candle volume totals differ, %d trades lost", fig.candle_volume_mismatches,
                               fig.trades_lost);
    if (fig.future_candles != 0) std::printf(", %d candles opened ahead of this machine's clock", fig.future_candles);
    std::printf("\n");
    EXPECT_EQ(fig.never_was, 0);
    EXPECT_EQ(fig.final_wrong, 0);
    // The volume never goes back, whatever the time stamps, and no candle
    // opens in the future.
    EXPECT_EQ(fig.v_falls, 0);
    EXPECT_EQ(fig.future_candles, 0);
    if (s.odd == Odd::Shifted) {
      // At one volume, quote changes follow the broker whose stamps run
      // ahead, and may go back to what it still shows.
    } else if (s.leader_leaves) {
      // A broker taking over at the clock can be fooled by a value that came
      // back within the clock's position: rarely.
      EXPECT_LE(fig.older, 1 + instruments / 1000);
    } else {
      EXPECT_EQ(fig.older, 0);
    }
    if (identical) {
      // Identical relays at any lag: every trade passes, once and in order,
      // and the candles hold the volume one broker's do.
      EXPECT_EQ(fig.trades_lost, 0);
      EXPECT_EQ(fig.candle_volume_mismatches, 0);
    }
    if (identical && s.odd == Odd::None) {
      // With agreeing clocks the candles are one broker's, but where brokers
      // overtake each other: a quote change may then ride with a later tick.
      EXPECT_LE(fig.folded * 1000, fig.changes);
      EXPECT_LE(fig.candle_mismatches, instruments / 300);
    }
    if (s.ft_sent && s.odd == Odd::None) {
      // The feed trails brokers that all hold something newer for at most
      // the rest of a feed-time second.
      EXPECT_LE(fig.longest_behind, 1.5);
    }
  }
}
