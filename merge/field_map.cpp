/*
 * Turns field names into shared records, keeps a per-thread pool of FieldMap representations, and
 * implements FieldMap as a vector kept sorted by name. It also builds the per-frame-kind schemas
 * with their probe tables and slot numbers, and parses decimal text. Known names resolve through a
 * constant table built at compile time; any other name goes into a registry that lives as long as
 * the process. Schemas are built once, on the first request for a frame kind, and are then only
 * read.
 */
#include "merge/field_map.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

namespace korvane::merge {

namespace {

// The names whose records are flagged meta in make_known_records; the set kMetaKeys below has no
// "ml".
constexpr bool meta_name(std::string_view n) {
  return n == "t" || n == "e" || n == "tk" || n == "broker" || n == "ft" || n == "ts" || n == "ml";
}

// Record i carries known name i, id i and its meta flag, so kKnownNameRecords[n] is the record of
// kKnownNames[n].
constexpr std::array<FieldNameRecord, kKnownNameCount> make_known_records() {
  std::array<FieldNameRecord, kKnownNameCount> records{};
  for (std::size_t i = 0; i < kKnownNameCount; ++i)
    records[i] = FieldNameRecord{kKnownNames[i], static_cast<std::uint16_t>(i), meta_name(kKnownNames[i])};
  return records;
}

// Known names differ in length or in their first, middle or last byte:
// hashing those four finds a name's number with one multiplication.
constexpr std::size_t kKnownSlotCount = 256;
constexpr std::uint8_t kFreeSlot = 0xFF;

// The length sits in the low bits and the first, middle and last bytes above it; multiplying by
// the 64-bit golden-ratio constant and keeping the top 8 bits gives a slot in 0..255. An empty
// name hashes to slot 0.
constexpr std::size_t known_hash(std::string_view name) noexcept {
  if (name.empty()) return 0;
  const auto at = [&name](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(name[i])); };
  const std::uint64_t key = name.size() | at(0) << 8 | at(name.size() / 2) << 16 | at(name.size() - 1) << 24;
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 56);
}

// Open addressing with linear probing: a taken slot moves on to the next one, wrapping. This needs
// fewer than 255 known names, because 0xFF marks a free slot and a full table would never stop
// probing.
constexpr std::array<std::uint8_t, kKnownSlotCount> make_known_slots() {
  std::array<std::uint8_t, kKnownSlotCount> slots{};
  for (auto& s : slots) s = kFreeSlot;
  for (std::size_t n = 0; n < kKnownNameCount; ++n) {
    std::size_t i = known_hash(kKnownNames[n]) % kKnownSlotCount;
    while (slots[i] != kFreeSlot) i = (i + 1) % kKnownSlotCount;
    slots[i] = static_cast<std::uint8_t>(n);
  }
  return slots;
}

// constinit: the table exists before any dynamic initialiser runs, so an intern during static
// initialisation already finds it.
constinit const std::array<std::uint8_t, kKnownSlotCount> kKnownSlots = make_known_slots();

// Names outside the schemas (only ever set through the FieldMap interface,
// never by the parser): registered once and kept for the process's life,
// so that a name's record outlives every map that holds it.
const FieldNameRecord* intern_other(std::string_view text) {
  // The record's text views the string held in the same object, and the object is never freed, so
  // the view stays valid.
  struct Other {
    std::string text;
    FieldNameRecord record;
  };
  static std::mutex mutex;
  // Allocated and never destroyed: records stay readable even while other statics are being
  // destroyed.
  static auto* registry = new std::map<std::string, const Other*, std::less<>>();
  // Any thread may intern a new name.
  std::lock_guard lock(mutex);
  auto it = registry->find(text);
  if (it == registry->end()) {
    auto* other = new Other{std::string(text), {}};
    other->record = FieldNameRecord{other->text, kOtherNameId, false};
    it = registry->emplace(other->text, other).first;
  }
  return &it->second->record;
}

}  // namespace

constinit const std::array<FieldNameRecord, kKnownNameCount> kKnownNameRecords = make_known_records();

const FieldNameRecord* FieldName::intern(std::string_view text) {
  // Probes from the name's hash until it reaches a free slot. A name that is not known may pass
  // several taken slots first, and each of them costs one full comparison.
  for (std::size_t i = known_hash(text) % kKnownSlotCount;; i = (i + 1) % kKnownSlotCount) {
    const std::uint8_t n = kKnownSlots[i];
    if (n == kFreeSlot) break;
    if (StringEqual{}(kKnownNames[n], text)) return &kKnownNameRecords[n];
  }
  return intern_other(text);
}

// A known name's hash is computed once per id. It equals std::hash of its text, so known and other
// names hash the same way.
std::size_t FieldName::std_hash() const noexcept {
  static const std::array<std::size_t, kKnownNameCount> known = [] {
    std::array<std::size_t, kKnownNameCount> h{};
    for (std::size_t i = 0; i < kKnownNameCount; ++i) h[i] = std::hash<std::string_view>{}(kKnownNames[i]);
    return h;
  }();
  return is_known() ? known[rec_->id] : std::hash<std::string_view>{}(rec_->text);
}

namespace {

// Trivially destructible: readable while the thread's other locals are
// destroyed, after its pool is gone.
thread_local bool rep_pool_gone = false;

}  // namespace

// The reps of one thread that are free for reuse: at most kMaxReps of them, each holding a vector
// of at most kMaxCapacity items.
struct FieldMap::RepPool {
  static constexpr std::size_t kMaxReps = 64;
  static constexpr std::size_t kMaxCapacity = 64;  // larger maps are freed, not kept
  std::vector<Rep*> reps;
  // The flag is set first, so recycle and acquire_rep called from thread-locals destroyed later
  // bypass the pool and use plain delete and new.
  ~RepPool() {
    rep_pool_gone = true;
    for (Rep* rep : reps) delete rep;
  }
  static RepPool& local() {
    static thread_local RepPool pool;
    return pool;
  }
};

// A pooled rep was cleared when it was recycled; it only needs its count reset to one owner.
FieldMap::Rep* FieldMap::acquire_rep() {
  if (!rep_pool_gone) {
    RepPool& pool = RepPool::local();
    if (!pool.reps.empty()) {
      Rep* rep = pool.reps.back();
      pool.reps.pop_back();
      rep->refs.store(1, std::memory_order_relaxed);
      return rep;
    }
    // Reserving kMaxReps up front lets recycle push a rep without allocating, which a noexcept
    // function needs.
    if (pool.reps.capacity() < RepPool::kMaxReps) pool.reps.reserve(RepPool::kMaxReps);  // recycle never allocates
  }
  return new Rep;
}

void FieldMap::recycle(Rep* rep) noexcept {
  if (!rep_pool_gone && rep->items.capacity() <= RepPool::kMaxCapacity) {
    RepPool& pool = RepPool::local();
    // Never grows the pool: when it is full, the rep is deleted.
    if (pool.reps.size() < pool.reps.capacity()) {
      rep->items.clear();
      pool.reps.push_back(rep);
      return;
    }
  }
  delete rep;
}

// Goes through set, so items end up sorted and a repeated name keeps its last value.
FieldMap::FieldMap(std::initializer_list<value_type> init) {
  own().reserve(init.size());
  for (const auto& item : init) set(item.first, item.second);
}

// A sole owner keeps its rep and its capacity. A shared rep is released instead, which leaves this
// map empty without touching the other holders.
void FieldMap::clear() noexcept {
  if (rep_ == nullptr) return;
  if (rep_->refs.load(std::memory_order_acquire) == 1) {
    rep_->items.clear();  // keeps the capacity for the next fields
  } else {
    release(std::exchange(rep_, nullptr));
  }
}

// Binary search: the index of the first item not below `name` in FieldName's order, which is
// size() when every item is below it.
std::size_t FieldMap::lower_bound(FieldName name) const noexcept {
  const storage& v = items();
  return static_cast<std::size_t>(
      std::lower_bound(v.begin(), v.end(), name,
                       [](const value_type& item, FieldName n) { return item.first < n; }) -
      v.begin());
}

const FieldValue* FieldMap::find(FieldName name) const noexcept {
  const storage& v = items();
  const std::size_t i = lower_bound(name);
  return (i < v.size() && v[i].first == name) ? &v[i].second : nullptr;
}

// A miss returns before own() is called, so a failed lookup leaves the representation as it was.
FieldValue* FieldMap::find(FieldName name) {
  const std::size_t i = lower_bound(name);
  if (i >= size() || !(items()[i].first == name)) return nullptr;
  return &own()[i].second;
}

// Replaces the value in place, or inserts at the sorted position. The reference it returns holds
// only until the next change to the map.
FieldValue& FieldMap::set(FieldName name, FieldValue value) {
  const std::size_t i = lower_bound(name);
  storage& v = own();
  if (i < v.size() && v[i].first == name) {
    v[i].second = std::move(value);
    return v[i].second;
  }
  return v.emplace(v.begin() + static_cast<std::ptrdiff_t>(i), name, std::move(value))->second;
}

// A linear scan from `from`, for callers that set names in ascending order and resume where the
// last one landed. It is correct only when every item before `from` sorts below `name`. A `from`
// past the end is clamped to size().
std::size_t FieldMap::lower_bound_from(std::size_t from, FieldName name) const noexcept {
  const storage& v = items();
  std::size_t pos = from < v.size() ? from : v.size();
  while (pos < v.size() && v[pos].first < name) ++pos;
  return pos;
}

// Returns the name's index. The caller can pass it as `from` for the next, larger name, so that
// setting n names in order costs one pass.
std::size_t FieldMap::set_from(std::size_t from, FieldName name, FieldValue value) {
  const std::size_t pos = lower_bound_from(from, name);
  storage& v = own();
  if (pos < v.size() && v[pos].first == name) {
    v[pos].second = std::move(value);
  } else {
    v.emplace(v.begin() + static_cast<std::ptrdiff_t>(pos), name, std::move(value));
  }
  return pos;
}

// Returns the position whether or not the name was there; after an erase it is the index of the
// following item.
std::size_t FieldMap::erase_from(std::size_t from, FieldName name) {
  const std::size_t pos = lower_bound_from(from, name);
  if (pos < size() && items()[pos].first == name) {
    storage& v = own();
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  return pos;
}

bool FieldMap::erase(FieldName name) {
  const std::size_t i = lower_bound(name);
  if (i >= size() || !(items()[i].first == name)) return false;
  storage& v = own();
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

namespace {

// The first eight bytes of `name` as one word (zeros past its end), read
// with at most two loads: names have no NUL bytes, so the word and the
// length tell any two names of up to eight bytes apart.
std::uint64_t name_prefix(std::string_view name) noexcept {
  // For 4 to 7 bytes, the two 4-byte loads overlap and the bytes they share are equal. For
  // "abcdef" (n = 6), lo holds a,b,c,d in bytes 0 to 3 and hi, shifted 16 bits, holds c,d,e,f in
  // bytes 2 to 5: their OR is abcdef, with zeros above. The 2 and 3 byte case works the same way.
  const char* p = name.data();
  const std::size_t n = name.size();
  if (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | static_cast<std::uint64_t>(hi) << (8 * (n - 4));
  }
  if (n >= 2) {
    std::uint16_t lo, hi;
    std::memcpy(&lo, p, 2);
    std::memcpy(&hi, p + n - 2, 2);
    return lo | static_cast<std::uint64_t>(hi) << (8 * (n - 2));
  }
  return n == 1 ? static_cast<unsigned char>(p[0]) : 0;
}

// Keeps the top 24 bits of the product; callers mask the result down to the table size.
std::size_t schema_hash(std::uint64_t prefix, std::size_t length) noexcept {
  return static_cast<std::size_t>(((prefix + length) * 0x9E3779B97F4A7C15ULL) >> 40);
}

}  // namespace

// A repeated name keeps its first type. Each addition rebuilds the whole table, which is
// acceptable because schemas are built once.
void FieldSchema::emplace(std::string_view name, FieldType type) {
  if (find(name) != nullptr) return;
  entries_.push_back(Entry{FieldName(name), type, 0, kNoSlot});
  rebuild();
}

// With no entries there is no table. The loop ends because rebuild leaves at least half the probes
// free. A name of up to eight bytes is matched by its prefix and length alone (see name_prefix); a
// longer one is compared in full.
const FieldSchema::Entry* FieldSchema::find(std::string_view name) const noexcept {
  if (probes_.empty()) return nullptr;
  const std::uint64_t prefix = name_prefix(name);
  const std::size_t mask = probes_.size() - 1;
  for (std::size_t i = schema_hash(prefix, name.size()) & mask;; i = (i + 1) & mask) {
    const Probe& probe = probes_[i];
    if (probe.entry < 0) return nullptr;
    if (probe.prefix != prefix || probe.length != name.size()) continue;
    const Entry& entry = entries_[static_cast<std::size_t>(probe.entry)];
    if (name.size() <= 8 || StringEqual{}(entry.name.view(), name)) return &entry;
  }
}

void FieldSchema::rebuild() {
  // At most half full, so probes stay short and a free slot always exists.
  std::size_t capacity = 16;
  while (capacity < entries_.size() * 2) capacity *= 2;
  probes_.assign(capacity, Probe{});
  for (std::size_t e = 0; e < entries_.size(); ++e) {
    const std::string_view name = entries_[e].name.view();
    const std::uint64_t prefix = name_prefix(name);
    std::size_t i = schema_hash(prefix, name.size()) & (capacity - 1);
    while (probes_[i].entry >= 0) i = (i + 1) & (capacity - 1);
    probes_[i] = Probe{prefix, static_cast<std::int16_t>(e), static_cast<std::uint16_t>(name.size())};
  }
  by_rank_.resize(entries_.size());
  // An entry's rank is the number of names that sort below it, and by_rank_ maps each rank back to
  // its entry. Names are distinct, so ranks are distinct.
  for (std::size_t e = 0; e < entries_.size(); ++e) {
    std::size_t rank = 0;
    for (const Entry& other : entries_) rank += other.name < entries_[e].name ? 1 : 0;
    entries_[e].rank = static_cast<std::uint16_t>(rank);
    by_rank_[rank] = static_cast<std::uint16_t>(e);
  }
}

// `names` must be sorted with name_less. An entry is given the position where its name falls in
// that list. Beyond kMaxSlots, entries keep the slot they already had.
void FieldSchema::set_slots(std::vector<std::string> names) {
  if (names.size() > kMaxSlots) return;  // no slots: states then take the general path
  for (Entry& e : entries_) {
    const int slot =
        static_cast<int>(std::lower_bound(names.begin(), names.end(), e.name.view(), name_less) - names.begin());
    e.slot = static_cast<std::uint8_t>(slot);
  }
  slot_names_ = std::move(names);
  // slot_of returns -1 for a name that is not in the list, which the cast stores as the largest
  // unsigned value.
  t_slot_ = static_cast<unsigned>(slot_of("t"));
  broker_slot_ = static_cast<unsigned>(slot_of("broker"));
  ft_slot_ = static_cast<unsigned>(slot_of("ft"));
}

int FieldSchema::slot_of(std::string_view name) const noexcept {
  auto it = std::lower_bound(slot_names_.begin(), slot_names_.end(), name, name_less);
  if (it == slot_names_.end() || !StringEqual{}(*it, name)) return -1;
  return static_cast<int>(it - slot_names_.begin());
}

namespace {

void add_keys(FieldSchema& schema, std::initializer_list<std::pair<const char*, FieldType>> keys) {
  for (const auto& [name, type] : keys) schema.emplace(name, type);
}

// Short forms that keep the key tables below on few lines.
constexpr FieldType T = FieldType::Text;
constexpr FieldType I = FieldType::Integer;
constexpr FieldType R = FieldType::Real;

}  // namespace

void build_touchline_schema(FieldSchema& schema) {
  add_keys(schema, {{"e", T},   {"tk", T},  {"lp", R},  {"pc", R},  {"v", I},   {"o", R},      {"h", R},
                    {"l", R},   {"c", R},   {"ap", R},  {"oi", I},  {"poi", I}, {"toi", I},    {"bq1", I},
                    {"bp1", R}, {"sq1", I}, {"sp1", R}, {"ft", I},  {"broker", T}});
}

void build_depth_schema(FieldSchema& schema) {
  add_keys(schema, {{"e", T},   {"tk", T},  {"ts", T},  {"pp", T},  {"ls", T},   {"ti", T},  {"lp", R},
                    {"pc", R},  {"v", I},   {"o", R},   {"h", R},   {"l", R},    {"c", R},   {"ap", R},
                    {"ltt", T}, {"ltq", I}, {"tbq", I}, {"tsq", I}, {"lc", R},   {"uc", R},  {"oi", I},
                    {"poi", I}, {"toi", I}, {"ft", I},  {"broker", T}});
  // Five levels of six fields each (bid and sell quantity, price, orders): 30 names added to the
  // fixed list.
  for (char level = '1'; level <= '5'; ++level) {
    const std::string n(1, level);
    schema.emplace("bq" + n, I);
    schema.emplace("bp" + n, R);
    schema.emplace("bo" + n, I);
    schema.emplace("sq" + n, I);
    schema.emplace("sp" + n, R);
    schema.emplace("so" + n, I);
  }
}

namespace {

// The acknowledgement frame's schema: the touchline names plus ts, pp, ti and ls.
FieldSchema touchline_ack_schema() {
  FieldSchema s;
  build_touchline_schema(s);
  add_keys(s, {{"ts", T}, {"pp", I}, {"ti", R}, {"ls", I}});
  return s;
}

FieldSchema depth_ack_schema() {
  FieldSchema s;
  build_depth_schema(s);
  add_keys(s, {{"ml", T}, {"week52_high", R}, {"week52_low", R}});
  return s;
}

// The names a parse state of one frame kind can hold: those of the kind's
// wider schema (the acknowledgement's), and "t".
std::vector<std::string> state_names(const FieldSchema& widest) {
  // "t" is added because parse states hold it even though no schema lists it.
  std::vector<std::string> names{"t"};
  for (const auto& e : widest.entries()) names.emplace_back(e.name.view());
  std::sort(names.begin(), names.end(), name_less);
  return names;
}

FieldSchema with_slots(FieldSchema s, const FieldSchema& widest) {
  s.set_slots(state_names(widest));
  return s;
}

}  // namespace

// Each schema is a function-local static, built once on first use, which C++ makes thread-safe.
// "tf" takes its slots from the "tk" schema (and "df" from "dk"), so both frames of one kind
// number their slots alike. An unknown frame type gets an empty schema, in which every find
// returns null.
const FieldSchema& field_schema_for(std::string_view frame_type) {
  if (frame_type == "tf") {
    static const FieldSchema tf = [] {
      FieldSchema s;
      build_touchline_schema(s);
      return with_slots(std::move(s), touchline_ack_schema());
    }();
    return tf;
  }
  if (frame_type == "tk") {
    static const FieldSchema tk = [] {
      FieldSchema s = touchline_ack_schema();
      // `s` is copied into the first parameter and also read as the widest schema, so the schema's
      // slots come from its own names.
      return with_slots(s, s);
    }();
    return tk;
  }
  if (frame_type == "df") {
    static const FieldSchema df = [] {
      FieldSchema s;
      build_depth_schema(s);
      return with_slots(std::move(s), depth_ack_schema());
    }();
    return df;
  }
  if (frame_type == "dk") {
    static const FieldSchema dk = [] {
      FieldSchema s = depth_ack_schema();
      return with_slots(s, s);
    }();
    return dk;
  }
  static const FieldSchema empty;
  return empty;
}

const std::set<std::string, std::less<>> kMetaKeys{"t", "e", "tk", "broker", "ft", "ts"};

namespace {

// Prices arrive as short plain decimals ("2456.35"). With at most fifteen
// digits the mantissa and the power of ten are exact doubles, and one
// division by it is correctly rounded, so this gives the library's result
// without its general machinery; anything else goes to the library.
std::optional<double> plain_decimal(const char* first, const char* last) {
  // Worked example: for "2456.35", mantissa = 245635 and fraction_digits = 2, so 245635 / 1e2 =
  // 2456.35. A lone "-" or "." has no digits and goes to the library. "12." reads as 12.
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const bool negative = first != last && *first == '-';
  if (negative) ++first;
  auto is_digit = [](char c) { return static_cast<unsigned char>(c - '0') < 10; };
  std::uint64_t mantissa = 0;
  const char* p = first;
  for (; p != last && is_digit(*p); ++p) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
  std::ptrdiff_t digits = p - first;
  std::ptrdiff_t fraction_digits = 0;
  if (p != last && *p == '.') {
    const char* fraction = ++p;
    for (; p != last && is_digit(*p); ++p) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
    fraction_digits = p - fraction;
    digits += fraction_digits;
  }
  // Also when a long run of digits wrapped the mantissa: it is not used then.
  if (p != last || digits == 0 || digits > 15) return std::nullopt;
  // At most fifteen digits is below 2^53, so the conversion to double is exact.
  double value = static_cast<double>(mantissa);
  if (fraction_digits > 0) value /= kPow10[fraction_digits];
  return negative ? -value : value;
}

}  // namespace

// from_chars accepts no leading '+', so one '+' is dropped, except before another sign: "+-1"
// keeps it and fails. Exponents, hex floats and inputs of more than fifteen digits take the
// from_chars path. Trailing characters, infinities and NaN give nothing.
std::optional<double> parse_double(const char* text, std::size_t length) {
  if (length == 0) return std::nullopt;
  const char* first = text;
  const char* last = text + length;
  if (length >= 2 && first[0] == '+' && first[1] != '+' && first[1] != '-') ++first;
  if (auto fast = plain_decimal(first, last)) return fast;
  double value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// A present value that is not text also gives `fallback`.
std::string get_string(const FieldMap& map, FieldName key, const std::string& fallback) {
  const FieldValue* v = map.find(key);
  if (v == nullptr) return fallback;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return fallback;
}

// The view points into the map's value, so it is valid only until that value changes or the map is
// destroyed.
std::string_view get_text_view(const FieldMap& map, FieldName key) noexcept {
  const FieldValue* v = map.find(key);
  if (v == nullptr) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return {};
}

std::optional<std::int64_t> get_integer(const FieldMap& map, FieldName key) noexcept {
  const FieldValue* v = map.find(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  return std::nullopt;
}

std::optional<double> get_real(const FieldMap& map, FieldName key) noexcept {
  const FieldValue* v = map.find(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* d = std::get_if<double>(v)) return *d;
  return std::nullopt;
}

// Builds "exchange|token" in place, reusing the capacity of `out`.
void instrument_key_into(std::string& out, std::string_view exchange, std::string_view token) {
  out.clear();
  out.reserve(exchange.size() + 1 + token.size());
  out.append(exchange);
  out.push_back('|');
  out.append(token);
}

std::string instrument_key(std::string_view exchange, std::string_view token) {
  std::string key;
  instrument_key_into(key, exchange, token);
  return key;
}

}  // namespace korvane::merge
