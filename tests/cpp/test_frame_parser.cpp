/*
 * Checks parse_frame, which reads one JSON frame from a named broker, updates that broker's state
 * for the instrument keyed by exchange and token, and returns the instrument's whole field map, or
 * nothing for an unusable, stale or refused frame. The frame's type picks a schema deciding which
 * members are stored and as what type; repeated, null and unconvertible members apply in order;
 * and the feed time "ft" is checked against the last one kept, with FeedTimeLimit and BrokerClock
 * deciding which stamps are kept or only delivered. The JSON conversion helpers are tested
 * directly at the end.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "merge/frame_parser.hpp"

using namespace korvane::merge;

namespace {

// One broker's parse state, as the engine keeps it per broker.
struct Broker {
  // Written into each tick's "broker" field, whatever the frame says.
  std::string name = "alpha";
  // Kept across feed calls and keyed like "NSE|22", so later frames build on earlier ones.
  InstrumentStates states;

  std::optional<FieldMap> feed(const std::string& frame) {
    // Copy into an exactly sized buffer: the parser must not read past the length.
    std::vector<char> bytes(frame.begin(), frame.end());
    return parse_frame(name, states, bytes.data(), bytes.size());
  }
};

// Fails the test on a missing key or another alternative, naming the index held.
template <class T>
const T& at(const FieldMap& m, const char* key) {
  const FieldValue* v = m.find(key);
  EXPECT_NE(v, nullptr) << key;
  EXPECT_TRUE(std::holds_alternative<T>(*v)) << key << " holds index " << v->index();
  return std::get<T>(*v);
}

rapidjson::Document json(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  EXPECT_FALSE(d.HasParseError()) << text;
  return d;
}

}  // namespace

// The tick has e, tk and lp from the frame plus t, broker and ft; "101.5" becomes a real because
// the schema types lp so.
TEST(FrameParser, FirstTouchlineFrameYieldsTypedFieldsAndMetaKeys) {
  Broker b;
  auto r = b.feed(R"({"t":"tf","e":"NSE","tk":"22","lp":"101.5","ft":5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 6u);
  EXPECT_EQ(at<std::string>(*r, "e"), "NSE");
  EXPECT_EQ(at<std::string>(*r, "tk"), "22");
  EXPECT_EQ(at<double>(*r, "lp"), 101.5);
  EXPECT_EQ(at<std::string>(*r, "t"), "tf");
  EXPECT_EQ(at<std::string>(*r, "broker"), "alpha");
  EXPECT_EQ(at<std::int64_t>(*r, "ft"), 5);
  EXPECT_EQ(b.states.at("NSE|22").last_ft, 5);
  EXPECT_EQ(b.states.at("NSE|22").fields, *r);
}

TEST(FrameParser, LaterFramesAccumulateAndStaleFramesChangeNothing) {
  Broker b;
  b.feed(R"({"t":"tf","e":"NSE","tk":"22","lp":101.5,"ft":5})");
  auto r = b.feed(R"({"t":"tf","e":"NSE","tk":"22","v":10,"ft":5})");  // equal ft accepted
  ASSERT_TRUE(r);
  // Fields from the earlier frame stay: a frame adds to the kept fields.
  EXPECT_EQ(at<double>(*r, "lp"), 101.5);
  EXPECT_EQ(at<std::int64_t>(*r, "v"), 10);

  const FieldMap before = b.states.at("NSE|22").fields;
  // ft 4 is below the kept 5, so the frame is stale: nothing returns and no state moves.
  EXPECT_FALSE(b.feed(R"({"t":"tf","e":"NSE","tk":"22","lp":99,"ft":4})"));
  EXPECT_EQ(b.states.at("NSE|22").fields, before);
  EXPECT_EQ(b.states.at("NSE|22").last_ft, 5);

  r = b.feed(R"({"t":"tf","e":"NSE","tk":"22","lp":null,"ft":6})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->contains("lp"));
  EXPECT_FALSE(b.states.at("NSE|22").fields.contains("lp"));
  r = b.feed(R"({"t":"tf","e":"NSE","tk":"22","v":"abc","ft":6})");  // unconvertible clears too
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->contains("v"));
}

TEST(FrameParser, MissingFeedTimeUsesWallClock) {
  Broker b;
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  auto r = b.feed(R"({"t":"tf","e":"NSE","tk":"1","lp":1})");
  ASSERT_TRUE(r);
  // Without "ft" the tick takes this machine's clock in seconds.
  EXPECT_GE(at<std::int64_t>(*r, "ft"), now);
  EXPECT_LE(at<std::int64_t>(*r, "ft"), now + 5);
  // The wall clock's stamp makes no later frame stale: only the broker's own
  // feed times order its frames, and they never go back.
  r = b.feed(R"({"t":"tf","e":"NSE","tk":"1","lp":2,"ft":1000})");
  ASSERT_TRUE(r);
  // The earlier wall-clock stamp, far above 1000, was not kept as last_ft, or this frame would
  // have been stale.
  EXPECT_EQ(at<std::int64_t>(*r, "ft"), 1000);
  EXPECT_EQ(b.states.at("NSE|1").last_ft, 1000);
  r = b.feed(R"({"t":"tf","e":"NSE","tk":"1","lp":3})");  // nor is a frame without "ft" ever stale
  ASSERT_TRUE(r);
  EXPECT_GE(at<std::int64_t>(*r, "ft"), now);
  EXPECT_EQ(at<double>(*r, "lp"), 3.0);
  EXPECT_EQ(b.states.at("NSE|1").last_ft, 1000);
  // A frame without "ft" left last_ft at 1000, so 999 is stale.
  EXPECT_FALSE(b.feed(R"({"t":"tf","e":"NSE","tk":"1","lp":4,"ft":999})"));

  Broker c;
  r = c.feed(R"({"t":"tf","e":"NSE","tk":"1","ft":"abc"})");  // letters: wall clock
  ASSERT_TRUE(r);
  EXPECT_GE(at<std::int64_t>(*r, "ft"), now);
  // Within one frame, an invalid "ft" never displaces a valid one, in either order.
  r = c.feed(R"({"t":"tf","e":"NSE","tk":"2","ft":"abc","ft":7})");  // a later valid ft wins
  ASSERT_TRUE(r);
  EXPECT_EQ(at<std::int64_t>(*r, "ft"), 7);
  r = c.feed(R"({"t":"tf","e":"NSE","tk":"3","ft":8,"ft":null})");  // a later invalid one is ignored
  ASSERT_TRUE(r);
  EXPECT_EQ(at<std::int64_t>(*r, "ft"), 8);
}

TEST(FrameParser, AFeedTimePastTheTrustedOneIsAcceptedButNotKept) {
  // One frame stamped far ahead must not make the broker's next frames
  // stale until that time comes.
  Broker b;
  // Sets only max_trusted_ft; whenever a tick returns, the limit must report its "ft" and that the
  // frame sent one.
  auto feed_trusting = [&](const std::string& frame, std::int64_t max_trusted_ft) {
    FeedTimeLimit limit;
    limit.max_trusted_ft = max_trusted_ft;
    auto r = parse_frame(b.name, b.states, frame.data(), frame.size(), &limit);
    if (r) {
      EXPECT_EQ(limit.ft, at<std::int64_t>(*r, "ft"));
      EXPECT_TRUE(limit.ft_sent);
    }
    return r;
  };
  ASSERT_TRUE(feed_trusting(R"({"t":"tf","e":"NSE","tk":"22","lp":1,"ft":100})", 103));
  // 200 is past the trusted 103: delivered, but last_ft stays 100 for judging the next frames.
  auto r = feed_trusting(R"({"t":"tf","e":"NSE","tk":"22","lp":2,"ft":200})", 103);
  ASSERT_TRUE(r);
  EXPECT_EQ(at<std::int64_t>(*r, "ft"), 200);  // delivered with the stamp it carried
  EXPECT_EQ(b.states.at("NSE|22").last_ft, 100);
  // Under a trusted limit of 104, 101 is kept, and 100 is then stale.
  r = feed_trusting(R"({"t":"tf","e":"NSE","tk":"22","lp":3,"ft":101})", 104);
  ASSERT_TRUE(r);
  EXPECT_EQ(at<double>(*r, "lp"), 3.0);
  EXPECT_EQ(b.states.at("NSE|22").last_ft, 101);
  EXPECT_FALSE(feed_trusting(R"({"t":"tf","e":"NSE","tk":"22","lp":4,"ft":100})", 104));
  // The trusted distance itself is kept.
  ASSERT_TRUE(feed_trusting(R"({"t":"tf","e":"NSE","tk":"22","lp":5,"ft":104})", 104));
  EXPECT_EQ(b.states.at("NSE|22").last_ft, 104);
}

TEST(FrameParser, WithABrokerClockItsStampsAreJudgedAgainstItsOwn) {
  // The broker stamps 60 s ahead of this machine's clock throughout: once
  // its frames agree, they are trusted and kept. One frame 100 s beyond
  // that is not, and gets the best estimate of its time; a frame without
  // "ft" is stamped after the broker's previous one.
  Broker b;
  BrokerClock clock;
  constexpr std::int64_t kNow = 1'800'000'000;
  struct Fed {
    std::optional<FieldMap> tick;
    FeedTimeLimit limit;
  };
  // Each frame is parsed with this broker's clock and the given machine time; the limit, as the
  // parser left it, is returned with the tick.
  auto feed_at = [&](const std::string& body, std::int64_t now) {
    Fed fed;
    fed.limit.clock = &clock;
    fed.limit.now = now;
    const std::string frame = R"({"t":"tf","e":"NSE","tk":"22",)" + body + "}";
    fed.tick = parse_frame(b.name, b.states, frame.data(), frame.size(), &fed.limit);
    return fed;
  };
  auto ft_of = [](std::int64_t s) { return R"("lp":1,"ft":)" + std::to_string(kNow + s); };
  // Frames 60 s ahead are delivered, but until enough of them agree, max_trusted_ft stays below
  // their stamp.
  for (std::uint32_t i = 0; i + 1 < BrokerClock::kFramesToTrustAhead; ++i) {
    const Fed fed = feed_at(ft_of(60), kNow);
    ASSERT_TRUE(fed.tick);
    EXPECT_LT(fed.limit.max_trusted_ft, kNow + 60);
    EXPECT_FALSE(fed.limit.estimate);  // nothing known of its clock yet
  }
  // This is the kFramesToTrustAhead-th frame with the same 60 s lead, so its stamp is now trusted
  // and kept.
  Fed fed = feed_at(ft_of(61), kNow + 1);
  ASSERT_TRUE(fed.tick);
  EXPECT_GE(fed.limit.max_trusted_ft, kNow + 61);
  EXPECT_EQ(b.states.at("NSE|22").last_ft, kNow + 61);
  // With the broker's time near kNow + 62, kNow + 162 is past the trusted limit: it is delivered
  // with the estimate kNow + 62 and not kept.
  fed = feed_at(ft_of(162), kNow + 2);
  ASSERT_TRUE(fed.tick);
  EXPECT_GT(at<std::int64_t>(*fed.tick, "ft"), fed.limit.max_trusted_ft);
  ASSERT_TRUE(fed.limit.estimate);
  EXPECT_EQ(*fed.limit.estimate, kNow + 62);
  EXPECT_EQ(b.states.at("NSE|22").last_ft, kNow + 61);
  // The stamp-free tick takes kNow + 62, after the kept kNow + 61.
  fed = feed_at(R"("lp":2)", kNow + 2);
  ASSERT_TRUE(fed.tick);
  EXPECT_FALSE(fed.limit.ft_sent);
  EXPECT_EQ(at<std::int64_t>(*fed.tick, "ft"), kNow + 62);
  // The broker's next frames are not stale after the far one.
  fed = feed_at(ft_of(62), kNow + 2);
  ASSERT_TRUE(fed.tick);
  EXPECT_EQ(b.states.at("NSE|22").last_ft, kNow + 62);
}

TEST(FrameParser, FeedTimeForms) {
  struct Case {
    const char* ft;
    std::int64_t expected;
  };
  // Numbers or strings, signed, with a zero fraction or an exponent, all become whole seconds:
  // 1.7e9 and "17e8" both give 1700000000.
  const Case cases[] = {{"\"1700000000\"", 1700000000}, {"1.7e9", 1700000000}, {"\"17e8\"", 1700000000},
                        {"-5", -5},                     {"\"+42\"", 42},       {"42.0", 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ft);
    Broker b;
    auto r = b.feed(std::string(R"({"t":"tf","e":"NSE","tk":"1","ft":)") + c.ft + "}");
    ASSERT_TRUE(r);
    EXPECT_EQ(at<std::int64_t>(*r, "ft"), c.expected);
  }
}

TEST(FrameParser, FeedTimePastTheCallersLimitIsRefusedAndChangesNoFeedTime) {
  Broker b;
  ASSERT_TRUE(b.feed(R"({"t":"tf","e":"NSE","tk":"22","lp":1,"ft":100})"));
  auto feed_limited = [&](const std::string& frame, FeedTimeLimit& limit) {
    return parse_frame(b.name, b.states, frame.data(), frame.size(), &limit);
  };
  FeedTimeLimit limit;
  limit.max_ft = 200;
  // max_ft is a hard limit: 201 is refused, the limit records the stamp and instrument key, and
  // the state stays as it was.
  EXPECT_FALSE(feed_limited(R"({"t":"tf","e":"NSE","tk":"22","lp":2,"ft":201})", limit));
  EXPECT_TRUE(limit.refused);
  EXPECT_EQ(limit.refused_ft, 201);
  EXPECT_EQ(limit.key, "NSE|22");
  EXPECT_EQ(b.states.at("NSE|22").last_ft, 100);
  EXPECT_EQ(at<double>(b.states.at("NSE|22").fields, "lp"), 1.0);

  FeedTimeLimit at_limit;
  at_limit.max_ft = 200;
  // A stamp equal to max_ft is allowed and reported back.
  auto r = feed_limited(R"({"t":"tf","e":"NSE","tk":"22","lp":3,"ft":200})", at_limit);
  ASSERT_TRUE(r);
  EXPECT_FALSE(at_limit.refused);
  EXPECT_EQ(at<std::int64_t>(*r, "ft"), 200);
  EXPECT_EQ(at_limit.ft, 200);
  EXPECT_TRUE(at_limit.ft_sent);

  // Without a valid "ft" of its own, the frame takes this machine's clock,
  // and the caller hears so (the merge then orders it by volume).
  FeedTimeLimit wall;
  r = feed_limited(R"({"t":"tf","e":"NSE","tk":"22","lp":4,"ft":"soon"})", wall);
  ASSERT_TRUE(r);
  EXPECT_FALSE(wall.ft_sent);
  EXPECT_EQ(at<std::int64_t>(*r, "ft"), wall.ft);
}

TEST(FrameParser, KindSwitchStartsFromEmptyEvenWhenStale) {
  Broker b;
  b.feed(R"({"t":"tf","e":"NSE","tk":"22","lp":1.5,"v":3,"ft":10})");
  // The switch to depth empties the fields even though ft 9 makes the frame stale.
  EXPECT_FALSE(b.feed(R"({"t":"df","e":"NSE","tk":"22","ft":9})"));
  EXPECT_TRUE(b.states.at("NSE|22").depth);
  EXPECT_TRUE(b.states.at("NSE|22").fields.empty());
  // ft 10 equals the kept one and is accepted, and no touchline field carries over.
  auto r = b.feed(R"({"t":"dk","e":"NSE","tk":"22","bp1":2,"ft":10})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->contains("lp"));
  EXPECT_FALSE(r->contains("v"));
  EXPECT_EQ(at<double>(*r, "bp1"), 2.0);
}

// A valid value sets the field and null or an unconvertible one clears it, so the last member of a
// name decides; in the last case v ends as integer 6 from 6.0, and lp keeps 7.5.
TEST(FrameParser, RepeatedMembersOfOneFrameApplyInDocumentOrder) {
  struct Case {
    const char* members;               // after "t", "e", "tk" and "ft"
    std::optional<double> lp;          // nullopt: cleared
    std::optional<std::int64_t> v;
  };
  // The instrument holds lp 7.5 and v 3 before each frame.
  const Case cases[] = {
      {R"("lp":1,"lp":null)", std::nullopt, 3},
      {R"("lp":null,"lp":"2")", 2.0, 3},
      {R"("lp":"abc","lp":4)", 4.0, 3},
      {R"("lp":4,"lp":"abc")", std::nullopt, 3},
      {R"("lp":1,"v":5,"lp":2,"v":null)", 2.0, std::nullopt},
      {R"("v":null,"v":"6","v":6.0)", 7.5, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    Broker b;
    ASSERT_TRUE(b.feed(R"({"t":"tf","e":"NSE","tk":"22","lp":7.5,"v":3,"ft":1})"));
    auto r = b.feed(std::string(R"({"t":"tf","e":"NSE","tk":"22","ft":2,)") + c.members + "}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->contains("lp"), c.lp.has_value());
    if (c.lp) {
      EXPECT_EQ(at<double>(*r, "lp"), *c.lp);
    }
    EXPECT_EQ(r->contains("v"), c.v.has_value());
    if (c.v) {
      EXPECT_EQ(at<std::int64_t>(*r, "v"), *c.v);
    }
    // The returned tick always equals the kept state.
    EXPECT_EQ(b.states.at("NSE|22").fields, *r);
  }
}

TEST(FrameParser, BrokerAndTypeMembersOfTheFrameDoNotOverride) {
  Broker b;
  // The first "t" sets the kind and the later "df" is ignored; the frame's "broker" gives way to
  // the broker's name.
  auto r = b.feed(R"({"t":"tk","e":"NSE","tk":"22","broker":"mallory","t":"df","ft":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(at<std::string>(*r, "broker"), "alpha");
  EXPECT_EQ(at<std::string>(*r, "t"), "tk");
}

TEST(FrameParser, NonStringExchangeIsStoredAsTextButKeysEmpty) {
  Broker b;
  // The numeric exchange is stored as text, yet the state key uses an empty exchange.
  auto r = b.feed(R"({"t":"tf","e":22,"tk":"7","ft":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(at<std::string>(*r, "e"), "22");
  EXPECT_TRUE(b.states.contains("|7"));
  EXPECT_FALSE(b.states.contains("22|7"));
}

TEST(FrameParser, SchemaDecidesWhatIsStoredAndAsWhat) {
  Broker b;
  // tf has no ts or pp and no schema has zz, so all three are dropped; under tk the same names are
  // kept and converted.
  auto r = b.feed(R"({"t":"tf","e":"NSE","tk":"1","ts":"X-EQ","zz":1,"pp":2,"ft":1})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->contains("ts"));
  EXPECT_FALSE(r->contains("zz"));
  EXPECT_FALSE(r->contains("pp"));
  r = b.feed(R"({"t":"tk","e":"NSE","tk":"1","ts":"X-EQ","pp":"2","ti":"0.05","ls":1,"ft":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(at<std::string>(*r, "ts"), "X-EQ");
  EXPECT_EQ(at<std::int64_t>(*r, "pp"), 2);
  EXPECT_EQ(at<double>(*r, "ti"), 0.05);
  EXPECT_EQ(at<std::int64_t>(*r, "ls"), 1);
  // In dk, pp, ti and ml are text, so 2 and true keep their JSON spelling.
  r = b.feed(R"({"t":"dk","e":"NSE","tk":"1","pp":2,"ti":true,"ml":"x","ft":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(at<std::string>(*r, "pp"), "2");
  EXPECT_EQ(at<std::string>(*r, "ti"), "true");
  EXPECT_EQ(at<std::string>(*r, "ml"), "x");
}

TEST(FrameParser, UnusableFramesGiveNothingAndChangeNoState) {
  const std::string deep(100000, '[');
  // Empty, non-JSON and array input, a bad or missing type, trailing bytes, a cut-off object, an
  // overflowing number and 100000 unclosed brackets: each gives no tick and creates no state.
  const std::string cases[] = {
      "",
      "not json",
      "[1,2]",
      R"({"t":5,"e":"NSE","tk":"1"})",
      R"({"e":"NSE","tk":"1"})",
      R"({"t":"om","e":"NSE","tk":"1"})",
      R"({"t":"TF","e":"NSE","tk":"1"})",
      R"({"t":"tf","e":"NSE","tk":"1"} x)",
      R"({"t":"tf","e":"NSE","tk":"1")",
      R"({"t":"tf","lp":1e400})",
      deep,
      "{\"a\":" + deep,
  };
  for (const auto& frame : cases) {
    SCOPED_TRACE(frame.substr(0, 40));
    Broker b;
    EXPECT_FALSE(b.feed(frame));
    EXPECT_TRUE(b.states.empty());
  }
}

TEST(FrameParser, ByteOrderMarkAndWhitespaceAreAccepted) {
  Broker b;
  // A leading byte order mark and surrounding whitespace are accepted.
  EXPECT_TRUE(b.feed("\xEF\xBB\xBF{\"t\":\"tf\",\"e\":\"NSE\",\"tk\":\"1\",\"ft\":1}"));
  EXPECT_TRUE(b.feed(" \n{\"t\":\"tf\",\"e\":\"NSE\",\"tk\":\"1\",\"ft\":1}\r\n "));
  // RapidJSON's UTF-8 stream skips each byte of the mark on its own, so
  // pieces of it are skipped too.
  EXPECT_TRUE(b.feed("\xEF{\"t\":\"tf\",\"e\":\"NSE\",\"tk\":\"1\",\"ft\":1}"));
  EXPECT_TRUE(b.feed("\xBB\xBF{\"t\":\"tf\",\"e\":\"NSE\",\"tk\":\"1\",\"ft\":1}"));
  EXPECT_FALSE(b.feed("\xBF\xBB{\"t\":\"tf\",\"e\":\"NSE\",\"tk\":\"1\",\"ft\":1}"));
}

TEST(FrameParser, DeeplyNestedMemberValueOnlyClearsItsField) {
  // Around and far past the depth at which the fast reader hands over to
  // the iterative one: the frame is read all the same.
  for (int depth : {1, 62, 63, 64, 65, 1000, 100000}) {
    SCOPED_TRACE(depth);
    Broker b;
    ASSERT_TRUE(b.feed(R"({"t":"tf","e":"NSE","tk":"1","lp":"5","v":"7","ft":1})"));
    // lp becomes an array nested depth levels deep; it cannot convert, so only lp is cleared.
    const std::string nested = std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    auto r = b.feed(R"({"t":"tf","e":"NSE","tk":"1","lp":)" + nested + R"(,"ft":2})");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->contains("lp"));
    EXPECT_EQ(at<std::int64_t>(*r, "v"), 7);
    EXPECT_EQ(at<std::int64_t>(*r, "ft"), 2);
  }
}

TEST(FrameParser, LargeFrameSpillsOutOfTheReusedBuffersCorrectly) {
  Broker b;
  // The 200000-byte value must come back whole, and the small frame after it must parse correctly.
  std::string frame = R"({"t":"dk","e":"NSE","tk":"1","ml":")" + std::string(200000, 'x') + R"(","ft":3})";
  auto r = b.feed(frame);
  ASSERT_TRUE(r);
  EXPECT_EQ(at<std::string>(*r, "ml").size(), 200000u);
  r = b.feed(R"({"t":"dk","e":"NSE","tk":"1","lp":2,"ft":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(at<double>(*r, "lp"), 2.0);
}

TEST(Conversion, ToInteger) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> expected;
  };
  // Integers in int64 range pass; unsigned-only numbers and 2^64 as a double fail. Reals must be
  // whole and in range, and 9.3e18 is above INT64_MAX. Strings allow a sign, leading zeros and a
  // whole fraction or exponent, but no spaces, hex, empty text or lone sign; other kinds fail.
  const Case cases[] = {
      {"42", 42},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},   // only unsigned
      {"18446744073709551615", std::nullopt},  // only unsigned
      {"18446744073709551616", std::nullopt},  // double 2^64
      {"42.0", 42},
      {"4.2e1", 42},
      {"42.5", std::nullopt},
      {"-4.0e18", -4000000000000000000},
      {"9.3e18", std::nullopt},
      {"-9.3e18", std::nullopt},
      {"\"42\"", 42},
      {"\"+42\"", 42},
      {"\"-0042\"", -42},
      {"\"42.0\"", 42},
      {"\"4.2e1\"", 42},
      {"\"42.5\"", std::nullopt},
      {"\"1e19\"", std::nullopt},
      {"\"0x10\"", std::nullopt},
      {"\" 42\"", std::nullopt},
      {"\"42 \"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"+\"", std::nullopt},
      {"\"-\"", std::nullopt},
      {"\"+-4\"", std::nullopt},
      {"\"-9223372036854775808\"", INT64_MIN},
      {"\"9223372036854775807\"", INT64_MAX},
      {"\"9223372036854775808\"", std::nullopt},
      {"\"99999999999999999999\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto d = json(c.json);
    EXPECT_EQ(json_to_integer(d), c.expected);
  }
}

TEST(Conversion, ToReal) {
  struct Case {
    const char* json;
    std::optional<double> expected;
  };
  // 9223372036854775808, held only as unsigned, is refused, while 2^64 parses as a double and is
  // kept.
  const Case cases[] = {
      {"1.25", 1.25},         {"-3", -3.0},          {"9223372036854775807", 9223372036854775807.0},
      {"9223372036854775808", std::nullopt},         {"18446744073709551616", 18446744073709551616.0},
      {"\"2.5\"", 2.5},       {"\"+2\"", 2.0},       {"\"inf\"", std::nullopt},
      {"\"\"", std::nullopt}, {"false", std::nullopt}, {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto d = json(c.json);
    EXPECT_EQ(json_to_real(d), c.expected);
  }
}

TEST(Conversion, ToText) {
  struct Case {
    const char* json;
    std::optional<std::string> expected;
  };
  // Strings come back as they are, and integers and booleans in their JSON spelling; reals,
  // unsigned-only numbers and other kinds give nothing.
  const Case cases[] = {
      {"\"abc\"", "abc"},         {"\"\"", ""},
      {"22", "22"},               {"-7", "-7"},
      {"007", std::nullopt},      // not JSON at all: leading zeros
      {"true", "true"},           {"false", "false"},
      {"1.5", std::nullopt},      {"1e2", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"null", std::nullopt},     {"{}", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    rapidjson::Document d;
    d.Parse(c.json);
    // Text that RapidJSON refuses, such as 007 with its leading zeros, must expect no result.
    if (d.HasParseError()) {
      EXPECT_FALSE(c.expected.has_value());
      continue;
    }
    EXPECT_EQ(json_to_text(d), c.expected);
  }
}

TEST(JsonStringMember, FirstMemberOfThatNameWhenString) {
  // Only the first "e" counts, non-string or missing members give empty text, and the embedded NUL
  // is kept, so "x" has length 3.
  auto d = json(R"({"tk":22,"e":"NSE","e":"BSE","x":"a\u0000b"})");
  EXPECT_EQ(json_string_member(d, "tk"), "");
  EXPECT_EQ(json_string_member(d, "e"), "NSE");
  EXPECT_EQ(json_string_member(d, "missing"), "");
  EXPECT_EQ(json_string_member(d, "x"), std::string_view("a\0b", 3));
}
