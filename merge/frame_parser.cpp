#include "merge/frame_parser.hpp"

#include "merge/frame_reader.hpp"
#include "merge/thread_scratch.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <span>

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

namespace korvane::merge {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;

std::optional<std::int64_t> double_to_integer(double x) {
  if (x >= -kTwo63 && x < kTwo63 && x == std::trunc(x)) return static_cast<std::int64_t>(x);
  return std::nullopt;
}

// Optional sign then one or more ASCII digits up to the end, fitting 64 bits.
std::optional<std::int64_t> decimal_integer(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i >= text.size()) return std::nullopt;
  std::uint64_t magnitude = 0;
  if (text.size() - i <= 18) {
    // Eighteen digits cannot pass 2^63: no check per digit.
    for (; i < text.size(); ++i) {
      const auto digit = static_cast<unsigned char>(text[i] - '0');
      if (digit > 9) return std::nullopt;
      magnitude = magnitude * 10 + digit;
    }
    return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  }
  for (; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (magnitude > (UINT64_MAX - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // 0 - magnitude in unsigned arithmetic, then reinterpreted: no signed overflow for 2^63.
    return static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Bits set in `x`. Spelled out: std::popcount becomes a library call on
// x86-64 builds without the POPCNT instruction.
unsigned count_bits(std::uint64_t x) noexcept {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<unsigned>((x * 0x0101010101010101ULL) >> 56);
}

std::string_view string_view_of(const rapidjson::Value& v) { return {v.GetString(), v.GetStringLength()}; }

// An object's members in document order. Members are stored contiguously;
// a span also avoids RapidJSON's iterator comparisons, which C++20 finds
// ambiguous.
std::span<const rapidjson::Value::Member> members(const rapidjson::Value& object) {
  if (object.MemberCount() == 0) return {};
  return {&*object.MemberBegin(), object.MemberCount()};
}

// First member named `name`, or null.
const rapidjson::Value* first_member(const rapidjson::Value& object, std::string_view name) {
  for (const auto& m : members(object)) {
    if (string_view_of(m.name) == name) return &m.value;
  }
  return nullptr;
}

}  // namespace

std::optional<std::int64_t> text_to_integer(std::string_view text) {
  if (auto i = decimal_integer(text)) return i;
  if (auto d = parse_double(text)) return double_to_integer(*d);
  return std::nullopt;
}

std::optional<std::int64_t> json_to_integer(const rapidjson::Value& value) {
  if (value.IsInt64()) return value.GetInt64();
  if (value.IsUint64()) return std::nullopt;  // 2^63 .. 2^64-1
  if (value.IsDouble()) return double_to_integer(value.GetDouble());
  if (value.IsString()) return text_to_integer(string_view_of(value));
  return std::nullopt;
}

std::optional<double> json_to_real(const rapidjson::Value& value) {
  if (value.IsInt64()) return static_cast<double>(value.GetInt64());
  if (value.IsUint64()) return std::nullopt;
  if (value.IsDouble()) {
    const double d = value.GetDouble();
    if (std::isfinite(d)) return d;
    return std::nullopt;
  }
  if (value.IsString()) return parse_double(value.GetString(), value.GetStringLength());
  return std::nullopt;
}

std::optional<std::string> json_to_text(const rapidjson::Value& value) {
  if (value.IsString()) return std::string(value.GetString(), value.GetStringLength());
  if (value.IsInt64()) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.GetInt64());
    return std::string(buf, end);
  }
  if (value.IsBool()) return std::string(value.GetBool() ? "true" : "false");
  return std::nullopt;
}

std::string_view json_string_member(const rapidjson::Value& object, std::string_view name) {
  if (!object.IsObject()) return {};
  const rapidjson::Value* value = first_member(object, name);
  if (value == nullptr || !value->IsString()) return {};
  return string_view_of(*value);
}

namespace {

// The conversions of json_to_integer, json_to_real and json_to_text over a
// collected value.
std::optional<std::int64_t> raw_to_integer(const RawValue& v, const FrameReader& c) {
  switch (v.kind) {
    case RawValue::Kind::Integer: return v.integer;
    case RawValue::Kind::Real: return double_to_integer(v.real);
    case RawValue::Kind::Text: return text_to_integer(c.text(v.offset, v.length));
    default: return std::nullopt;
  }
}

// A member's value converted by schema type, before it is stored: a text
// stays a view (into the frame, or into `scratch`) until it is known to
// differ from what the state holds.
struct Converted {
  FieldValueKind kind = FieldValueKind::None;  // None: unconvertible, clears the field
  std::int64_t integer = 0;
  double real = 0;
  std::string_view text;

  static Converted of_text(std::string_view t) { return {FieldValueKind::Text, 0, 0, t}; }
  static Converted of_integer(std::int64_t i) { return {FieldValueKind::Integer, i, 0, {}}; }
  static Converted of_real(double d) { return {FieldValueKind::Real, 0, d, {}}; }

  FieldValue value() const {
    switch (kind) {
      case FieldValueKind::Text: return FieldValue(std::in_place_index<1>, text);
      case FieldValueKind::Integer: return FieldValue(std::in_place_index<2>, integer);
      case FieldValueKind::Real: return FieldValue(std::in_place_index<3>, real);
      default: return FieldValue();
    }
  }
  bool equals(const FieldValue& v) const {
    switch (kind) {
      case FieldValueKind::Text: {
        const auto* s = std::get_if<1>(&v);
        return s != nullptr && std::string_view(*s) == text;
      }
      case FieldValueKind::Integer: {
        const auto* i = std::get_if<2>(&v);
        return i != nullptr && *i == integer;
      }
      case FieldValueKind::Real: {
        const auto* d = std::get_if<3>(&v);
        return d != nullptr && *d == real;
      }
      default: return v.index() == 0;
    }
  }
  // Writes the value over `dst`, leaving an equal text untouched.
  void store_into(FieldValue& dst) const {
    switch (kind) {
      case FieldValueKind::Text:
        if (auto* s = std::get_if<1>(&dst)) {
          if (std::string_view(*s) != text) s->assign(text);
        } else {
          dst.emplace<1>(text);
        }
        break;
      case FieldValueKind::Integer: dst.emplace<2>(integer); break;
      case FieldValueKind::Real: dst.emplace<3>(real); break;
      default: dst = FieldValue(); break;
    }
  }
};

Converted convert(const RawValue& v, FieldType type, const FrameReader& c, std::array<char, 24>& scratch) {
  switch (type) {
    case FieldType::Integer:
      if (auto i = raw_to_integer(v, c)) return Converted::of_integer(*i);
      return {};
    case FieldType::Real:
      switch (v.kind) {
        case RawValue::Kind::Integer: return Converted::of_real(static_cast<double>(v.integer));
        case RawValue::Kind::Real:
          if (std::isfinite(v.real)) return Converted::of_real(v.real);
          return {};
        case RawValue::Kind::Text:
          if (auto d = parse_double(c.text(v.offset, v.length))) return Converted::of_real(*d);
          return {};
        default: return {};
      }
    case FieldType::Text:
      switch (v.kind) {
        case RawValue::Kind::Text: return Converted::of_text(c.text(v.offset, v.length));
        case RawValue::Kind::Integer: {
          auto [end, ec] = std::to_chars(scratch.data(), scratch.data() + scratch.size(), v.integer);
          return Converted::of_text(std::string_view(scratch.data(), static_cast<std::size_t>(end - scratch.data())));
        }
        case RawValue::Kind::True: return Converted::of_text("true");
        case RawValue::Kind::False: return Converted::of_text("false");
        default: return {};
      }
  }
  return {};
}

}  // namespace

std::optional<FieldMap> parse_frame(const std::string& broker_name, InstrumentStates& instrument_states,
                                    const char* data, std::size_t length, FeedTimeLimit* limit) {
  // Reused per thread: an ordinary frame then costs no heap allocation.
  struct Scratch {
    FrameReader reader;
    std::vector<const RawMember*> last_by_rank;
  };
  thread_local Scratch per_thread;
  Scratch& reused = looked_up_once(per_thread);
  FrameReader& collector = reused.reader;
  if (!collector.read(data, length) || !collector.root_object()) return std::nullopt;
  const std::span<const RawMember> members = collector.members();

  // The first member of a name is the one that counts for "t", "e" and "tk".
  const RawMember* t_member = nullptr;
  const RawMember* e_member = nullptr;
  const RawMember* tk_member = nullptr;
  for (const RawMember& m : members) {
    const std::string_view name = collector.name(m);
    if (name.size() > 2) continue;
    if (name == "t") {
      if (t_member == nullptr) t_member = &m;
    } else if (name == "e") {
      if (e_member == nullptr) e_member = &m;
    } else if (name == "tk") {
      if (tk_member == nullptr) tk_member = &m;
    }
  }
  if (t_member == nullptr || t_member->value.kind != RawValue::Kind::Text) return std::nullopt;
  const std::string_view frame_type = collector.text(t_member->value.offset, t_member->value.length);

  const FieldSchema& schema = field_schema_for(frame_type);
  if (schema.empty()) return std::nullopt;

  auto text_of = [&collector](const RawMember* m) -> std::string_view {
    if (m == nullptr || m->value.kind != RawValue::Kind::Text) return {};
    return collector.text(m->value.offset, m->value.length);
  };
  const InstrumentKeyText key_text(text_of(e_member), text_of(tk_member));
  const std::string_view key = key_text.view();
  const bool depth = !(frame_type == "tf" || frame_type == "tk");

  auto state_it = instrument_states.find(key);
  if (state_it == instrument_states.end()) {
    InstrumentState fresh;
    fresh.depth = depth;
    state_it = instrument_states.emplace(key, std::move(fresh)).first;
  } else if (state_it->second.depth != depth) {
    // A kind switch loses the other kind's fields, even if this frame turns out stale.
    state_it->second.depth = depth;
    state_it->second.fields.clear();
    state_it->second.slots = 0;
    state_it->second.slots_known = true;
  }
  InstrumentState& state = state_it->second;

  // Only the last member of a name decides its outcome (a value or its
  // removal), and the frame time decides first whether the frame is
  // accepted at all, so an accepted frame is applied to the stored state in
  // place, in name order: one forward walk over the stored fields.
  std::vector<const RawMember*>& last_by_rank = reused.last_by_rank;
  last_by_rank.assign(schema.size(), nullptr);
  std::optional<std::int64_t> frame_time;
  for (const RawMember& m : members) {
    const std::string_view name = collector.name(m);
    if (name == "t") continue;
    const FieldSchema::Entry* entry = schema.find(name);
    if (entry == nullptr) continue;
    if (entry->name == FieldName::known(name_id::ft)) {  // no load of the name's record
      if (auto ft = raw_to_integer(m.value, collector)) frame_time = *ft;  // a later valid "ft" wins
      continue;
    }
    last_by_rank[entry->rank] = &m;
  }
  BrokerClock* const clock = limit != nullptr ? limit->clock : nullptr;
  std::int64_t ft = 0;
  if (frame_time) {
    ft = *frame_time;
  } else if (clock == nullptr) {
    ft = static_cast<std::int64_t>(std::time(nullptr));
  } else {
    ft = clock->known ? std::max(state.last_ft, clock->estimate(limit->now)) : limit->now;
  }
  if (limit != nullptr && ft > limit->max_ft) {
    limit->refused = true;
    limit->refused_ft = ft;
    limit->key = key;
    return std::nullopt;
  }
  if (frame_time && state.last_ft > ft) return std::nullopt;
  bool trusted = frame_time.has_value();
  if (clock != nullptr) {
    if (trusted) trusted = clock->judge(ft, limit->now);
    limit->max_trusted_ft = clock->max_trusted_ft(limit->now);
    limit->estimate.reset();
    if (frame_time && !trusted && clock->known) {
      limit->estimate = std::min(ft, std::max(state.last_ft, clock->estimate(limit->now)));
    }
  } else if (trusted && limit != nullptr) {
    trusted = ft <= limit->max_trusted_ft;
  }

  FieldMap& fields = state.fields;
  // Where the state's names are known by slot, a field's position is the
  // number of names stored before it: no name comparisons but one check of
  // the name found there. Anything unexpected falls back to the ordered
  // walk, and the slots are counted again afterwards.
  bool by_slot = schema.has_slots() && state.slots_known &&
                 static_cast<std::size_t>(count_bits(state.slots)) == fields.size();
  // Taken once: a state still shared with an earlier tick is copied here,
  // as its first change would copy it anyway (the meta fields always change).
  FieldMap::storage* items = by_slot ? &fields.edit() : nullptr;
  auto store_by_slot = [&](unsigned slot, FieldName name, const Converted& value) {
    FieldMap::storage& v = *items;
    const std::uint64_t bit = std::uint64_t{1} << slot;
    const auto at = static_cast<std::size_t>(count_bits(state.slots & (bit - 1)));
    const auto where = v.begin() + static_cast<std::ptrdiff_t>(at);
    const bool present = value.kind != FieldValueKind::None;
    if ((state.slots & bit) != 0) {
      if (at >= v.size() || !(where->first == name)) return false;
      if (present) {
        if (!value.equals(where->second)) {
          value.store_into(where->second);
        } else if (value.kind == FieldValueKind::Real) {
          where->second.emplace<3>(value.real);  // equal, but -0.0 and 0.0 are stored as sent
        }
      } else {
        v.erase(where);
        state.slots &= ~bit;
      }
      return true;
    }
    if (!present) return true;  // not stored, nothing to clear
    if (at < v.size() && !(name < where->first)) return false;
    if (at > 0 && !((where - 1)->first < name)) return false;
    v.emplace(where, name, value.value());
    state.slots |= bit;
    return true;
  };

  std::array<char, 24> scratch;
  std::size_t pos = 0;
  for (std::size_t rank = 0; rank < last_by_rank.size(); ++rank) {
    const RawMember* member = last_by_rank[rank];
    if (member == nullptr) continue;
    const FieldSchema::Entry& entry = schema.by_rank(rank);
    const Converted converted = convert(member->value, entry.type, collector, scratch);
    if (by_slot && store_by_slot(entry.slot, entry.name, converted)) continue;
    by_slot = false;
    if (converted.kind != FieldValueKind::None) {
      pos = fields.set_from(pos, entry.name, converted.value());
    } else {
      // An explicit null or an unconvertible value clears what the instrument had.
      pos = fields.erase_from(pos, entry.name);
    }
  }
  auto store = [&](unsigned slot, FieldName name, const Converted& value) {
    if (by_slot && store_by_slot(slot, name, value)) return;
    by_slot = false;
    value.store_into(fields.set(name, FieldValue()));
  };
  store(schema.t_slot(), FieldName::known(name_id::t), Converted::of_text(frame_type));
  store(schema.broker_slot(), FieldName::known(name_id::broker), Converted::of_text(broker_name));
  store(schema.ft_slot(), FieldName::known(name_id::ft), Converted::of_integer(ft));
  if (!by_slot) {
    state.slots = 0;
    state.slots_known = schema.has_slots();
    for (const auto& item : std::as_const(fields)) {
      const int slot = schema.slot_of(item.first.view());
      if (slot < 0) {
        state.slots_known = false;
        break;
      }
      state.slots |= std::uint64_t{1} << slot;
    }
  }
  if (trusted) state.last_ft = ft;
  if (limit != nullptr) {
    limit->ft = ft;
    limit->ft_sent = frame_time.has_value();
  }
  // Shares the stored fields: copied only if either side changes them.
  return fields;
}

}  // namespace korvane::merge
