#include "merge/frame_parser.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <span>

#include <rapidjson/error/error.h>

namespace korvane::merge {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;

// Buffers the DOM of one frame lives in. Reused across frames on the same
// thread so that an ordinary frame costs no heap allocation; a frame larger
// than the buffers spills into chunks freed with the document.
struct ParseBuffers {
  alignas(8) char values[32 * 1024];
  alignas(8) char stack[8 * 1024];
};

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

std::optional<FieldValue> convert(const rapidjson::Value& value, FieldType type) {
  switch (type) {
    case FieldType::Integer:
      if (auto i = json_to_integer(value)) return FieldValue(std::in_place_index<2>, *i);
      return std::nullopt;
    case FieldType::Real:
      if (auto d = json_to_real(value)) return FieldValue(std::in_place_index<3>, *d);
      return std::nullopt;
    case FieldType::Text:
      if (value.IsString()) return FieldValue(std::in_place_index<1>, value.GetString(), value.GetStringLength());
      if (auto s = json_to_text(value)) return FieldValue(std::in_place_index<1>, std::move(*s));
      return std::nullopt;
  }
  return std::nullopt;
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

std::optional<FieldMap> parse_frame(const std::string& broker_name, InstrumentStates& instrument_states,
                                    LastFtMap& last_ft, const char* data, std::size_t length,
                                    FeedTimeLimit* limit) {
  thread_local ParseBuffers buffers;
  rapidjson::MemoryPoolAllocator<> value_allocator(buffers.values, sizeof buffers.values);
  rapidjson::MemoryPoolAllocator<> stack_allocator(buffers.stack, sizeof buffers.stack);
  using PooledDocument =
      rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>, rapidjson::MemoryPoolAllocator<>>;
  PooledDocument doc(&value_allocator, sizeof buffers.stack / 2, &stack_allocator);
  // Iterative: a deeply nested hostile frame must not overflow the thread's stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(data, length);
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;

  const rapidjson::Value* t_member = first_member(doc, "t");
  if (t_member == nullptr || !t_member->IsString()) return std::nullopt;
  const std::string_view frame_type = string_view_of(*t_member);

  const FieldSchema& schema = field_schema_for(frame_type);
  if (schema.empty()) return std::nullopt;

  thread_local std::string key;
  instrument_key_into(key, json_string_member(doc, "e"), json_string_member(doc, "tk"));
  const bool depth = !(frame_type == "tf" || frame_type == "tk");

  auto state_it = instrument_states.find(std::string_view(key));
  if (state_it == instrument_states.end()) {
    state_it = instrument_states.emplace(key, InstrumentState{depth, {}}).first;
  } else if (state_it->second.depth != depth) {
    // A kind switch loses the other kind's fields, even if this frame turns out stale.
    state_it->second.depth = depth;
    state_it->second.fields.clear();
  }
  InstrumentState& state = state_it->second;

  // The frame time decides first whether the frame is accepted at all, so an
  // accepted frame is applied to the stored state in place and copied once.
  std::optional<std::int64_t> frame_time;
  for (const auto& m : members(doc)) {
    if (string_view_of(m.name) == "ft") {
      if (auto ft = json_to_integer(m.value)) frame_time = *ft;  // a later valid "ft" wins
    }
  }
  const std::int64_t ft = frame_time ? *frame_time : static_cast<std::int64_t>(std::time(nullptr));
  if (limit != nullptr && ft > limit->max_ft) {
    limit->refused = true;
    limit->refused_ft = ft;
    limit->key = key;
    return std::nullopt;
  }
  auto last_it = last_ft.find(std::string_view(key));
  if (last_it != last_ft.end() && last_it->second > ft) return std::nullopt;

  // Only the last member of a name decides its outcome (a value or its
  // removal). Applying the outcomes in name order walks the stored fields
  // front to back once: this state is usually cold in the cache, and a
  // forward walk is what the prefetcher serves best.
  thread_local std::vector<const rapidjson::Value*> last_by_rank;
  last_by_rank.assign(schema.size(), nullptr);
  for (const auto& m : members(doc)) {
    const std::string_view name = string_view_of(m.name);
    if (name == "t" || name == "ft") continue;
    if (const FieldSchema::Entry* entry = schema.find(name)) last_by_rank[entry->rank] = &m.value;
  }
  FieldMap& fields = state.fields;
  std::size_t pos = 0;
  for (std::size_t rank = 0; rank < last_by_rank.size(); ++rank) {
    const rapidjson::Value* value = last_by_rank[rank];
    if (value == nullptr) continue;
    const FieldSchema::Entry& entry = schema.by_rank(rank);
    if (auto converted = convert(*value, entry.type)) {
      pos = fields.set_from(pos, entry.name, std::move(*converted));
    } else {
      // An explicit null or an unconvertible value clears what the instrument had.
      pos = fields.erase_from(pos, entry.name);
    }
  }
  fields.set("t", FieldValue(std::in_place_index<1>, frame_type));
  fields.set("broker", FieldValue(std::in_place_index<1>, broker_name));
  fields.set("ft", FieldValue(std::in_place_index<2>, ft));
  if (last_it != last_ft.end()) {
    last_it->second = ft;
  } else {
    last_ft.emplace(key, ft);
  }
  return fields;
}

}  // namespace korvane::merge
