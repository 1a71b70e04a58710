#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "merge/tick_merge.hpp"

using namespace korvane::merge;

namespace {

FieldMap tick(const std::string& broker, std::int64_t ft, std::initializer_list<FieldMap::value_type> fields,
              const std::string& type = "tf") {
  FieldMap m{{"t", type}, {"e", std::string("NSE")}, {"tk", std::string("22")}, {"broker", broker}, {"ft", ft}};
  for (const auto& f : fields) m.set(f.first, f.second);
  return m;
}

// The merge state of one feed, as the engine keeps it under its feed mutex,
// fed as the engine feeds it: each tick with the fields its broker's frame
// set anew, against that broker's previous state of the instrument (which
// its parser starts afresh when the frame kind changes).
struct Feed {
  bool single = false;
  MergeRecords records;
  std::map<std::string, std::pair<bool, FieldMap>> previous;  // broker and instrument -> (depth, fields)

  std::optional<FieldMap> push(FieldMap t) {
    const std::string type = get_string(t, "t", "");
    const bool depth = type != "tf" && type != "tk";
    auto& [was_depth, before] = previous[get_string(t, "broker", "") + "/" + get_string(t, "e", "") + "|" +
                                         get_string(t, "tk", "")];
    if (was_depth != depth) before = FieldMap{};
    NameMask changed = 0;
    for (const auto& [name, value] : std::as_const(t)) {
      const FieldValue* had = before.find(name);
      if (!name.is_meta() && (had == nullptr || !(*had == value))) changed |= name_bit(name);
    }
    was_depth = depth;
    before = t;
    return merge_tick(records, single, std::move(t), changed);
  }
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

TEST(TickMerge, NewerFeedTimeStartsAnEpochAndOlderIsDropped) {
  Feed f;
  f.push(tick("A", 5, {{"lp", 100.0}, {"v", std::int64_t{7}}}));
  auto r = f.push(tick("B", 6, {{"lp", 100.0}, {"v", std::int64_t{9}}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(market_keys(*r), (std::vector<std::string>{"v"}));
  EXPECT_EQ(f.records.at("NSE|22").ft, 6);
  EXPECT_FALSE(f.push(tick("A", 5, {{"lp", 200.0}})));
  EXPECT_FALSE(f.push(tick("B", 4, {{"lp", 300.0}})));
  // The second began with B: A's first change in it is level with nothing passed.
  r = f.push(tick("A", 6, {{"lp", 101.0}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<double>(*r->find("lp")), 101.0);
}

TEST(TickMerge, ANewerFeedTimeThatChangesNothingShownStartsNoEpoch) {
  Feed f;
  ASSERT_TRUE(f.push(tick("A", 5, {{"lp", 100.0}})));
  ASSERT_TRUE(f.push(tick("A", 5, {{"lp", 101.0}})));
  // B's first tick, a second later, shows what the feed already shows.
  EXPECT_FALSE(f.push(tick("B", 6, {{"lp", 101.0}})));
  EXPECT_EQ(f.records.at("NSE|22").ft, 5);
  EXPECT_FALSE(f.push(tick("B", 6, {{"lp", 101.0}})));
}

// One feed-time second of one field: who delivers what, in arrival order,
// and whether it passes.
struct Step {
  const char* broker;
  double lp;
  bool passes;
};

struct SecondCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(TickMerge, WithinOneSecondEachChangePassesOnceAndRepeatsAreDropped) {
  const SecondCase cases[] = {
      {"B repeats A exactly",
       {{"A", 100, true}, {"A", 101, true}, {"B", 100, false}, {"B", 101, false}, {"B", 102, true}}},
      {"values coming back are matched in order",
       {{"A", 100, true}, {"A", 101, true}, {"A", 100, true}, {"A", 101, true},
        {"B", 100, false}, {"B", 101, false}, {"B", 100, false}, {"B", 101, false}, {"B", 100, true}}},
      {"interleaved, either broker first",
       {{"A", 100, true}, {"B", 100, false}, {"B", 101, true}, {"A", 101, false}, {"A", 102, true},
        {"B", 102, false}}},
      {"a lagging broker that skipped a value catches up on the next match",
       {{"A", 100, true}, {"A", 101, true}, {"A", 102, true}, {"B", 100, false}, {"B", 102, false},
        {"B", 103, true}}},
      // Others passed more than B caught up with, and B's value is none of
      // them: most often an older value the others skipped.
      {"an unmatched value behind the others is dropped",
       {{"A", 100, true}, {"A", 102, true}, {"B", 100, false}, {"B", 101, false}, {"B", 102, false},
        {"B", 103, true}}},
      {"a broker that went ahead with a value of its own",
       {{"A", 100, true}, {"B", 100, false}, {"B", 104, true}, {"A", 101, false}, {"A", 104, false},
        {"A", 105, true}}},
      {"three brokers",
       {{"A", 100, true}, {"B", 100, false}, {"C", 100, false}, {"C", 101, true}, {"A", 101, false},
        {"B", 101, false}, {"B", 99, true}, {"C", 99, false}, {"A", 99, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    // The market before this second, known to every broker and to the feed.
    for (const char* b : {"A", "B", "C"}) f.push(tick(b, 6, {{"lp", 50.0}}));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      auto r = f.push(tick(s.broker, 7, {{"lp", s.lp}}));
      EXPECT_EQ(r.has_value(), s.passes) << "step " << i << ": " << s.broker << " " << s.lp;
      if (r) {
        EXPECT_EQ(std::get<double>(*r->find("lp")), s.lp);
      }
    }
  }
}

TEST(TickMerge, OnlyABrokersOwnChangesCount) {
  // A broker's frames carry its whole state: a field it repeats while
  // another one moves is no new delivery, however the feed moved since.
  Feed f;
  auto t = [](const char* b, double lp, std::int64_t v) {
    return tick(b, 7, {{"lp", lp}, {"v", v}});
  };
  std::vector<FieldMap> passed;
  for (const char* b : {"A", "B"}) {
    for (auto&& frame : {t(b, 100, 10), t(b, 100, 20), t(b, 101, 30)}) {
      if (auto r = f.push(frame)) passed.push_back(*r);
    }
  }
  ASSERT_EQ(passed.size(), 3u);
  for (const auto& r : passed) EXPECT_EQ(std::get<std::string>(*r.find("broker")), "A");
  EXPECT_EQ(market_keys(passed[1]), (std::vector<std::string>{"v"}));
  EXPECT_EQ(std::get<double>(*f.records.at("NSE|22").last_emitted.find("lp")), 101.0);
}

TEST(TickMerge, ARepeatMatchedInOneFieldStillLetsAnotherFieldPass) {
  Feed f;
  ASSERT_TRUE(f.push(tick("A", 7, {{"lp", 100.0}, {"v", std::int64_t{1}}})));
  ASSERT_TRUE(f.push(tick("A", 7, {{"lp", 101.0}, {"v", std::int64_t{2}}})));
  // B: lp repeats A's first pass, v is newer than anything passed.
  auto r = f.push(tick("B", 7, {{"lp", 100.0}, {"v", std::int64_t{3}}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(market_keys(*r), (std::vector<std::string>{"v"}));
  EXPECT_EQ(std::get<double>(*f.records.at("NSE|22").last_emitted.find("lp")), 101.0);
}

TEST(TickMerge, AHigherVolumeMarksAnUnmatchedValueAsNewer) {
  // B skipped A's 101 and reports 102: with more volume traded it is newer,
  // so it passes although A passed more than B caught up with; with less it
  // is older, and dropped.
  for (const auto& [volume, passes] : {std::pair{std::int64_t{30}, true}, std::pair{std::int64_t{15}, false}}) {
    SCOPED_TRACE(volume);
    Feed f;
    ASSERT_TRUE(f.push(tick("A", 7, {{"lp", 100.0}, {"v", std::int64_t{10}}})));
    ASSERT_TRUE(f.push(tick("A", 7, {{"lp", 101.0}, {"v", std::int64_t{20}}})));
    auto r = f.push(tick("B", 7, {{"lp", 102.0}, {"v", volume}}));
    ASSERT_EQ(r.has_value(), passes);
    if (r) {
      EXPECT_EQ(market_keys(*r), (std::vector<std::string>{"lp", "v"}));
    }
  }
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

TEST(ValueKey, EqualValuesMatchAndAlternativesDiffer) {
  EXPECT_EQ(value_key(0.0), value_key(-0.0));
  EXPECT_EQ(value_key(std::string("a")), value_key(std::string("a")));
  EXPECT_NE(value_key(std::string("a")), value_key(std::string("b")));
  EXPECT_NE(value_key(std::int64_t{5}), value_key(5.0));
  EXPECT_NE(value_key(1.5), value_key(2.5));
}

TEST(TickMerge, StandingFeedTimeKeepsBookkeepingBounded) {
  // Many changes within one feed-time second, B three behind A all along:
  // every one of B's is a repeat, and what the merge keeps grows with the
  // fields, not with the ticks.
  Feed f;
  auto lp = [](int i) { return FieldMap::value_type{"lp", 100.0 + i % 2 + (i % 5 == 0 ? 10 : 0)}; };
  int passed_b = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(f.push(tick("A", 7, {lp(i)}))) << i;
    if (i >= 3) passed_b += f.push(tick("B", 7, {lp(i - 3)})).has_value();
  }
  for (int i = 997; i < 1000; ++i) passed_b += f.push(tick("B", 7, {lp(i)})).has_value();
  EXPECT_EQ(passed_b, 0);
  const MergeRecord& record = f.records.at("NSE|22");
  ASSERT_EQ(record.passes[kTouchline].tracks.size(), 1u);
  EXPECT_EQ(record.passes[kTouchline].tracks[0].passes, 1000u);
  EXPECT_EQ(record.brokers.size(), 2u);
  // Level with A now: B's next value is new.
  EXPECT_TRUE(f.push(tick("B", 7, {{"lp", 150.0}})));
}

// ---------------------------------------------------------------------------
// A model of the market the brokers relay: one instrument over a few
// seconds; 40% of the frames are trades (the volume rises, the last price
// goes to the bid or the ask), the rest move the bid or the ask by a tick.
// Every broker relays the same frames in order, late by its own lag plus
// jitter, and, when conflating, skips each frame with some chance.

struct MarketFrame {
  std::int64_t ft;
  double lp, bp1, sp1;
  std::int64_t v;
};

std::vector<MarketFrame> make_market(std::mt19937_64& rng, int seconds) {
  std::uniform_int_distribution<int> frames_per_second(1, 25), coin(0, 1), percent(0, 99), size(1, 50);
  MarketFrame m{100, 1000, 1000, 1001, 0};
  std::vector<MarketFrame> out{m};
  for (int s = 1; s <= seconds; ++s) {
    const int n = frames_per_second(rng);
    for (int i = 0; i < n; ++i) {
      m.ft = 100 + s;
      if (percent(rng) < 40) {
        m.v += size(rng);
        m.lp = coin(rng) != 0 ? m.bp1 : m.sp1;
      } else if (coin(rng) != 0) {
        const double next = m.bp1 + (coin(rng) != 0 ? 1 : -1);
        m.bp1 = next < m.sp1 ? next : m.bp1 - 1;
      } else {
        const double next = m.sp1 + (coin(rng) != 0 ? 1 : -1);
        m.sp1 = next > m.bp1 ? next : m.sp1 + 1;
      }
      out.push_back(m);
    }
  }
  return out;
}

FieldMap frame_tick(const std::string& broker, const MarketFrame& m) {
  return tick(broker, m.ft, {{"lp", m.lp}, {"bp1", m.bp1}, {"sp1", m.sp1}, {"v", m.v}});
}

struct Delivery {
  double at;
  std::size_t broker;
  std::size_t frame;
  bool operator<(const Delivery& o) const { return at < o.at; }
};

// Arrival order of every broker's frames: each broker keeps its own order.
std::vector<Delivery> deliveries(std::mt19937_64& rng, std::size_t frames, std::size_t brokers, double max_lag,
                                 double conflation, std::vector<std::vector<std::size_t>>& relayed) {
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Delivery> out;
  relayed.assign(brokers, {});
  for (std::size_t b = 0; b < brokers; ++b) {
    const double lag = b == 0 ? 0 : unit(rng) * max_lag;
    std::vector<double> times;
    for (std::size_t i = 1; i < frames; ++i) {
      if (unit(rng) < conflation) continue;
      relayed[b].push_back(i);
      times.push_back(static_cast<double>(i) + lag + unit(rng));
    }
    std::sort(times.begin(), times.end());
    for (std::size_t k = 0; k < times.size(); ++k) out.push_back({times[k], b, relayed[b][k]});
  }
  std::stable_sort(out.begin(), out.end());
  return out;
}

const char* const kModelFields[] = {"bp1", "lp", "sp1", "v"};

FieldValue model_value(const MarketFrame& m, const std::string& field) {
  if (field == "lp") return m.lp;
  if (field == "bp1") return m.bp1;
  if (field == "sp1") return m.sp1;
  return m.v;
}

TEST(TickMergeModel, BrokersRelayingTheSameFramesGiveEachChangeOnceInOrder) {
  std::mt19937_64 rng(20261214);
  const std::string names[] = {"A", "B", "C"};
  for (int scenario = 0; scenario < 3000; ++scenario) {
    const std::size_t brokers = scenario % 3 == 0 ? 3 : 2;
    const double max_lag = (scenario / 3) % 2 == 0 ? 1.0 : 5.0;
    const auto market = make_market(rng, 1 + scenario % 4);
    std::vector<std::vector<std::size_t>> relayed;
    const auto order = deliveries(rng, market.size(), brokers, max_lag, 0.0, relayed);

    Feed f;
    std::map<std::string, std::vector<FieldValue>> passed;
    auto take = [&](const std::optional<FieldMap>& r) {
      if (!r) return;
      for (const char* field : kModelFields) {
        if (const FieldValue* v = r->find(field)) passed[field].push_back(*v);
      }
    };
    for (std::size_t b = 0; b < brokers; ++b) take(f.push(frame_tick(names[b], market[0])));
    for (const auto& d : order) take(f.push(frame_tick(names[d.broker], market[d.frame])));

    for (const char* field : kModelFields) {
      // Each value of the field, as the market went through it, once.
      std::vector<FieldValue> expected;
      for (const auto& m : market) {
        FieldValue v = model_value(m, field);
        if (expected.empty() || !(expected.back() == v)) expected.push_back(v);
      }
      ASSERT_EQ(passed[field], expected) << "scenario " << scenario << ", field " << field;
    }
  }
}

TEST(TickMergeModel, ConflatingBrokersMostlyEndOnTheLatestState) {
  // Brokers that skip different frames cannot always be ordered; measure
  // how often the second ends on a state other than the latest one any of
  // them relayed, and how often a frame newer than what the feed shows is
  // held back. The seeds are fixed, so the figures are too.
  struct Setting {
    double max_lag;
    double conflation;
    double most_wrong;  // share of seconds
  };
  const Setting settings[] = {{1.0, 0.2, 0.06}, {3.0, 0.2, 0.06}, {3.0, 0.5, 0.2}};
  for (const auto& setting : settings) {
    std::mt19937_64 rng(7);
    int wrong = 0, fresh = 0, held = 0;
    const int seconds = 2000;
    for (int second = 0; second < seconds; ++second) {
      const auto market = make_market(rng, 1);
      std::vector<std::vector<std::size_t>> relayed;
      const auto order = deliveries(rng, market.size(), 2, setting.max_lag, setting.conflation, relayed);
      // Where each frame's value of each field was set: the frame that last changed it.
      std::vector<std::map<std::string, std::size_t>> origin(market.size());
      for (std::size_t i = 0; i < market.size(); ++i) {
        for (const char* field : kModelFields) {
          origin[i][field] = i > 0 && model_value(market[i], field) == model_value(market[i - 1], field)
                                 ? origin[i - 1][field]
                                 : i;
        }
      }
      Feed f;
      for (const char* b : {"A", "B"}) f.push(frame_tick(b, market[0]));
      std::map<std::string, std::size_t> shown_origin;  // field -> where the value the feed shows was set
      for (const auto& d : order) {
        const MarketFrame& m = market[d.frame];
        std::vector<std::string> newer;
        for (const char* field : kModelFields) {
          const FieldValue* shown = f.records.at("NSE|22").last_emitted.find(field);
          if (origin[d.frame][field] > shown_origin[field] && !(*shown == model_value(m, field))) {
            newer.push_back(field);
          }
        }
        auto r = f.push(frame_tick(d.broker == 0 ? "A" : "B", m));
        if (r) {
          for (const char* field : kModelFields) {
            if (r->contains(field)) shown_origin[field] = origin[d.frame][field];
          }
        }
        if (newer.empty()) continue;
        ++fresh;
        held += std::any_of(newer.begin(), newer.end(), [&](const std::string& field) {
          return !(r && r->contains(field));
        });
      }
      std::size_t latest = 0;
      for (const auto& r : relayed) latest = std::max(latest, r.empty() ? std::size_t{0} : r.back());
      const MergeRecord& record = f.records.at("NSE|22");
      for (const char* field : kModelFields) {
        if (!(*record.last_emitted.find(field) == model_value(market[latest], field))) {
          ++wrong;
          break;
        }
      }
    }
    const double wrong_share = static_cast<double>(wrong) / seconds;
    std::printf("lag up to %.0f frames, %.0f%% skipped: %.1f%% of seconds end on an older state, "
                "%.1f%% of fresh frames held back\n",
                setting.max_lag, setting.conflation * 100, wrong_share * 100,
                fresh == 0 ? 0.0 : 100.0 * held / fresh);
    EXPECT_LE(wrong_share, setting.most_wrong);
  }
}
