// The tick road (parse_frame, merge_tick, CandleBuilder) against a plain
// model of the same rules (support/reference_road), on random multi-broker
// frame streams: kind switches, nulls, repeated members, odd numbers, stale,
// late and far-ahead feed times, unsubscribes, ended sessions and wall-clock
// finalisation. Every
// result is compared, doubles bit for bit.
//
// KORVANE_DIFF_SCENARIOS sets the number of random streams (the fuzz script
// runs many), KORVANE_DIFF_SEED the first seed (a failure prints its own).
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <ctime>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "merge/candle_builder.hpp"
#include "merge/frame_parser.hpp"
#include "merge/tick_merge.hpp"
#include "support/reference_road.hpp"

using namespace korvane::merge;
namespace ref = korvane::reference;

namespace {

// Returns the fallback when the variable is unset or empty; otherwise the text is read as a
// base-10 number by strtoull, so text that does not start with a digit gives 0 and, for
// KORVANE_DIFF_SCENARIOS, runs no scenario at all.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// The alternatives must match first. Alternative 3 holds a double and is compared by bit pattern,
// so 0.0 and -0.0 count as different, and a NaN equals a NaN with the same bits, which plain ==
// would reject.
bool same_value(const FieldValue& a, const FieldValue& b) {
  if (a.index() != b.index()) return false;
  if (a.index() == 3) return std::bit_cast<std::uint64_t>(std::get<3>(a)) == std::bit_cast<std::uint64_t>(std::get<3>(b));
  return a == b;
}

// Seventeen significant digits let a printed double be told apart from its neighbours in a failure
// message, and the trailing 'd' separates a double from the other number alternative.
std::string show(const FieldValue& v) {
  std::ostringstream s;
  switch (v.index()) {
    case 0: s << "none"; break;
    case 1: s << '"' << std::get<1>(v) << '"'; break;
    case 2: s << std::get<2>(v); break;
    default: s.precision(17); s << std::get<3>(v) << 'd'; break;
  }
  return s.str();
}

// "(nothing)" stands for a frame or tick that was rejected; otherwise each member is printed as
// name:value in the map's own order.
template <class Map>
std::string show(const std::optional<Map>& m) {
  if (!m) return "(nothing)";
  std::string s = "{";
  for (const auto& [k, v] : *m) s += std::string(k) + ":" + show(v) + " ";
  return s + "}";
}

// Both maps are walked side by side, so the same members in a different order count as a
// difference. Sizes are checked first, so the model iterator never passes its end. The fast side's
// names are compared as string_views against the model's std::string keys.
bool same_fields(const std::optional<FieldMap>& fast, const std::optional<ref::Fields>& model) {
  if (fast.has_value() != model.has_value()) return false;
  if (!fast) return true;
  if (fast->size() != model->size()) return false;
  auto m = model->begin();
  for (const auto& [name, value] : *fast) {
    if (std::string_view(name) != m->first || !same_value(value, m->second)) return false;
    ++m;
  }
  return true;
}

// Every field is compared; prices go by bit pattern, as in same_value.
bool same_candle(const Candle& a, const Candle& b) {
  auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
  return a.exchange == b.exchange && a.token == b.token && a.trading_symbol == b.trading_symbol &&
         a.period == b.period && a.time == b.time && bits(a.open) == bits(b.open) && bits(a.high) == bits(b.high) &&
         bits(a.low) == bits(b.low) && bits(a.close) == bits(b.close) && a.volume == b.volume &&
         a.open_interest == b.open_interest && a.oi_delta == b.oi_delta && a.closed == b.closed &&
         a.live == b.live && a.is_new == b.is_new;
}

// Order matters at both levels: the same candles in a different batch, or in a different order
// within a batch, fail.
bool same_batches(const std::vector<ref::Batch>& a, const std::vector<ref::Batch>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t j = 0; j < a[i].size(); ++j)
      if (!same_candle(a[i][j], b[i][j])) return false;
  }
  return true;
}

// The three flags closed, live and is_new are printed run together at the end of each candle as
// 0/1 digits.
std::string show(const std::vector<ref::Batch>& batches) {
  std::ostringstream s;
  s.precision(17);
  for (const auto& b : batches) {
    s << "[";
    for (const Candle& c : b)
      s << "(" << c.exchange << "|" << c.token << " " << c.trading_symbol << " p" << c.period << " t" << c.time << " o"
        << c.open << " h" << c.high << " l" << c.low << " c" << c.close << " v" << c.volume << " oi"
        << c.open_interest << " d" << c.oi_delta << " " << c.closed << c.live << c.is_new << ")";
    s << "] ";
  }
  return s.str();
}

// Random broker frames, biased toward what makes the rules interesting:
// few instruments, feed times near each other, values that repeat.
class FrameMaker {
 public:
  // The generator is held by reference, so the maker and run_scenario draw from one sequence, and
  // a seed replays a stream only while the calls keep their order. Because uniform(0, prices_)
  // includes both ends, prices_ of 1 gives two prices, 100.00 and 100.05, and at most 7 are
  // possible.
  FrameMaker(std::mt19937_64& rng, std::int64_t base_ft) : rng_(rng), second_(base_ft) {
    prices_ = static_cast<int>(uniform(1, 6));
  }

  std::string frame() {
    std::vector<std::string> members;
    // "tf" and "df" are listed twice to weight them; "om" and upper-case "TF" are kinds the rules
    // must still handle.
    const std::string type = pick({"tf", "tf", "tk", "df", "df", "dk", "om", "TF"});
    // In 3% of frames "t" is a number, or missing altogether.
    if (chance(97)) members.push_back(R"("t":")" + type + '"');
    else if (chance(50)) members.push_back(R"("t":5)");
    if (chance(95)) members.push_back(R"("e":)" + pick({R"("NSE")", R"("NSE")", R"("NFO")", R"("N\u0053E")", "5", "null"}));
    if (chance(95)) members.push_back(R"("tk":)" + pick({R"("1")", R"("1")", R"("2")", R"("3")", "22"}));
    // Only a lower-case 'd' starts a depth frame, so "TF" is generated with touch members.
    const bool depth = type[0] == 'd';
    const int n = static_cast<int>(uniform(0, depth ? 30 : (chance(50) ? 3 : 12)));
    for (int i = 0; i < n; ++i) members.push_back(member(depth));
    if (chance(90)) members.push_back(R"("ft":)" + feed_time());
    if (chance(5)) members.push_back(R"("ft":)" + feed_time());  // repeated: the last valid one counts
    if (chance(3)) members.push_back(R"("t":"df")");               // a second "t" changes nothing
    if (chance(3)) members.push_back(R"("broker":"mallory")");
    // When present, "t" is pushed first; the shuffle starts one place in 80% of the time, so "t"
    // usually stays first. chance is only drawn for a non-empty list.
    std::shuffle(members.begin() + (members.empty() || !chance(80) ? 0 : 1), members.end(), rng_);

    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) text += (i ? "," : "") + members[i];
    text += "}";
    // A full UTF-8 byte order mark; the next line adds only part of one.
    if (chance(2)) text = "\xEF\xBB\xBF" + text;
    if (chance(1)) text = pick({"\xEF", "\xEF\xBB", "\xEF\xBF", "\xBB\xBF"}) + text;  // partial marks
    if (chance(2)) text += " \n";
    if (chance(1)) text += "x";
    // The cut length runs from 0 to the full size inclusive, so it may leave nothing or the whole
    // frame.
    if (chance(1)) text = text.substr(0, uniform(0, text.size()));
    if (chance(1)) text = "[" + text + "]";
    return text;
  }

  // Draws 0..99, so chance(0) is never true and chance(100) is always true; replay_percent of 0
  // depends on this.
  bool chance(int percent) { return uniform(0, 99) < static_cast<std::uint64_t>(percent); }
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_); }
  // The list must not be empty, since size() - 1 would wrap around.
  std::string pick(std::initializer_list<const char*> options) {
    return *(options.begin() + uniform(0, options.size() - 1));
  }

 private:
  // Feed time mostly stands still or moves on by a second, so that brokers
  // share seconds (the merge's deduplication) and some frames come late.
  std::string feed_time() {
    // The stored second moves on in 8% of calls; a further 10% of values are set one or two
    // seconds back without moving it, which makes late frames.
    if (chance(8)) second_ += 1;
    std::int64_t ft = second_;
    if (chance(10)) ft -= static_cast<std::int64_t>(uniform(1, 2));
    // Of the 40 outcomes, 32 give the time as a quoted integer and 3 as a bare integer; the rest
    // are malformed, null, decimal or extreme forms.
    switch (uniform(0, 39)) {
      case 0: return R"("abc")";
      case 1: return "null";
      case 2: return '"' + std::to_string(ft) + ".0\"";
      case 3: return std::to_string(ft) + ".0";
      case 4: return pick({"9223372036854775807", "-9223372036854775808", "18446744073709551615", "1e300", "-1",
                           "0", R"("170000000e1")"});
      case 5:
      case 6:
      case 7: return std::to_string(ft);
      default: return '"' + std::to_string(ft) + '"';
    }
  }

  // Non-depth frames always take touch names. Depth frames take touch names 55% of the time,
  // ladder names 25%, and depth-only names otherwise. A ladder name is 'b' or 's', then 'p', 'q'
  // or 'o', then a level from 1 to 5, such as "sq4".
  std::string member(bool depth) {
    static const char* const kTouch[] = {"lp", "lp", "pc", "v", "v", "o", "h", "l", "c", "ap", "oi", "oi", "poi",
                                         "toi", "bq1", "bp1", "sq1", "sp1", "ts", "pp", "ti", "ls"};
    static const char* const kDepthOnly[] = {"ltt", "ltq", "tbq", "tsq", "lc", "uc", "ml", "week52_high",
                                             "week52_low"};
    std::string name;
    const auto r = uniform(0, 99);
    if (r < 55 || !depth) {
      name = kTouch[uniform(0, std::size(kTouch) - 1)];
    } else if (r < 80) {
      name = std::string(1, "bs"[uniform(0, 1)]) + "pqo"[uniform(0, 2)] + static_cast<char>('1' + uniform(0, 4));
    } else {
      name = kDepthOnly[uniform(0, std::size(kDepthOnly) - 1)];
    }
    // Off names: unknown, empty, with a trailing space, upper case, a sixth ladder level, or the
    // same as the envelope members "ft" and "broker".
    if (chance(4)) name = pick({"zz", "T", "", "lp ", "bq6", "broker", "ft", "LP"});
    return '"' + name + "\":" + value();
  }

  // Of 30 outcomes, 19 are a quoted price and 2 more are quoted hundreds, so most values are
  // strings. For example, prices_ of 3 gives the prices 100.00, 100.05, 100.10 and 100.15.
  std::string value() {
    // Prices and counts from a small set, so that brokers repeat each other.
    const double price = 100 + 0.05 * static_cast<double>(uniform(0, prices_));
    // With at most 7 prices the largest is 100.30, and its "%.2f" form fits well within 64 bytes.
    char buf[64];
    switch (uniform(0, 29)) {
      case 0: return "null";
      case 1: return pick({"true", "false", "{}", R"([1,"a"])", R"({"a":[1,{}]})"});
      case 2: return pick({"42", "-7", "0", "-0", "1.5", "1e3", "-0.0", "2.5e-3", "123456789.123456789"});
      case 3: return pick({"9223372036854775807", "9223372036854775808", "18446744073709551615",
                           "-9223372036854775808", "1e19", "-1e19", "4.9e-324", "1.7976931348623157e308"});
      case 4: return pick({R"("+2")", R"("-3e2")", R"("+-1")", R"(" 1")", R"("1a")", R"("")", R"("+")", R"("-")",
                           R"("inf")", R"("nan")", R"("1e400")", R"("0x10")", R"("00012.50")", R"(".5")", R"("5.")",
                           R"(".")", R"("-0")", R"("-0.0")", R"("4.2e1")", R"("42.5")"});
      case 5: return pick({R"("9007199254740993")", R"("123456789012345678901234")", R"("0.1234567890123456789012345")",
                           R"("1.00000000000000000000001")", R"("562949953421311.5")", R"("9223372036854775808")",
                           R"("-9223372036854775809")", R"("18446744073709551616")", R"("-9223372036854775808")"});
      case 6: return pick({R"("N\u0053E")", R"("a\"b")", R"("\u00e9t\u00e9")", R"("10:15:02")", R"("X-EQ")"});
      // Bare multiples of 100 from 0 to 500.
      case 7: return std::to_string(uniform(0, 5) * 100);
      case 8:
        std::snprintf(buf, sizeof buf, "%.2f", price);
        return buf;
      case 9:
      case 10: return '"' + std::to_string(uniform(0, 5) * 100) + '"';
      default:
        std::snprintf(buf, sizeof buf, "\"%.2f\"", price);
        return buf;
    }
  }

  std::mt19937_64& rng_;
  // The feed second that feed_time moves forward, starting at the stream's base time.
  std::int64_t second_;
  int prices_ = 1;  // how many distinct prices a stream uses: fewer, more repeats
};

// The real road as the engine runs it, collecting emitted candles.
struct FastRoad {
  // Broker names passed to parse_frame, indexed like states.
  std::vector<std::string> names;
  // One parse state per broker, in the same order as brokers.
  std::vector<InstrumentStates> states;
  MergeRecords records;
  bool single;
  // Each batch the builder emits is copied here as a ref::Batch, so it compares directly with the
  // model's output. Callers clear it before each call.
  std::vector<ref::Batch> emitted;
  // It is declared after emitted so that emitted is already built when the callback can first use
  // it. The callback captures this, so a FastRoad must stay where it was constructed.
  CandleBuilder builder;

  FastRoad(std::vector<std::string> brokers, bool single_broker, std::vector<TimeframeSpec> timeframes,
           ExchangeAnchors anchors)
      : names(brokers),
        states(brokers.size()),
        single(single_broker),
        builder(std::move(timeframes),
                [this](const CandleBatch& b) { emitted.emplace_back(b.begin(), b.end()); }, std::move(anchors)) {}
};

// parsers is filled after construction, one per broker and in broker order.
struct ModelRoad {
  std::vector<ref::Parser> parsers;
  ref::Merge merge;
  ref::Candles candles;
};

// One random stream; returns false after the first difference.
bool run_scenario(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Feed times start three seconds behind the wall clock the parser uses for frames without a
  // valid "ft".
  const std::int64_t base = static_cast<std::int64_t>(std::time(nullptr)) - 3;
  FrameMaker maker(rng, base);

  const std::size_t broker_count = maker.uniform(1, 3);
  // Single-broker mode is tried only when there is one broker, and then half the time.
  const bool single = broker_count == 1 && maker.chance(50);
  std::vector<std::string> brokers;
  for (std::size_t i = 0; i < broker_count; ++i) brokers.push_back(std::string(1, static_cast<char>('A' + i)));

  std::vector<TimeframeSpec> timeframes;
  // Zero timeframes are possible, and the period list includes 0, -5 and three days.
  const std::size_t tf_count = maker.uniform(0, 4);
  for (std::size_t i = 0; i < tf_count; ++i) {
    static const std::int64_t kSeconds[] = {1, 2, 3, 60, 7, 0, -5, 86400 * 3, 5};
    timeframes.push_back({kSeconds[maker.uniform(0, std::size(kSeconds) - 1)], maker.chance(50), maker.chance(60),
                          static_cast<std::int64_t>(maker.uniform(0, 3))});
  }
  // The NSE anchor runs from 0 to 86400 inclusive, while NFO is fixed at -5. Both roads get
  // identical anchors.
  const std::int64_t nse_anchor = static_cast<std::int64_t>(maker.uniform(0, 86400));

  FastRoad fast(brokers, single, timeframes, {{"NSE", nse_anchor}, {"NFO", -5}});
  ModelRoad model{{}, ref::Merge(single), ref::Candles(timeframes, {{"NSE", nse_anchor}, {"NFO", -5}})};
  for (const auto& b : brokers) model.parsers.emplace_back(b);

  // Brokers deliver the same market: a frame is often one of the last few
  // again, as another broker (or the same one) repeating it, maybe late.
  const int replay_percent = maker.pick({"0", "30", "60"})[0] == '0' ? 0 : static_cast<int>(maker.uniform(30, 60));
  // The last four newly made frames. Replays do not refresh it.
  std::vector<std::string> recent;

  const std::size_t steps = maker.uniform(50, 400);
  std::int64_t clock = base;
  for (std::size_t step = 0; step < steps; ++step) {
    const auto where = [&] { return "seed " + std::to_string(seed) + ", step " + std::to_string(step) + ": "; };
    // Out of 100: 0-3 finalise, 4-6 unsubscribe, 7 ends a session, and 8-99 feed a frame.
    const auto op = maker.uniform(0, 99);
    if (op < 4) {
      // Wall-clock finalisation, mostly moving forward.
      clock += static_cast<std::int64_t>(maker.uniform(0, 8)) - 1;
      const std::int64_t now = maker.chance(2) ? INT64_MAX : clock;
      fast.emitted.clear();
      fast.builder.finalize_due(now);
      const auto expected = model.candles.finalize_due(now);
      if (!same_batches(fast.emitted, expected)) {
        ADD_FAILURE() << where() << "finalize_due(" << now << ")\n road:  " << show(fast.emitted)
                      << "\n model: " << show(expected);
        return false;
      }
      continue;
    }
    if (op < 8 && op >= 7) {
      // A broker's session ends.
      const std::size_t b = maker.uniform(0, broker_count - 1);
      // Session release applies only in multi-broker mode; the single-broker road keeps no leads
      // to release.
      if (!fast.single) {
        release_leads(fast.records, static_cast<std::uint32_t>(b));
        model.merge.release(b);
      }
      continue;
    }
    if (op < 7) {
      // Unsubscribe from one broker (its parse state only) or from all.
      std::vector<std::string> keys{maker.pick({"NSE|1", "NSE|2", "NFO|1", "NFO|3", "|1", "NSE|"})};
      if (maker.chance(50)) keys.push_back(maker.pick({"NSE|3", "NFO|2", "NSE|22"}));
      const bool all = maker.chance(50);
      const std::size_t target = maker.uniform(0, broker_count - 1);
      // With all set, every broker's parse state loses the keys. Otherwise only the target broker
      // does, and in multi-broker mode its leads on those keys are released.
      for (std::size_t b = 0; b < broker_count; ++b) {
        if (!all && b != target) continue;
        for (const auto& k : keys) {
          fast.states[b].erase(k);
          model.parsers[b].drop(k);
        }
        if (!all && !fast.single) {
          release_leads(fast.records, static_cast<std::uint32_t>(b), keys);
          model.merge.release(b, keys);
        }
      }
      // Only a full unsubscribe also drops merge records and builder instruments. The builder's
      // instrument map is changed directly.
      if (all) {
        for (const auto& k : keys) {
          fast.records.erase(k);
          fast.builder.instruments.erase(k);
          model.merge.drop(k);
          model.candles.drop(k);
        }
      }
      continue;
    }

    const std::size_t b = maker.uniform(0, broker_count - 1);
    std::string text;
    // With replay_percent 0, chance never succeeds, so every frame is new.
    if (!recent.empty() && maker.chance(replay_percent)) {
      text = recent[maker.uniform(0, recent.size() - 1)];
    } else {
      text = maker.frame();
      // The oldest entry leaves first, keeping four.
      if (recent.size() == 4) recent.erase(recent.begin());
      recent.push_back(text);
    }
    // The parser reads the wall clock for a frame without a valid "ft";
    // a stream that crosses a second boundary there cannot be compared.
    const std::vector<char> bytes(text.begin(), text.end());  // exactly sized: no reading past the end
    const auto t0 = static_cast<std::int64_t>(std::time(nullptr));
    // This machine's clock as the road sees it: mostly the parser's wall
    // clock, now and then behind the brokers' time stamps or far ahead of
    // them. What it trusts follows from it.
    static const std::int64_t kClockOffsets[] = {-700, -30, -2, 700};
    // In 10% of frames the road's clock is shifted; for example, t0 = 1000 with offset -30 gives
    // now = 970, and max_trusted_ft = 970 + kTrustedFeedTimeAheadS.
    const std::int64_t now = maker.chance(10) ? t0 + kClockOffsets[maker.uniform(0, 3)] : t0;
    const std::int64_t max_trusted_ft = now + kTrustedFeedTimeAheadS;
    FeedTimeLimit limit;
    limit.max_trusted_ft = max_trusted_ft;
    // parse_frame updates this broker's state and records in limit whether a feed time was sent.
    auto parsed = parse_frame(fast.names[b], fast.states[b], bytes.data(), bytes.size(), &limit);
    // Returning true ends this scenario as passed, so the test goes on with the next seed.
    if (static_cast<std::int64_t>(std::time(nullptr)) != t0) return true;
    bool expected_ft_sent = false;
    // The model gets t0, the same second the parser read.
    auto expected = model.parsers[b].parse(text, t0, &expected_ft_sent, max_trusted_ft);
    if (!same_fields(parsed, expected)) {
      ADD_FAILURE() << where() << "parse_frame, broker " << brokers[b] << ", frame " << text << "\n road:  "
                    << show(parsed) << "\n model: " << show(expected);
      return false;
    }
    // Both sides agree the frame was rejected, so nothing reaches the merge.
    if (!parsed) continue;

    if (limit.ft_sent != expected_ft_sent) {
      ADD_FAILURE() << where() << "parse_frame's ft_sent, broker " << brokers[b] << ", frame " << text;
      return false;
    }
    std::optional<TrustedFeedTime> trusted;
    // The parsed map is moved in. The source carries the broker index, whether "ft" was sent, and
    // the possibly shifted clock.
    auto merged = merge_tick(fast.records, fast.single, std::move(*parsed),
                             TickSource{static_cast<std::uint32_t>(b), limit.ft_sent, now}, &trusted);
    std::optional<std::pair<std::int64_t, std::int64_t>> expected_trusted;
    auto expected_merge = model.merge.merge(std::move(*expected), b, expected_ft_sent, now, &expected_trusted);
    if (!same_fields(merged, expected_merge)) {
      ADD_FAILURE() << where() << "merge_tick, broker " << brokers[b] << ", frame " << text << "\n road:  "
                    << show(merged) << "\n model: " << show(expected_merge);
      return false;
    }
    if (!merged) continue;

    // The model reports the trusted feed time as a pair of (ft, max_trusted_ft).
    if (trusted.has_value() != expected_trusted.has_value() ||
        (trusted && (trusted->ft != expected_trusted->first || trusted->max_trusted_ft != expected_trusted->second))) {
      ADD_FAILURE() << where() << "merge_tick's trusted feed time, broker " << brokers[b] << ", frame " << text;
      return false;
    }
    fast.emitted.clear();
    // The builder works on the merged tick with the same bound the parser used.
    fast.builder.on_tick(*merged, max_trusted_ft, trusted);
    const auto expected_candles = model.candles.on_tick(*expected_merge, max_trusted_ft, expected_trusted);
    if (!same_batches(fast.emitted, expected_candles)) {
      ADD_FAILURE() << where() << "on_tick " << show(merged) << "\n road:  " << show(fast.emitted)
                    << "\n model: " << show(expected_candles);
      return false;
    }
  }
  return true;
}

}  // namespace

TEST(RoadDifferential, RandomMultiBrokerStreamsMatchThePlainModel) {
  const std::uint64_t scenarios = env_number("KORVANE_DIFF_SCENARIOS", 60);
  const std::uint64_t first = env_number("KORVANE_DIFF_SEED", 1);
  // Seeds run in order from the first, and the loop stops at the first failing seed so its message
  // names it.
  for (std::uint64_t seed = first; seed < first + scenarios; ++seed) {
    if (!run_scenario(seed)) break;
  }
}

TEST(RoadDifferential, CandleBucketsAcrossUtcMidnightsAndCollidingKeys) {
  // Feed times that wander over several UTC midnights, periods that do not
  // divide a day, and exchange/token pairs that share one instrument key
  // ("N|S" + "1" and "N" + "S|1") under different anchors: the builder's
  // bucket of every tick must stay the plain arithmetic's.
  const std::vector<TimeframeSpec> timeframes{
      {7, true, false, 0}, {420, true, false, 0}, {900, false, false, 0}, {86400, true, false, 0}, {172800, true, false, 0}};
  // "N|S" with token "1" and "N" with token "S|1" form the same key, but the anchors differ.
  const ExchangeAnchors anchors{{"N|S", 13500}, {"N", -5}, {"NSE", 86399}};
  std::vector<ref::Batch> emitted;
  CandleBuilder builder(
      timeframes, [&emitted](const CandleBatch& b) { emitted.emplace_back(b.begin(), b.end()); }, anchors);
  ref::Candles model(timeframes, {{"N|S", 13500}, {"N", -5}, {"NSE", 86399}});

  // A fixed seed makes this walk the same on every run.
  std::mt19937_64 rng(11);
  const std::pair<const char*, const char*> instruments[] = {{"N|S", "1"}, {"N", "S|1"}, {"NSE", "1"}};
  std::int64_t ft = 1700438400 - 600;  // ten minutes before a UTC midnight
  for (int i = 0; i < 20000; ++i) {
    // Mostly forward, by seconds to hours, sometimes a little back.
    switch (rng() % 8) {
      case 0: ft -= static_cast<std::int64_t>(rng() % 30); break;
      case 1: ft += static_cast<std::int64_t>(rng() % 7200); break;
      default: ft += static_cast<std::int64_t>(rng() % 40); break;
    }
    const auto& [e, tk] = instruments[rng() % 3];
    const double lp = 100.0 + static_cast<double>(rng() % 50);
    // The tick is built directly, skipping the parser and merge.
    FieldMap tick{{"t", std::string("tf")}, {"e", std::string(e)}, {"tk", std::string(tk)}, {"ft", ft}, {"lp", lp}};
    ref::Fields fields;
    // The model gets the same members with owned string keys.
    for (const auto& [name, value] : tick) fields.emplace(std::string(name), value);

    emitted.clear();
    // Only the tick is passed here, so any other arguments take the builder's defaults.
    builder.on_tick(tick);
    const auto expected = model.on_tick(fields);
    ASSERT_TRUE(same_batches(emitted, expected))
        << "tick " << i << " " << e << " " << tk << " ft " << ft << "\n road:  " << show(emitted)
        << "\n model: " << show(expected);
  }
}

TEST(RoadDifferential, ModelConversionsAgreeWithTheRoad) {
  // The text rules on their own, over the forms the frame maker uses and more.
  for (const char* text : {"42", "+42", "-0042", "42.0", "4.2e1", "42.5", "1e19", "0x10", " 1", "", "+", "-", "+-1",
                           "-+1", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                           "-9223372036854775809", "18446744073709551616", "00", "-0", "1.5", "+2", "-3e2", "inf",
                           "nan", "1e400", "2456.35", "0.1234567890123456789012345", "9007199254740993"}) {
    // Integer conversion is compared as a whole value; double conversion below is compared first
    // for presence and then by bits.
    EXPECT_EQ(text_to_integer(text), ref::text_to_integer(text)) << text;
    const auto a = parse_double(text);
    const auto b = ref::text_to_real(text);
    ASSERT_EQ(a.has_value(), b.has_value()) << text;
    if (a) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*a), std::bit_cast<std::uint64_t>(*b)) << text;
    }
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Plain decimals of every length up to 17 digits, with and without sign.
    std::string text = (rng() & 1) ? "-" : "";
    const int digits = 1 + static_cast<int>(rng() % 17);
    const int point = static_cast<int>(rng() % (digits + 1));
    for (int d = 0; d < digits; ++d) {
      // A point goes in before digit d only when d equals point and d is above zero, so point 0 or
      // point equal to the digit count gives an integer. For example, 3 digits with point 1 give
      // something like "4.07". Leading zeros such as "007" occur.
      if (d == point && d > 0) text += '.';
      text += static_cast<char>('0' + rng() % 10);
    }
    const auto a = parse_double(text);
    const auto b = ref::text_to_real(text);
    ASSERT_EQ(a.has_value(), b.has_value()) << text;
    if (a) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(*a), std::bit_cast<std::uint64_t>(*b)) << text;
    }
    // The same text is also checked against the integer rules, including texts with a point.
    ASSERT_EQ(text_to_integer(text), ref::text_to_integer(text)) << text;
  }
}
