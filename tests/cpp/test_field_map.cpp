/*
 * Checks the field containers and helpers of the merge code: FieldMap, a name-to-value map that
 * iterates in byte-wise key order and whose copies must act as independent values, also across
 * threads; FieldName, whose interned form must compare, hash and classify like its text;
 * FieldSchema, the per-frame-type table of names, slots, ranks and types; and the parse_double,
 * get_string and instrument_key helpers. Some tests reach the schema tables and interned names
 * from several threads at once.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "merge/field_map.hpp"

using namespace korvane::merge;

// Keys compare as unsigned bytes: "b" precedes "bq1" as its prefix, "bq1" precedes "broker" since
// 'q' is below 'r', and "\xff" is last as byte 255. The second set of "lp" replaces its value, so
// five keys remain.
TEST(FieldMap, IteratesInByteWiseKeyOrderAndReplacesValues) {
  FieldMap m;
  m.set("lp", 1.5);
  m.set("broker", std::string("a"));
  m.set("bq1", std::int64_t{3});
  m.set("\xff", std::int64_t{1});  // a high byte sorts after ASCII
  m.set("b", std::int64_t{2});      // a prefix sorts first
  m.set("lp", 2.5);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "bq1", "broker", "lp", "\xff"}));
  EXPECT_EQ(std::get<double>(*m.find("lp")), 2.5);
  // erase tells whether a key was removed, so only the first erase of "b" succeeds.
  EXPECT_TRUE(m.erase("b"));
  EXPECT_FALSE(m.erase("b"));
  EXPECT_EQ(m.size(), 4u);
}

// Each call starts from the position the previous one returned. Traced from b:1, d:2, f:3: "a"
// goes in front, "b" is erased, the absent "c" changes nothing, "d" becomes 20 and "g" is appended
// after "f".
TEST(FieldMap, ForwardWalkSetsAndErasesInOrder) {
  FieldMap m{{"b", std::int64_t{1}}, {"d", std::int64_t{2}}, {"f", std::int64_t{3}}};
  std::size_t pos = 0;
  pos = m.set_from(pos, "a", std::int64_t{0});  // insert at the front
  pos = m.erase_from(pos, "b");
  pos = m.erase_from(pos, "c");                 // absent: nothing to erase
  pos = m.set_from(pos, "d", std::int64_t{20});
  pos = m.set_from(pos, "g", std::int64_t{4});  // append
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& [k, v] : m) got.emplace_back(k, std::get<std::int64_t>(v));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{{"a", 0}, {"d", 20}, {"f", 3}, {"g", 4}}));
}

TEST(FieldMap, CopiesAreIndependentValues) {
  // Copies share their fields until one side changes: every way of
  // changing a map must leave the other copies as they were.
  const FieldMap original{{"a", std::int64_t{1}}, {"b", std::string("x")}, {"c", 2.5}};
  // Besides setters, the list covers calls that hand out writable access (find, begin, edit,
  // value_at); a write through them must reach only the map it came from.
  const std::vector<std::pair<const char*, void (*)(FieldMap&)>> changes = {
      {"set", [](FieldMap& m) { m.set("b", std::string("y")); }},
      {"insert", [](FieldMap& m) { m.set("bb", std::int64_t{9}); }},
      {"erase", [](FieldMap& m) { m.erase("a"); }},
      {"clear", [](FieldMap& m) { m.clear(); }},
      {"find", [](FieldMap& m) { *m.find("c") = 3.5; }},
      {"begin", [](FieldMap& m) { m.begin()->second = std::int64_t{7}; }},
      {"set_from", [](FieldMap& m) { m.set_from(0, "c", 1.0); }},
      {"erase_from", [](FieldMap& m) { m.erase_from(0, "b"); }},
      {"erase_if", [](FieldMap& m) { m.erase_if([](const std::string& k, const FieldValue&) { return k == "c"; }); }},
      {"edit", [](FieldMap& m) { m.edit()[0].second = std::int64_t{6}; }},
      {"value_at", [](FieldMap& m) { m.value_at(0) = std::int64_t{8}; }},
      {"insert_at", [](FieldMap& m) { m.insert_at(0, "0", std::int64_t{0}); }},
      {"erase_at", [](FieldMap& m) { m.erase_at(2); }},
  };
  // copy and other start out sharing original's fields; the change must alter copy alone, and the
  // same change on other must then make the two equal.
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    FieldMap copy = original;
    FieldMap other = copy;
    change(copy);
    EXPECT_NE(copy, original);
    EXPECT_EQ(other, original);
    change(other);
    EXPECT_EQ(other, copy);
    EXPECT_EQ(original.size(), 3u);
    EXPECT_EQ(std::get<std::string>(*original.find("b")), "x");
  }
  FieldMap moved = original;
  FieldMap target = std::move(moved);
  EXPECT_EQ(target, original);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty
  moved.set("z", std::int64_t{1});
  EXPECT_EQ(moved.size(), 1u);
}

TEST(FieldMap, CopiesReadOnOtherThreadsWhileTheOriginalChanges) {
  // A tick handed to another thread (a queue) shares its fields with the
  // parser's state, which the broker thread keeps changing.
  FieldMap state{{"lp", 1.0}, {"v", std::int64_t{1}}};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // Each reader owns a copy taken before its thread starts, while the main thread keeps setting
    // "v" on the map it was copied from.
    FieldMap tick = state;
    readers.emplace_back([tick = std::move(tick)]() mutable {
      for (int i = 0; i < 2000; ++i) {
        FieldMap copy = tick;
        // lp stays 1.0 in every fresh copy, since the reader's own set to 2.0 touches only a copy
        // dropped at the end of that iteration.
        EXPECT_EQ(std::get<double>(*copy.find("lp")), 1.0);
        if (i % 100 == 0) copy.set("lp", 2.0);  // a private change
      }
    });
    for (int i = 0; i < 500; ++i) state.set("v", std::int64_t{i});
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(std::get<std::int64_t>(*state.find("v")), 499);
}

TEST(FieldName, InternedNamesCompareLikeTheirBytes) {
  // Known names compare by number, others by bytes: every mix must agree
  // with the byte-wise order, and a name is equal only to itself.
  std::vector<std::string> texts(kKnownNames.begin(), kKnownNames.end());
  // The extra texts add empty, short, prefix-like, high-byte, control-byte and upper-case names,
  // so known and other names are compared in every mix.
  for (const char* other : {"", "a", "b", "bq", "bq10", "brokers", "ft ", "t\xff", "zz", "\x01", "\xff", "LP"})
    texts.emplace_back(other);
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      SCOPED_TRACE(a + " / " + b);
      EXPECT_EQ(FieldName(a) < FieldName(b), name_less(a, b));
      EXPECT_EQ(FieldName(a) == FieldName(b), a == b);
    }
    EXPECT_EQ(FieldName(a).view(), a);
    EXPECT_EQ(FieldName(a).is_meta(), is_meta_key(a));
    // std_hash must match std::hash of the same text, so hashes of either form agree.
    EXPECT_EQ(FieldName(a).std_hash(), std::hash<std::string>{}(a));
  }
  EXPECT_TRUE(FieldName("broker").is_known());
  EXPECT_FALSE(FieldName("zz").is_known());
}

// Four threads intern the same 200 texts in the same order; equal lists show that concurrent
// interning of one text yields one name.
TEST(FieldName, OtherNamesInternedOnManyThreadsAreOneName) {
  constexpr int kThreads = 4;
  std::vector<std::vector<FieldName>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < 200; ++i) seen[t].emplace_back("threaded_" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
}

// Slots rise with the byte order of names, so comparing slots answers name_less; an unknown name
// gives -1.
TEST(FieldSchema, SlotsNumberEachKindsNamesInByteOrder) {
  for (const char* type : {"tf", "tk", "df", "dk"}) {
    SCOPED_TRACE(type);
    const FieldSchema& s = field_schema_for(type);
    ASSERT_TRUE(s.has_slots());
    EXPECT_EQ(s.slot_of("t"), static_cast<int>(s.t_slot()));
    EXPECT_EQ(s.slot_of("zz"), -1);
    for (const auto& a : s.entries()) {
      EXPECT_EQ(s.slot_of(a.name), a.slot);
      for (const auto& b : s.entries()) EXPECT_EQ(name_less(a.name, b.name), a.slot < b.slot);
    }
  }
  // A touchline state may hold names of both touchline schemas, so both number them alike.
  EXPECT_EQ(field_schema_for("tf").find("lp")->slot, field_schema_for("tk").find("lp")->slot);
  // The depth schemas share their slot numbering the same way.
  EXPECT_EQ(field_schema_for("df").find("lp")->slot, field_schema_for("dk").find("lp")->slot);
  EXPECT_FALSE(field_schema_for("om").has_slots());
}

// Each rank leads back to the very entry holding it, checked by address.
TEST(FieldSchema, RanksFollowByteOrder) {
  const FieldSchema& s = field_schema_for("dk");
  for (std::size_t r = 1; r < s.size(); ++r) EXPECT_TRUE(name_less(s.by_rank(r - 1).name, s.by_rank(r).name));
  for (const auto& e : s.entries()) EXPECT_EQ(&s.by_rank(e.rank), &e);
}

// The held alternative must match before content is compared: 0.0 equals -0.0, yet integer 5
// differs from real 5.0.
TEST(FieldValue, EqualityNeedsSameAlternativeAndContent) {
  EXPECT_EQ(FieldValue(0.0), FieldValue(-0.0));
  EXPECT_NE(FieldValue(std::int64_t{5}), FieldValue(5.0));
  EXPECT_NE(FieldValue(std::string("5")), FieldValue(std::int64_t{5}));
  EXPECT_EQ(FieldValue(std::monostate{}), FieldValue(std::monostate{}));
  EXPECT_EQ(FieldValue(std::monostate{}).index(), 0u);
  EXPECT_EQ(FieldValue(std::string()).index(), 1u);
  EXPECT_EQ(FieldValue(std::int64_t{}).index(), 2u);
  EXPECT_EQ(FieldValue(0.0).index(), 3u);
}

TEST(FieldSchema, SizesAndTypesPerFrameType) {
  EXPECT_EQ(field_schema_for("tf").size(), 19u);
  EXPECT_EQ(field_schema_for("tk").size(), 23u);
  EXPECT_EQ(field_schema_for("df").size(), 55u);
  EXPECT_EQ(field_schema_for("dk").size(), 58u);
  // Type lookup is exact and case-sensitive; any other type gives an empty schema.
  for (const char* other : {"TF", "", "om", "t", "tff"}) {
    SCOPED_TRACE(other);
    EXPECT_TRUE(field_schema_for(other).empty());
  }
  struct Case {
    const char* type;
    const char* key;
    std::optional<FieldType> expected;
  };
  // A key's type depends on the kind: "pp" is integer in tk but text in df, and "ti" is real in tk
  // but text in dk.
  const Case cases[] = {
      {"tf", "ts", std::nullopt},        {"tk", "ts", FieldType::Text},     {"tk", "pp", FieldType::Integer},
      {"tk", "ls", FieldType::Integer},  {"tk", "ti", FieldType::Real},     {"df", "pp", FieldType::Text},
      {"dk", "ti", FieldType::Text},     {"tf", "bq2", std::nullopt},       {"df", "bo5", FieldType::Integer},
      {"df", "sp5", FieldType::Real},    {"df", "ml", std::nullopt},        {"dk", "ml", FieldType::Text},
      {"dk", "week52_low", FieldType::Real}, {"tf", "ft", FieldType::Integer}, {"df", "broker", FieldType::Text},
      {"df", "ltt", FieldType::Text},    {"tk", "ltq", std::nullopt},       {"tf", "oi", FieldType::Integer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "." + c.key);
    const auto& s = field_schema_for(c.type);
    const FieldSchema::Entry* it = s.find(c.key);
    if (!c.expected) {
      EXPECT_EQ(it, nullptr);
    } else {
      ASSERT_NE(it, nullptr);
      EXPECT_EQ(it->type, *c.expected);
    }
  }
}

// Every thread must get the same object, already holding all 58 entries.
TEST(FieldSchema, ConcurrentFirstUseSeesOneFullTable) {
  std::vector<std::thread> threads;
  std::vector<const FieldSchema*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &field_schema_for("dk"); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) {
    EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(s->size(), 58u);
  }
}

TEST(MetaKeys, SixKeysPlusMl) {
  EXPECT_EQ(kMetaKeys.size(), 6u);
  // is_meta_key accepts these seven while kMetaKeys holds six; matches are exact, so a change of
  // case or one extra or missing letter fails.
  for (const char* k : {"t", "e", "tk", "broker", "ft", "ts", "ml"}) EXPECT_TRUE(is_meta_key(k)) << k;
  for (const char* k : {"lp", "T", "", "brokers", "m", "tkn"}) EXPECT_FALSE(is_meta_key(k)) << k;
}

TEST(ParseDouble, AcceptsPlainDecimalAndScientificOnly) {
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  // Accepted: one optional sign, digits with or without a point on either side, and an exponent in
  // either case. Refused: doubled or lone signs, surrounding space, trailing letters, empty text,
  // infinity and NaN words, hex, overflow and an embedded NUL.
  const Case cases[] = {
      {"1.5", 1.5},
      {"+2", 2.0},
      {"-3e2", -300.0},
      {"0", 0.0},
      {"-0", -0.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1E3", 1000.0},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"", std::nullopt},
      {"inf", std::nullopt},
      {"-infinity", std::nullopt},
      {"nan", std::nullopt},
      {"NaN", std::nullopt},
      {"0x10", std::nullopt},
      {"1e400", std::nullopt},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {std::string("1\0", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    auto got = parse_double(c.text.data(), c.text.size());
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
      // signbit is checked as well, since -0 == 0 would hide a lost sign.
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.expected));
    }
  }
}

TEST(ParseDouble, AgreesWithTheLibraryConversionOnPlainDecimals) {
  // Plain decimals take a shortcut; it must give the library's exact result.
  std::mt19937_64 rng(7);
  // 9007199254740993 is 2^53 + 1, which no double holds, so its rounding must match from_chars
  // exactly; others carry more digits than a double keeps, or leading zeros.
  const char* fixed[] = {"0.1", "0.3", "2456.35", "-0.0", "00012.50", "9007199254740991",
                         "9007199254740993", "123456789012345.6", "0.0000000000000000000001",
                         "1.00000000000000000000001", "5.", ".5", "-.5"};
  auto check = [](const std::string& text) {
    double expected = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), expected);
    ASSERT_TRUE(ec == std::errc() && ptr == text.data() + text.size()) << text;
    auto got = parse_double(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, expected) << text;
    EXPECT_EQ(std::signbit(*got), std::signbit(expected)) << text;
  };
  for (const char* t : fixed) check(t);
  // Random texts use a fixed seed: an optional minus, then 0 to 11 digits before and after the
  // point. The point appears with fraction digits or when there are no integer digits, and with
  // both counts zero a 7 follows, giving ".7".
  for (int i = 0; i < 200000; ++i) {
    std::string t = (rng() & 1) ? "-" : "";
    const int int_digits = static_cast<int>(rng() % 12);
    const int frac_digits = static_cast<int>(rng() % 12);
    for (int d = 0; d < int_digits; ++d) t += static_cast<char>('0' + rng() % 10);
    if (frac_digits > 0 || int_digits == 0) t += '.';
    for (int d = 0; d < frac_digits; ++d) t += static_cast<char>('0' + rng() % 10);
    if (int_digits + frac_digits == 0) t += '7';
    check(t);
  }
}

TEST(GetString, OnlyTextValuesAreReturned) {
  FieldMap m{{"s", std::string("x")}, {"i", std::int64_t{22}}, {"d", 1.5}};
  // Only text comes back; integers and reals are not converted and give the default, like a
  // missing key.
  EXPECT_EQ(get_string(m, "s", "dflt"), "x");
  EXPECT_EQ(get_string(m, "i", "dflt"), "dflt");
  EXPECT_EQ(get_string(m, "d", "dflt"), "dflt");
  EXPECT_EQ(get_string(m, "missing", "dflt"), "dflt");
}

TEST(InstrumentKey, JoinsExchangeAndTokenWithBar) {
  EXPECT_EQ(instrument_key("NSE", "22"), "NSE|22");
  // Empty parts still give the lone bar.
  EXPECT_EQ(instrument_key("", ""), "|");
}
