/*
 * Models a market-data pipeline in three stages keyed by "exchange|token": Parser, Merge and
 * Candles. Parser turns JSON frames into typed field maps, merging each frame over that key's
 * earlier fields and rejecting frames whose feed time goes backwards. Merge sits between several
 * brokers feeding the same key and lets a tick through only if it is ahead by volume or time, or
 * comes from the current leader; it emits just the changed fields plus the frame's metadata.
 * Candles buckets ticks into per-timeframe candles with volume and open-interest deltas, and
 * finalize_due closes candles whose deadlines have passed. Parser reports whether a frame carried
 * its own feed time, the flag Merge takes; Merge can report a trusted window of the pair shape
 * Candles accepts as `other`.
 */
#include "support/reference_road.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <span>

#include <rapidjson/document.h>

namespace korvane::reference {

namespace {

using i128 = __int128;
// 2^63, exactly representable as a double.
constexpr double kTwo63 = 9223372036854775808.0;

std::optional<std::int64_t> whole_double(double x) {
  // The upper bound is strict because 2^63 does not fit in int64 while -2^63 does; NaN fails every
  // comparison. Example: 3.0 gives 3, 3.5 gives nothing.
  if (x >= -kTwo63 && x < kTwo63 && x == std::trunc(x)) return static_cast<std::int64_t>(x);
  return std::nullopt;
}

std::string_view text_of(const rapidjson::Value& v) { return {v.GetString(), v.GetStringLength()}; }

// An object's members in document order.
std::span<const rapidjson::Value::Member> members(const rapidjson::Value& object) {
  // Keeps MemberBegin of an empty object from being dereferenced.
  if (object.MemberCount() == 0) return {};
  // rapidjson keeps an object's members in one array, so the first member's address and the count
  // describe them all.
  return {&*object.MemberBegin(), object.MemberCount()};
}

std::optional<FieldValue> to_integer(const rapidjson::Value& v) {
  // Numbers that only fit uint64 are rejected, doubles only when whole and in range, strings
  // through text_to_integer; bool, null, arrays and objects give nothing. Example: "12" and 12.0
  // give 12, 1.5 gives nothing.
  if (v.IsInt64()) return FieldValue(v.GetInt64());
  if (v.IsUint64()) return std::nullopt;
  if (v.IsDouble()) {
    if (auto i = whole_double(v.GetDouble())) return FieldValue(*i);
    return std::nullopt;
  }
  if (v.IsString()) {
    if (auto i = text_to_integer(text_of(v))) return FieldValue(*i);
  }
  return std::nullopt;
}

std::optional<FieldValue> to_real(const rapidjson::Value& v) {
  // Integers convert to double; non-finite doubles and unparsable strings give nothing.
  if (v.IsInt64()) return FieldValue(static_cast<double>(v.GetInt64()));
  if (v.IsUint64()) return std::nullopt;
  if (v.IsDouble()) {
    if (std::isfinite(v.GetDouble())) return FieldValue(v.GetDouble());
    return std::nullopt;
  }
  if (v.IsString()) {
    if (auto d = text_to_real(text_of(v))) return FieldValue(*d);
  }
  return std::nullopt;
}

std::optional<FieldValue> to_text(const rapidjson::Value& v) {
  // Strings, int64 and bool are accepted; a double such as 2.5 gives nothing, true gives "true".
  if (v.IsString()) return FieldValue(std::string(text_of(v)));
  if (v.IsInt64()) return FieldValue(std::to_string(v.GetInt64()));
  if (v.IsBool()) return FieldValue(std::string(v.GetBool() ? "true" : "false"));
  return std::nullopt;
}

// The schemas, spelled out as tables.
std::map<std::string, merge::FieldType> schema_of(std::string_view type) {
  using merge::FieldType;
  // Types tf and tk share one table, tk adding four fields; df and dk add depth levels 1 to 5
  // (bq1..so5), dk three more. Any other type gives an empty map, which parse rejects. In df/dk,
  // pp, ls and ti are text, while tk reads them as numbers.
  constexpr FieldType T = FieldType::Text, I = FieldType::Integer, R = FieldType::Real;
  std::map<std::string, FieldType> s;
  if (type == "tf" || type == "tk") {
    s = {{"e", T},   {"tk", T},  {"lp", R},  {"pc", R},  {"v", I},   {"o", R},  {"h", R},
         {"l", R},   {"c", R},   {"ap", R},  {"oi", I},  {"poi", I}, {"toi", I}, {"bq1", I},
         {"bp1", R}, {"sq1", I}, {"sp1", R}, {"ft", I},  {"broker", T}};
    if (type == "tk") s.insert({{"ts", T}, {"pp", I}, {"ti", R}, {"ls", I}});
  } else if (type == "df" || type == "dk") {
    s = {{"e", T},   {"tk", T},  {"ts", T},  {"pp", T},  {"ls", T},  {"ti", T},  {"lp", R},  {"pc", R},  {"v", I},
         {"o", R},   {"h", R},   {"l", R},   {"c", R},   {"ap", R},  {"ltt", T}, {"ltq", I}, {"tbq", I}, {"tsq", I},
         {"lc", R},  {"uc", R},  {"oi", I},  {"poi", I}, {"toi", I}, {"ft", I},  {"broker", T}};
    for (char n = '1'; n <= '5'; ++n) {
      const std::string d(1, n);
      s.insert({{"bq" + d, I}, {"bp" + d, R}, {"bo" + d, I}, {"sq" + d, I}, {"sp" + d, R}, {"so" + d, I}});
    }
    if (type == "dk") s.insert({{"ml", T}, {"week52_high", R}, {"week52_low", R}});
  }
  return s;
}

std::string text_or_empty(const Fields& f, const std::string& key) {
  auto it = f.find(key);
  // Missing or non-text fields read as an empty string, so a tick without e and tk keys as "|".
  if (it == f.end() || it->second.index() != 1) return {};
  return std::get<std::string>(it->second);
}

std::string string_member(const rapidjson::Value& object, const char* name) {
  for (const auto& m : members(object)) {
    // The first member with the name decides; a non-string or missing member gives an empty
    // string.
    if (text_of(m.name) == name) return m.value.IsString() ? std::string(text_of(m.value)) : std::string();
  }
  return {};
}

i128 floor_div(i128 a, i128 b) {
  // Rounds toward negative infinity, unlike `/`: floor_div(-1, 86400) is -1 where -1 / 86400 is 0.
  // `b` must not be zero.
  i128 q = a / b;
  if (q * b != a && ((a < 0) != (b < 0))) q -= 1;
  return q;
}

}  // namespace

std::optional<double> text_to_real(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars rejects a leading '+', so one is dropped; "++5", "+-5" and a lone "+" keep it and
  // fail.
  if (text.size() >= 2 && text[0] == '+' && text[1] != '+' && text[1] != '-') text.remove_prefix(1);
  double x = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x, std::chars_format::general);
  // Partial matches such as "1.5x", leading spaces and values out of double range give nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars accepts "inf" and "nan"; they are rejected here.
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

std::optional<std::int64_t> text_to_integer(std::string_view text) {
  // Decimal rule: optional sign, then digits only.
  bool decimal = false;
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '-') {
    negative = true;
    digits.remove_prefix(1);
  } else if (digits.size() >= 2 && digits[0] == '+' && digits[1] != '+' && digits[1] != '-') {
    digits.remove_prefix(1);
  }
  if (!digits.empty()) {
    decimal = true;
    // Every remaining character must be a digit; an empty rest (text "-" or empty) is not decimal.
    for (char c : digits) decimal = decimal && c >= '0' && c <= '9';
  }
  if (decimal) {
    i128 magnitude = 0;
    bool overflow = false;
    for (char c : digits) {
      magnitude = magnitude * 10 + (c - '0');
      // Checked after each digit, so the 128-bit magnitude stays near 10 * 2^64 at most and cannot
      // overflow.
      if (magnitude > static_cast<i128>(std::numeric_limits<std::uint64_t>::max())) {
        overflow = true;
        break;
      }
    }
    if (!overflow) {
      const i128 value = negative ? -magnitude : magnitude;
      // Example: "-9223372036854775808" fits; "9223372036854775808" does not and drops to the
      // fallback, which gives 2^63 as a double and is then refused by whole_double.
      if (value >= std::numeric_limits<std::int64_t>::min() && value <= std::numeric_limits<std::int64_t>::max())
        return static_cast<std::int64_t>(value);
    }
  }
  // Fallback: an integral real.
  if (auto x = text_to_real(text)) return whole_double(*x);
  return std::nullopt;
}

bool is_meta(std::string_view key) {
  // Fields describing the frame rather than market values; Merge copies them into its output but
  // never counts them as changes.
  return key == "t" || key == "e" || key == "tk" || key == "broker" || key == "ft" || key == "ts" || key == "ml";
}

std::optional<Fields> Parser::parse(std::string_view frame, std::int64_t now, bool* ft_sent,
                                    std::int64_t max_trusted_ft) {
  rapidjson::Document doc;
  // Iterative parsing keeps deeply nested input from exhausting the call stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(frame.data(), frame.size());
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;

  const rapidjson::Value* t = nullptr;
  for (const auto& m : members(doc)) {
    if (text_of(m.name) == "t") {
      t = &m.value;
      break;
    }
  }
  if (t == nullptr || !t->IsString()) return std::nullopt;
  const std::string type(text_of(*t));
  const auto schema = schema_of(type);
  if (schema.empty()) return std::nullopt;

  // Missing e or tk read as empty, so such frames share the key "|".
  const std::string key = string_member(doc, "e") + "|" + string_member(doc, "tk");
  // Switching a key between depth types (df/dk) and the others discards its accumulated fields.
  const bool depth = !(type == "tf" || type == "tk");

  auto it = states_.find(key);
  if (it == states_.end() || it->second.depth != depth) {
    states_[key] = State{depth, {}};
    it = states_.find(key);
  }
  // Works on a copy so a frame rejected as stale leaves the stored fields untouched.
  Fields work = it->second.fields;

  std::optional<std::int64_t> frame_time;
  for (const auto& m : members(doc)) {
    const std::string name(text_of(m.name));
    if (name == "t") continue;
    auto entry = schema.find(name);
    // Unknown names are skipped; a known field whose value does not convert is erased, so
    // "lp":"abc" removes lp.
    if (entry == schema.end()) continue;
    std::optional<FieldValue> value;
    switch (entry->second) {
      case merge::FieldType::Integer: value = to_integer(m.value); break;
      case merge::FieldType::Real: value = to_real(m.value); break;
      case merge::FieldType::Text: value = to_text(m.value); break;
    }
    if (name == "ft") {
      // An unconvertible ft counts as absent, and `now` is used instead; ft is never merged from
      // the frame directly.
      if (value) frame_time = std::get<std::int64_t>(*value);
      continue;
    }
    if (value) {
      work[name] = *value;
    } else {
      work.erase(name);
    }
  }
  work["t"] = FieldValue(type);
  work["broker"] = FieldValue(broker_);
  const std::int64_t ft = frame_time ? *frame_time : now;

  // Only a frame's own feed time can be stale, and only a trusted one is kept.
  auto last = last_ft_.find(key);
  // Equal feed times pass; frames without their own ft are never rejected as stale.
  if (frame_time && last != last_ft_.end() && last->second > ft) return std::nullopt;
  work["ft"] = FieldValue(ft);
  // Only times at or below max_trusted_ft are remembered, so one far-future stamp cannot block
  // every later frame of the key.
  if (frame_time && ft <= max_trusted_ft) last_ft_[key] = ft;
  if (ft_sent != nullptr) *ft_sent = frame_time.has_value();
  it->second.fields = work;
  return work;
}

void Parser::drop(const std::string& key) {
  states_.erase(key);
  last_ft_.erase(key);
}

std::optional<Fields> Merge::merge(Fields tick, std::size_t broker, bool ft_sent, std::int64_t now,
                                   std::optional<std::pair<std::int64_t, std::int64_t>>* trusted) {
  // With one broker the tick passes unchanged, metadata and unchanged fields included.
  if (single_broker_) return tick;

  const std::string key = text_or_empty(tick, "e") + "|" + text_or_empty(tick, "tk");
  const std::string type = text_or_empty(tick, "t");
  // Kind 0 is tf/tk, kind 1 df/dk; each broker keeps separate volume and state per kind.
  const int kind = (type == "tf" || type == "tk") ? 0 : 1;
  std::int64_t ft = 0;
  // A tick without an integer ft is treated as time 0.
  if (auto f = tick.find("ft"); f != tick.end() && f->second.index() == 2) ft = std::get<std::int64_t>(f->second);

  // Both are created on a key's first tick.
  Record& r = records_[key];
  Fields& last = last_emitted_[key];

  // The broker's state of the kind: the tick, or once it has switched
  // kinds, what the merge kept of each kind with the tick laid over it (an
  // acknowledgement replaces it).
  Broker& b = r.brokers[broker];
  // Once a broker has sent both kinds it stays in alternating mode for that key.
  if (b.last_kind != -1 && b.last_kind != kind) b.alternates = true;
  b.last_kind = kind;
  Fields state = tick;
  if (b.alternates) {
    // Full types (tk, dk) replace the kept state; partial ones (tf, df) are laid over it, seeded
    // the first time from the other kind's non-meta fields that this type's schema lists.
    if (type == "tk" || type == "dk") {
      b.kept[kind] = tick;
    } else {
      if (b.kept[kind].empty()) {
        // Seeded with what the other kind's state holds of this kind's fields.
        const auto schema = schema_of(type);
        for (const auto& [name, value] : b.kept[1 - kind]) {
          if (!is_meta(name) && schema.count(name) != 0) b.kept[kind][name] = value;
        }
      }
      for (const auto& [name, value] : tick) b.kept[kind][name] = value;
    }
    state = b.kept[kind];
  }
  std::optional<std::int64_t> v;
  if (auto f = state.find("v"); f != state.end() && f->second.index() == 2) v = std::get<std::int64_t>(f->second);

  // 128 bits keep the difference of two extreme int64 values from overflowing.
  const i128 ahead_of_now = static_cast<i128>(ft) - static_cast<i128>(now);
  // Trusted only when the frame carried its own ft and it is at most 3 s ahead: with now 1000, ft
  // 1003 is trusted and 1004 is not.
  const bool by_ft = ft_sent && ahead_of_now <= 3;
  if (by_ft) {
    // The window is the latest trusted ft seen for the key and now + 3, capped at the int64
    // maximum.
    const i128 limit = std::min<i128>(static_cast<i128>(now) + 3, std::numeric_limits<std::int64_t>::max());
    r.trusted = std::make_pair(r.trusted ? std::max(r.trusted->first, ft) : ft, static_cast<std::int64_t>(limit));
  }
  if (trusted != nullptr) *trusted = r.trusted;
  // Its place: a tick without a trusted feed time keeps its broker's previous one.
  const std::optional<std::int64_t> previous_time = b.time;
  // b.time follows the largest ft seen from the broker, trusted or not; b.place moves only on
  // trusted ticks.
  if (!b.time || ft > *b.time) b.time = ft;
  const std::optional<std::int64_t> place_before = b.place;
  if (by_ft) b.place = ft;
  const std::optional<std::int64_t> place = b.place;
  const std::pair<std::int64_t, std::int64_t> key_now{place ? *place : std::numeric_limits<std::int64_t>::min(),
                                                      v ? *v : std::numeric_limits<std::int64_t>::min()};
  // ticks_at_key counts consecutive ticks from this broker at the same (place, volume), a missing
  // part reading as the int64 minimum.
  if (b.ticks_at_key == 0 || b.key != key_now) b.ticks_at_key = 0;
  b.key = key_now;
  b.ticks_at_key += 1;

  // Day number by floor division, so t = -1 falls on day -1.
  auto date = [](std::int64_t t) { return static_cast<std::int64_t>(floor_div(t, 86400)); };
  // The volume first, then (at one volume) the place; a lower volume is a
  // new day's only on evidence of one.
  const std::optional<std::pair<std::int64_t, std::uint64_t>> own = b.volume[kind];
  // 1 means ahead: pass and advance; 0 means level: only the leader passes; -1 means drop. A key's
  // first tick is always ahead.
  int order = 1;
  bool new_day = false;
  // A trusted time on a date before the date of the current volume is always dropped.
  const bool day_before = by_ft && r.v_date && date(ft) < *r.v_date;
  if (r.started) {
    order = 0;
    bool decided = false;
    if (day_before) {
      order = -1;
      decided = true;
    } else if (v && r.v) {
      // A repeat of the broker's own volume from an earlier day counter is stale.
      if (own && own->first == *v && own->second != r.day) {
        order = -1;  // its volume from before the day started afresh
        decided = true;
      } else if (*v > *r.v) {
        order = 1;
        decided = true;
      } else if (*v < *r.v) {
        const bool own_fell = own && *v < own->first && own->second == r.day;
        bool evidence = false;
        const auto& fell = b.fell[kind];
        // Example: r.v 5000, this broker earlier fell from 4800 on the same day, now sends 100
        // with a trusted ft past that fall's place: counted as a new day.
        if (by_ft && fell && fell->day == r.day && *v < fell->from_v && (!fell->after || ft > *fell->after)) {
          evidence = true;  // its counter fell earlier, and its stamps have moved on since
        } else if (by_ft) {
          // With trusted time, a later date than the current volume's date is evidence; without a
          // known date, the broker's own volume must have fallen and its ft moved past its
          // previous one.
          evidence = r.v_date ? date(ft) > *r.v_date : own_fell && (!previous_time || ft > *previous_time);
        } else {
          // Without trusted time, the broker's own fall counts only once the local date has moved
          // past the date the current volume arrived.
          evidence = own_fell && date(now) > r.v_arrival_date;
        }
        // Once its leader has left unconfirmed, a volume above the one before the current volume
        // passes.
        const bool gone = r.orphaned && *v > r.v_before.value_or(std::numeric_limits<std::int64_t>::min());
        new_day = evidence;
        order = evidence || gone ? 1 : -1;
        decided = true;
      }
    }
    // Undecided ticks are ordered by place against the record's last place; without either, they
    // stay level.
    if (!decided && place && r.ft) order = *place > *r.ft ? 1 : (*place < *r.ft ? -1 : 0);
  }
  if (new_day || (v && b.fell[kind] && *v >= b.fell[kind]->from_v)) b.fell[kind].reset();
  // An untrusted drop below the broker's own same-day volume is remembered with the volume it fell
  // from and its place before the tick, at most once per day.
  if (v && !new_day && !by_ft && own && *v < own->first && own->second == r.day &&
      !(b.fell[kind] && b.fell[kind]->day == r.day)) {
    b.fell[kind] = Broker::Fell{own->first, place_before, r.day};
  }
  if (v && (!own || own->first != *v)) {
    // The stored volume is tagged with the day it belongs to: the next day for new-day evidence,
    // the previous day for a day-before tick.
    b.volume[kind] = std::make_pair(*v, r.day + (new_day ? 1 : 0) - (day_before ? 1 : 0));
  }
  // A broker reaching the record's volume again clears the orphaned mark.
  if (v && r.v && *v >= *r.v) r.orphaned = false;
  if (order < 0) return std::nullopt;
  if (order == 0) {
    // A level tick from a non-leader is dropped while a leader exists; the leader's count keeps
    // pace.
    if (r.leader == broker) r.leader_ticks = b.ticks_at_key;
    if (r.leader && *r.leader != broker) return std::nullopt;
  }

  Fields result;
  for (const auto& [name, value] : state) {
    if (is_meta(name)) continue;
    auto l = last.find(name);
    // Only non-meta fields that differ from what was last emitted for the key.
    if (l == last.end() || !(l->second == value)) result[name] = value;
  }
  if (order == 0 && !r.leader) {
    // No leader: a broker takes over after as many ticks here as the leader
    // sent, when it shows what the feed shows, or, where the clock has no
    // feed time, when it brings back none of the values passed here.
    if (b.ticks_at_key < r.leader_ticks) return std::nullopt;
    // A leaderless tick with changes takes over only when the record has no place and none of its
    // changes repeat the last values passed here; the takeover itself can emit nothing, since an
    // empty result still returns below.
    if (!result.empty()) {
      if (r.ft) return std::nullopt;
      for (const auto& item : result) {
        for (const auto& p : r.passed_here) {
          if (p.first == item.first && p.second == item.second) return std::nullopt;
        }
      }
    }
    r.leader = broker;
    r.leader_ticks = b.ticks_at_key;
  }
  if (result.empty()) return std::nullopt;

  // Advancing resets the values passed at the previous point, and a new day bumps the day counter
  // that volume tags compare against.
  if (order > 0) {
    r.started = true;
    r.ft = place;  // unknown without one
    if (new_day) r.day += 1;
    r.passed_here.clear();
  }
  if (v) {
    // A changed volume keeps the previous one for the orphan test; its date is known only from a
    // trusted ft, its arrival date always from `now`.
    if (r.v != v) {
      r.v_before = r.v;
      r.v_date.reset();
      if (by_ft) r.v_date = date(ft);
      r.v_arrival_date = date(now);
      r.orphaned = false;
    }
    r.v = v;
  }
  // Whichever broker's tick passes becomes the leader.
  r.leader = broker;
  r.leader_ticks = b.ticks_at_key;

  for (const auto& [name, value] : result) {
    last[name] = value;
    r.passed_here.emplace_back(name, value);
    // Keeps only the last 8 emitted name/value pairs.
    if (r.passed_here.size() > 8) r.passed_here.erase(r.passed_here.begin());
  }
  for (const auto& [name, value] : tick) {
    // Metadata is copied from the tick after the comparison, so it rides on every output without
    // counting as a change.
    if (is_meta(name)) result[name] = value;
  }
  return result;
}

// Drops the broker's leadership everywhere and marks a record orphaned unless another broker's
// volume tagged with the current day has reached the record's volume; the broker's state stays.
void Merge::release(std::size_t broker) {
  for (auto& [key, r] : records_) {
    if (r.leader == broker) r.leader.reset();
    if (!r.v || r.brokers.count(broker) == 0) continue;
    bool shown = false;
    for (const auto& [other, b] : r.brokers) {
      if (other == broker) continue;
      for (const auto& own : b.volume) {
        if (own && own->second == r.day && own->first >= *r.v) shown = true;
      }
    }
    if (!shown) r.orphaned = true;
  }
}

// Unlike the other release, this forgets the broker's state for the listed keys and never marks
// records orphaned.
void Merge::release(std::size_t broker, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    auto it = records_.find(key);
    if (it == records_.end()) continue;
    if (it->second.leader == broker) it->second.leader.reset();
    it->second.brokers.erase(broker);
  }
}

void Merge::drop(const std::string& key) {
  records_.erase(key);
  last_emitted_.erase(key);
}

Candle Candles::candle(const Instrument& inst, std::int64_t period, const Slot& s, bool closed, bool live,
                       bool is_new) const {
  Candle c;
  c.exchange = inst.exchange;
  c.token = inst.token;
  c.trading_symbol = inst.trading_symbol;
  c.period = period;
  c.time = s.time;
  c.open = s.open;
  c.high = s.high;
  c.low = s.low;
  c.close = s.close;
  c.volume = s.volume;
  c.open_interest = s.open_interest;
  c.oi_delta = s.oi_delta;
  c.closed = closed;
  c.live = live;
  c.is_new = is_new;
  return c;
}

// Ticks without an integer ft, or a parser with no timeframes, make no candles.
std::vector<Batch> Candles::on_tick(const Fields& tick, std::int64_t max_trusted_ft,
                                    std::optional<std::pair<std::int64_t, std::int64_t>> other,
                                    std::optional<std::int64_t> estimate) {
  std::vector<Batch> out;
  if (timeframes_.empty()) return out;
  auto f = tick.find("ft");
  if (f == tick.end() || f->second.index() != 2) return out;
  std::int64_t t = std::get<std::int64_t>(f->second);

  const std::string e = text_or_empty(tick, "e");
  const std::string tk = text_or_empty(tick, "tk");
  const std::string ts = text_or_empty(tick, "ts");
  const std::string key = e + "|" + tk;
  Instrument& inst = instruments_[key];
  // Each instrument holds one frame per timeframe, index for index with timeframes_.
  inst.frames.resize(timeframes_.size());
  inst.exchange = e;
  inst.token = tk;
  if (!ts.empty()) inst.trading_symbol = ts;

  // Only positive values update price, volume and open interest, so zero or missing fields keep
  // the last ones.
  if (auto lp = tick.find("lp"); lp != tick.end() && lp->second.index() == 3 && std::get<double>(lp->second) > 0)
    inst.last_price = std::get<double>(lp->second);
  if (auto v = tick.find("v"); v != tick.end() && v->second.index() == 2 && std::get<std::int64_t>(v->second) > 0) {
    // A lower cumulative volume records where the counter fell from, for the volume formula below.
    if (std::get<std::int64_t>(v->second) < inst.cum_volume) inst.fell_from = inst.cum_volume;
    inst.cum_volume = std::get<std::int64_t>(v->second);
  }
  if (auto oi = tick.find("oi"); oi != tick.end() && oi->second.index() == 2 && std::get<std::int64_t>(oi->second) > 0)
    inst.open_interest = std::get<std::int64_t>(oi->second);

  bool provisional = false;
  // This machine's clock + 3, as the caller's trusted limit implies it.
  const i128 mark = max_trusted_ft;
  // A trusted limit is recent when it is at most 1 s behind the current one.
  auto recent = [&](std::int64_t when) { return mark - when <= 1; };
  if (t <= max_trusted_ft) {
    inst.trusted = std::make_pair(inst.trusted ? std::max(inst.trusted->first, t) : t, max_trusted_ft);
  } else {
    std::optional<std::int64_t> at;
    // An untrusted time is replaced by the latest of: this instrument's recent trusted time, the
    // caller's recent window, or the estimate capped at t. Example: limit 1003, t 5000, own (1000,
    // 1002), estimate 1001: t becomes 1001. With none, t stays and the candle is provisional.
    if (inst.trusted && recent(inst.trusted->second)) at = inst.trusted->first;
    if (other && recent(other->second) && (!at || other->first > *at)) at = other->first;
    if (estimate && (!at || std::min(*estimate, t) > *at)) at = std::min(*estimate, t);
    if (at) {
      t = *at;
    } else {
      provisional = true;
    }
  }

  std::optional<double> price;
  if (inst.last_price > 0) price = inst.last_price;
  // A per-exchange offset added to UTC midnight, 0 when unset.
  const std::int64_t anchor = anchors_.count(e) ? anchors_.at(e) : 0;

  for (std::size_t i = 0; i < timeframes_.size(); ++i) {
    const TimeframeSpec& spec = timeframes_[i];
    Frame& st = inst.frames[i];
    const std::int64_t p = spec.seconds;
    if (p <= 0) continue;
    const i128 day = 86400 * floor_div(t, 86400) + anchor;
    // Buckets step p seconds from the day's start: t 1000, anchor 0, p 300 gives 900; t 50 with
    // anchor 100 gives -200, since floor division takes the bucket before the anchor.
    const i128 b = day + p * floor_div(t - day, p);
    // A bucket beyond 64 bits (a hostile feed time) makes no candle.
    if (b < std::numeric_limits<std::int64_t>::min() || b > std::numeric_limits<std::int64_t>::max()) continue;
    const auto bucket = static_cast<std::int64_t>(b);
    if (st.provisional && !provisional) {
      // A trusted tick: a provisional candle after it goes, unclosed; closed ones stay closed.
      if (st.current.is_open && st.current.time > bucket) {
        st.current = Slot{};
        st.previous_pending = false;
      }
      st.provisional = false;
    }
    std::int64_t into = bucket;
    // A late tick for a closed or earlier bucket goes into the open candle, or makes nothing if
    // none is open.
    if (bucket <= st.last_closed || (st.current.is_open && st.current.time > bucket)) {
      if (!st.current.is_open) continue;
      into = st.current.time;  // into the candle in progress
    }

    bool opened = false;
    if (!st.current.is_open) {
      // No candle opens without a positive price seen so far.
      if (!price) continue;
      opened = true;
    } else if (st.current.time < into) {
      // A newer bucket closes the open candle as previous, to be emitted once in this tick's
      // batch.
      st.previous = st.current;
      st.previous_pending = true;
      st.last_closed = st.current.time;
      st.current = Slot{};
      opened = true;
    } else {
      st.current.close = *price;
      st.current.high = std::max(st.current.high, *price);
      st.current.low = std::min(st.current.low, *price);
    }
    if (opened) {
      st.current = Slot{};
      st.provisional = provisional;
      st.current.time = bucket;
      st.current.open = st.current.high = st.current.low = st.current.close = *price;
      st.current.is_open = true;
      if (spec.auto_finalize) {
        // Saturated: a deadline beyond 64 bits waits for ever.
        i128 d = static_cast<i128>(bucket) + p + spec.auto_finalize_grace_seconds;
        d = std::min<i128>(d, std::numeric_limits<std::int64_t>::max());
        d = std::max<i128>(d, std::numeric_limits<std::int64_t>::min());
        deadlines_.insert({static_cast<std::int64_t>(d), Deadline{key, i, bucket}});
      }
    }
    const std::int64_t c = inst.cum_volume;
    const std::int64_t r = st.previous.last_cum_volume;
    // After a restarted counter, what the day before held beyond the reference too.
    st.current.volume = r > c ? c + (inst.fell_from > r ? inst.fell_from - r : 0) : c - r;
    st.current.last_cum_volume = c;
    st.current.open_interest = inst.open_interest;
    // Open-interest change against the previous candle's last value.
    st.current.oi_delta = inst.open_interest - st.previous.last_open_interest;
    st.current.last_open_interest = inst.open_interest;

    Batch batch;
    // The closed previous candle comes before the live current one; is_new marks a candle just
    // opened.
    if (opened && st.previous_pending) batch.push_back(candle(inst, p, st.previous, true, spec.live, false));
    if (spec.live) batch.push_back(candle(inst, p, st.current, false, true, opened));
    if (!batch.empty()) out.push_back(std::move(batch));
  }
  return out;
}

std::vector<Batch> Candles::finalize_due(std::int64_t now) {
  std::vector<Batch> out;
  // Pops every deadline at or before `now`, earliest first.
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    const Deadline d = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    auto it = instruments_.find(d.key);
    if (it == instruments_.end() || d.index >= it->second.frames.size()) continue;
    Frame& st = it->second.frames[d.index];
    // Skips deadlines whose candle has since been closed by a newer bucket or replaced.
    if (!st.current.is_open || st.current.time != d.bucket) continue;
    const TimeframeSpec& spec = timeframes_[d.index];
    out.push_back({candle(it->second, spec.seconds, st.current, true, spec.live, false)});
    st.previous = st.current;
    // previous_pending is cleared so on_tick does not emit this candle a second time when the next
    // bucket opens.
    st.previous_pending = false;
    st.last_closed = st.current.time;
    st.current = Slot{};
  }
  return out;
}

}  // namespace korvane::reference
