#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "merge/tick_merge.hpp"

using namespace korvane::merge;

namespace {

FieldMap tick(const std::string& broker, std::int64_t ft, std::initializer_list<FieldMap::value_type> fields,
              const std::string& type = "tf") {
  FieldMap m{{"t", type}, {"e", std::string("NSE")}, {"tk", std::string("22")}, {"broker", broker}, {"ft", ft}};
  for (const auto& f : fields) m.set(f.first, f.second);
  return m;
}

// The merge state of one feed, as the engine keeps it under its feed mutex.
struct Feed {
  bool single = false;
  MergeRecords records;
  std::optional<FieldMap> push(FieldMap t) { return merge_tick(records, single, std::move(t)); }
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
  f.push(tick("A", 5, {{"x", std::int64_t{5}}, {"lp", 0.0}}));
  auto r = f.push(tick("A", 5, {{"x", 5.0}, {"lp", -0.0}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(market_keys(*r), (std::vector<std::string>{"x"}));
}

TEST(TickMerge, NewerFeedTimeStartsAnEpochAndOlderIsDropped) {
  Feed f;
  f.push(tick("A", 5, {{"lp", 100.0}, {"v", std::int64_t{7}}}));
  auto r = f.push(tick("B", 6, {{"lp", 100.0}, {"v", std::int64_t{9}}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(market_keys(*r), (std::vector<std::string>{"v"}));
  EXPECT_EQ(f.records.at("NSE|22").ft, 6);
  for (const auto& [name, kinds] : f.records.at("NSE|22").brokers) {
    if (name == "A") {
      EXPECT_TRUE(kinds[0].emitted.empty());
    }
  }
  EXPECT_FALSE(f.push(tick("A", 5, {{"lp", 200.0}})));
  EXPECT_FALSE(f.push(tick("B", 4, {{"lp", 300.0}})));
}

TEST(TickMerge, SameSecondDuplicatesAreSuppressedOncePerOtherDelivery) {
  Feed f;
  auto lp = [](double v) { return FieldMap::value_type{"lp", v}; };
  ASSERT_TRUE(f.push(tick("A", 7, {lp(100)})));
  ASSERT_TRUE(f.push(tick("A", 7, {lp(101)})));
  EXPECT_FALSE(f.push(tick("B", 7, {lp(100)})));  // A passed 100 once: suppressed once
  const auto& b_counts = f.records.at("NSE|22").brokers.at("B")[0];
  EXPECT_EQ(b_counts.suppressed.at(FieldPair{"lp", 100.0}), 1u);
  EXPECT_FALSE(f.push(tick("B", 7, {lp(101)})));  // equals the last value: not even a change
  auto r = f.push(tick("B", 7, {lp(102)}));        // nobody passed 102
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<double>(*r->find("lp")), 102.0);
  // A returns to 100: B has suppressed 100 as often as A passed it, so A's
  // own delivery beyond that goes through.
  r = f.push(tick("A", 7, {lp(100)}));
  ASSERT_TRUE(r);
}

TEST(TickMerge, SuppressionCountsEveryOtherBrokersDeliveries) {
  Feed f;
  auto lp = [](double v) { return FieldMap::value_type{"lp", v}; };
  ASSERT_TRUE(f.push(tick("A", 7, {lp(100)})));
  ASSERT_TRUE(f.push(tick("B", 7, {lp(101)})));  // B's own value passes
  ASSERT_TRUE(f.push(tick("A", 7, {lp(100)})));  // differs from last (101): A passes 100 again
  ASSERT_TRUE(f.push(tick("B", 7, {lp(101)})));
  // C sees 100 passed twice by A and 101 twice by B.
  EXPECT_FALSE(f.push(tick("C", 7, {lp(100)})));
  EXPECT_FALSE(f.push(tick("C", 7, {lp(101)})));
  EXPECT_FALSE(f.push(tick("C", 7, {lp(100)})));
  EXPECT_FALSE(f.push(tick("C", 7, {lp(101)})));
  EXPECT_TRUE(f.push(tick("C", 7, {lp(100)})));  // beyond the count
}

TEST(TickMerge, PartialSuppressionKeepsTheOtherChangedFields) {
  Feed f;
  ASSERT_TRUE(f.push(tick("A", 7, {{"lp", 100.0}, {"v", std::int64_t{1}}})));
  ASSERT_TRUE(f.push(tick("A", 7, {{"lp", 101.0}, {"v", std::int64_t{2}}})));
  auto r = f.push(tick("B", 7, {{"lp", 100.0}, {"v", std::int64_t{3}}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(market_keys(*r), (std::vector<std::string>{"v"}));
  EXPECT_EQ(std::get<double>(*f.records.at("NSE|22").last_emitted.find("lp")), 101.0);
}

TEST(TickMerge, DepthIsNotDeduplicatedAgainstTouchline) {
  Feed f;
  ASSERT_TRUE(f.push(tick("A", 7, {{"lp", 100.0}}, "tf")));
  ASSERT_TRUE(f.push(tick("A", 7, {{"lp", 101.0}}, "tf")));
  auto r = f.push(tick("B", 7, {{"lp", 100.0}}, "df"));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<double>(*r->find("lp")), 100.0);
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

TEST(RecordContribution, CountsNonMetaFieldsPerBrokerAndKind) {
  MergeRecord rec;
  record_contribution(rec, "A", kDepth, tick("A", 1, {{"lp", 1.0}, {"ml", std::string("m")}}));
  record_contribution(rec, "A", kDepth, tick("A", 1, {{"lp", 1.0}}));
  EXPECT_EQ(rec.brokers.at("A")[kDepth].emitted.at(FieldPair{"lp", 1.0}), 2u);
  EXPECT_EQ(rec.brokers.at("A")[kDepth].emitted.size(), 1u);
  EXPECT_TRUE(rec.brokers.at("A")[kTouchline].emitted.empty());
}

TEST(FieldPairHash, EqualPairsHashAlike) {
  FieldPairHash h;
  EXPECT_EQ(h(FieldPair{"lp", 0.0}), h(FieldPair{"lp", -0.0}));
  EXPECT_EQ(h(FieldPair{"x", std::string("a")}), h(FieldPair{"x", std::string("a")}));
  EXPECT_NE(h(FieldPair{"x", std::int64_t{1}}), h(FieldPair{"y", std::int64_t{1}}));
}

TEST(TickMerge, StandingFeedTimeKeepsBookkeepingBounded) {
  // One broker, many changes within one feed-time second: what the merge
  // keeps for the second grows with distinct values, not with ticks.
  Feed f;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(f.push(tick("A", 7, {{"lp", 100.0 + i % 2}})));
  const auto& counts = f.records.at("NSE|22").brokers.at("A")[0];
  EXPECT_LE(counts.pending.size(), 8u);
  EXPECT_LE(counts.emitted.size(), 2u);
  // The counts still decide: A passed 100 five hundred times, so B's 100 is
  // silenced five hundred times, and its 501st delivery gets through.
  int passed = 0;
  for (int i = 0; i < 600; ++i) passed += f.push(tick("B", 7, {{"lp", 100.0}})).has_value();
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(f.records.at("NSE|22").brokers.at("B")[0].suppressed.at(FieldPair{"lp", 100.0}), 500u);
}
