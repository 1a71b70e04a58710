// Tick records: field values, the ordered field map one tick travels in, the
// per-frame-type field schemas and the identifying ("meta") keys.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::merge {

// Alternative order is part of the contract: the index takes part in
// comparisons and hashing (none, text, integer, real).
using FieldValue = std::variant<std::monostate, std::string, std::int64_t, double>;

enum class FieldValueKind : std::size_t { None = 0, Text = 1, Integer = 2, Real = 3 };

// Byte-wise (unsigned) comparison of field names. Inline: names are one to
// a dozen bytes, where a library memcmp call costs more than the comparison.
constexpr bool name_less(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Whether `name` is the literal `lit`, compared inline (no library call).
template <std::size_t N>
inline bool name_is(std::string_view name, const char (&lit)[N]) noexcept {
  if (name.size() != N - 1) return false;
  for (std::size_t i = 0; i + 1 < N; ++i)
    if (name[i] != lit[i]) return false;
  return true;
}

// The names a tick can carry from any schema, plus "t": numbered once, in
// byte order, so that two of them compare by number.
inline constexpr std::size_t kKnownNameCount = 59;

constexpr std::array<std::string_view, kKnownNameCount> sorted_known_names() {
  std::array<std::string_view, kKnownNameCount> names = {
      "t",   "e",   "tk",  "ts",  "pp",  "ls",  "ti",  "lp",  "pc",  "v",   "o",   "h",          "l",
      "c",   "ap",  "ltt", "ltq", "tbq", "tsq", "lc",  "uc",  "oi",  "poi", "toi", "ml",         "week52_high",
      "week52_low", "ft", "broker", "bq1", "bp1", "bo1", "sq1", "sp1", "so1", "bq2", "bp2", "bo2", "sq2",
      "sp2", "so2", "bq3", "bp3", "bo3", "sq3", "sp3", "so3", "bq4", "bp4", "bo4", "sq4", "sp4", "so4",
      "bq5", "bp5", "bo5", "sq5", "sp5", "so5"};
  std::sort(names.begin(), names.end(), name_less);
  return names;
}

inline constexpr std::array<std::string_view, kKnownNameCount> kKnownNames = sorted_known_names();

// Number of a known name (its position in kKnownNames), for constants.
consteval std::uint16_t known_name_id(std::string_view name) {
  for (std::size_t i = 0; i < kKnownNames.size(); ++i)
    if (kKnownNames[i] == name) return static_cast<std::uint16_t>(i);
  throw "not a known field name";
}

// One interned name. Known names live in a constant table; any other name
// is registered once per process, on first use, and kept until exit.
struct FieldNameRecord {
  std::string_view text;
  std::uint16_t id;  // position in kKnownNames, or kOtherNameId
  bool meta;         // one of the identifying keys (is_meta_key)
};

inline constexpr std::uint16_t kOtherNameId = 0xFFFF;

extern const std::array<FieldNameRecord, kKnownNameCount> kKnownNameRecords;

// A field name, interned: two names are the same name exactly when they
// point at the same record, and two known names compare by their numbers.
// Eight bytes, trivially copied.
class FieldName {
 public:
  FieldName(std::string_view text) : rec_(intern(text)) {}  // NOLINT(google-explicit-constructor)
  FieldName(const char* text) : FieldName(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  FieldName(const std::string& text) : FieldName(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  // The known name numbered `id` (< kKnownNameCount).
  static FieldName known(std::uint16_t id) noexcept { return FieldName(&kKnownNameRecords[id]); }

  std::string_view view() const noexcept { return rec_->text; }
  operator std::string_view() const noexcept { return rec_->text; }  // NOLINT(google-explicit-constructor)
  operator std::string() const { return std::string(rec_->text); }   // NOLINT(google-explicit-constructor)
  std::size_t size() const noexcept { return rec_->text.size(); }
  std::uint16_t id() const noexcept { return rec_->id; }
  bool is_known() const noexcept { return rec_->id != kOtherNameId; }
  bool is_meta() const noexcept { return rec_->meta; }
  // The standard library's hash of the name's text, computed once per name.
  std::size_t std_hash() const noexcept;

  friend bool operator==(FieldName a, FieldName b) noexcept { return a.rec_ == b.rec_; }
  // Byte-wise order of the texts.
  friend bool operator<(FieldName a, FieldName b) noexcept {
    if (a.rec_->id != kOtherNameId && b.rec_->id != kOtherNameId) return a.rec_->id < b.rec_->id;
    return name_less(a.rec_->text, b.rec_->text);
  }

 private:
  explicit constexpr FieldName(const FieldNameRecord* rec) noexcept : rec_(rec) {}
  static const FieldNameRecord* intern(std::string_view text);

  const FieldNameRecord* rec_;
};

// Numbers of the names the road reads by name.
namespace name_id {
inline constexpr std::uint16_t t = known_name_id("t");
inline constexpr std::uint16_t e = known_name_id("e");
inline constexpr std::uint16_t tk = known_name_id("tk");
inline constexpr std::uint16_t ts = known_name_id("ts");
inline constexpr std::uint16_t ft = known_name_id("ft");
inline constexpr std::uint16_t broker = known_name_id("broker");
inline constexpr std::uint16_t lp = known_name_id("lp");
inline constexpr std::uint16_t v = known_name_id("v");
inline constexpr std::uint16_t oi = known_name_id("oi");
}  // namespace name_id

// Lookup by std::string_view without building a std::string. FNV-1a: keys
// here (field names, instrument keys) are short, where it beats a block hash.
// Deliberately not noexcept: libstdc++ then stores each node's hash, so a
// lookup never rehashes the (cache-cold) keys of the nodes it passes.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {
    std::uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    return static_cast<std::size_t>(h);
  }
};
struct StringEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
};

// An ordered map from field name to value, ordered byte-wise by name.
//
// Names are interned (FieldName), so a sorted flat vector of (name, value)
// gives map semantics without a node allocation per field, and finding or
// comparing a name costs a pointer or number comparison.
//
// Copies share their fields until one of them changes (copy on write): the
// parser hands on an instrument's full state and the merge keeps a tick's
// change set for later counting, both without copying every field. Distinct
// FieldMap objects may be used on different threads even while they share.
class FieldMap {
 public:
  using value_type = std::pair<FieldName, FieldValue>;
  using storage = std::vector<value_type>;
  using iterator = storage::iterator;
  using const_iterator = storage::const_iterator;

  FieldMap() noexcept = default;
  FieldMap(std::initializer_list<value_type> init);
  FieldMap(const FieldMap& other) noexcept : rep_(other.rep_) {
    if (rep_ != nullptr) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  FieldMap(FieldMap&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  FieldMap& operator=(const FieldMap& other) noexcept {
    FieldMap(other).swap(*this);
    return *this;
  }
  FieldMap& operator=(FieldMap&& other) noexcept {
    FieldMap(std::move(other)).swap(*this);
    return *this;
  }
  ~FieldMap() { release(rep_); }
  void swap(FieldMap& other) noexcept { std::swap(rep_, other.rep_); }

  const_iterator begin() const noexcept { return items().begin(); }
  const_iterator end() const noexcept { return items().end(); }
  // Mutable iteration first takes a private copy of shared fields.
  iterator begin() { return own().begin(); }
  iterator end() { return own().end(); }
  std::size_t size() const noexcept { return rep_ == nullptr ? 0 : rep_->items.size(); }
  bool empty() const noexcept { return size() == 0; }
  void clear() noexcept;
  void reserve(std::size_t n) { own().reserve(n); }

  // Value stored under `name`, or null.
  const FieldValue* find(FieldName name) const noexcept;
  FieldValue* find(FieldName name);
  bool contains(FieldName name) const noexcept { return find(name) != nullptr; }

  // Stores `value` under `name`, replacing what was there.
  FieldValue& set(FieldName name, FieldValue value);
  // Appends the fields `*first` .. `*(last - 1)`, whose names ascend and sort
  // after every stored name (the caller picked them from another map, in
  // its order).
  template <class It>
  void append_sorted(It first, It last) {
    storage& v = own();
    v.reserve(v.size() + static_cast<std::size_t>(last - first));
    for (; first != last; ++first) v.push_back(**first);
  }

  // Removes `name`; returns whether it was present.
  bool erase(FieldName name);
  // For a caller that walks names in ascending order: the same as set and
  // erase, searching forward from position `from`, below which every stored
  // name sorts before `name`. Both return where the search ended, the
  // `from` of the caller's next, greater name.
  std::size_t set_from(std::size_t from, FieldName name, FieldValue value);
  std::size_t erase_from(std::size_t from, FieldName name);
  // Removes every field for which pred(name, value) holds; keeps the order.
  template <class Pred>
  void erase_if(Pred pred) {
    if (empty()) return;
    std::erase_if(own(), [&](const value_type& item) { return pred(item.first, item.second); });
  }

  // By position (0 <= i < size(), for insert_at i <= size()): for a caller
  // that already knows where a name is or belongs. The order stays the
  // caller's responsibility.
  const value_type& item_at(std::size_t i) const noexcept { return items()[i]; }
  FieldValue& value_at(std::size_t i) { return own()[i].second; }
  void insert_at(std::size_t i, FieldName name, FieldValue value) {
    storage& v = own();
    v.emplace(v.begin() + static_cast<std::ptrdiff_t>(i), name, std::move(value));
  }
  void erase_at(std::size_t i) {
    storage& v = own();
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // The fields themselves, private to this map (copied first when shared),
  // for a caller that edits many of them by position: valid until the map
  // is next copied, assigned or changed through another member. The order
  // stays the caller's responsibility.
  storage& edit() { return own(); }

  friend bool operator==(const FieldMap& a, const FieldMap& b) {
    return a.rep_ == b.rep_ || a.items() == b.items();
  }

 private:
  struct Rep {
    std::atomic<std::uint32_t> refs{1};
    storage items;
  };

  struct RepPool;
  // Reps come from and go back to a small per-thread pool: a change set is
  // made for most merged ticks and released a second later, and a pooled
  // Rep keeps its capacity.
  static Rep* acquire_rep();
  static void recycle(Rep* rep) noexcept;
  static void release(Rep* rep) noexcept {
    if (rep != nullptr && rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) recycle(rep);
  }
  const storage& items() const noexcept {
    static const storage kEmpty;
    return rep_ == nullptr ? kEmpty : rep_->items;
  }
  // The fields, private to this map (copied first when shared).
  storage& own() {
    if (rep_ == nullptr) {
      rep_ = acquire_rep();
    } else if (rep_->refs.load(std::memory_order_acquire) != 1) {
      Rep* copy = acquire_rep();
      try {
        copy->items = rep_->items;
      } catch (...) {
        recycle(copy);
        throw;
      }
      release(std::exchange(rep_, copy));
    }
    return rep_->items;
  }
  std::size_t lower_bound(FieldName name) const noexcept;
  std::size_t lower_bound_from(std::size_t from, FieldName name) const noexcept;

  Rep* rep_ = nullptr;
};


enum class FieldType : std::uint8_t { Text = 0, Integer = 1, Real = 2 };

// A hash map from member name to FieldType (open addressing: it is read for
// every member of every frame).
class FieldSchema {
 public:
  struct Entry {
    FieldName name;
    FieldType type;
    std::uint16_t rank;  // position among the schema's names in byte order
    std::uint8_t slot;   // position among the slot names (below), or kNoSlot
  };
  static constexpr std::uint8_t kNoSlot = 0xFF;
  static constexpr std::size_t kMaxSlots = 64;

  // Adds `name` unless present.
  void emplace(std::string_view name, FieldType type);
  const Entry* find(std::string_view name) const noexcept;
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  // The entry of rank `rank` (0 <= rank < size()).
  const Entry& by_rank(std::size_t rank) const noexcept { return entries_[by_rank_[rank]]; }

  // Slots: every name a parse state of this schema's frame kind can hold
  // ("t" included), numbered in byte order, so that a state can record the
  // names it holds as bits and find a name's position by counting them.
  // `names` must be sorted byte-wise, hold every name of this schema, and
  // number at most kMaxSlots.
  void set_slots(std::vector<std::string> names);
  bool has_slots() const noexcept { return !slot_names_.empty(); }
  // Slot of `name`, or -1 when it has none.
  int slot_of(std::string_view name) const noexcept;
  unsigned t_slot() const noexcept { return t_slot_; }
  // Slots of "broker" and "ft", which every schema holds.
  unsigned broker_slot() const noexcept { return broker_slot_; }
  unsigned ft_slot() const noexcept { return ft_slot_; }

 private:
  void rebuild();

  std::vector<std::string> slot_names_;
  unsigned t_slot_ = 0;
  unsigned broker_slot_ = 0;
  unsigned ft_slot_ = 0;

  // One probe position of the open-addressing table: the name's first eight
  // bytes packed into a word and its length, kept beside the entry's index,
  // so that a miss or a short name is decided without leaving the table.
  struct Probe {
    std::uint64_t prefix = 0;
    std::int16_t entry = -1;  // index into entries_, -1 when free
    std::uint16_t length = 0;
  };

  std::vector<Entry> entries_;
  std::vector<Probe> probes_;  // size a power of two
  std::vector<std::uint16_t> by_rank_;
};

// Schema of the frame type "tf", "tk", "df" or "dk"; the empty schema for
// anything else (exact, case-sensitive comparison).
const FieldSchema& field_schema_for(std::string_view frame_type);
void build_touchline_schema(FieldSchema& schema);
void build_depth_schema(FieldSchema& schema);

// Keys that identify a tick rather than carry market data.
extern const std::set<std::string, std::less<>> kMetaKeys;
// Those six and "ml". Inline: the merge asks for every field of every tick.
inline bool is_meta_key(std::string_view key) noexcept {
  // Decide by length first, no set lookup.
  switch (key.size()) {
    case 1: return key[0] == 't' || key[0] == 'e';
    case 2: return name_is(key, "tk") || name_is(key, "ft") || name_is(key, "ts") || name_is(key, "ml");
    case 6: return name_is(key, "broker");
    default: return false;
  }
}

// The same as a == b (same alternative, equal content), without the
// library's generic visitation.
inline bool values_equal(const FieldValue& a, const FieldValue& b) noexcept {
  if (a.index() != b.index()) return false;
  switch (a.index()) {
    case 1: return *std::get_if<1>(&a) == *std::get_if<1>(&b);
    case 2: return *std::get_if<2>(&a) == *std::get_if<2>(&b);
    case 3: return *std::get_if<3>(&a) == *std::get_if<3>(&b);
    default: return true;
  }
}

// Locale-independent decimal text to a finite double; see the tests for the
// accepted forms.
std::optional<double> parse_double(const char* text, std::size_t length);
inline std::optional<double> parse_double(std::string_view text) {
  return parse_double(text.data(), text.size());
}

// Text stored under `key`, or `fallback` when absent or not text.
std::string get_string(const FieldMap& map, FieldName key, const std::string& fallback);
// Borrowing variants for hot paths.
std::string_view get_text_view(const FieldMap& map, FieldName key) noexcept;
std::optional<std::int64_t> get_integer(const FieldMap& map, FieldName key) noexcept;
std::optional<double> get_real(const FieldMap& map, FieldName key) noexcept;

// Exchange, "|", token: the key of every per-instrument table.
std::string instrument_key(std::string_view exchange, std::string_view token);
void instrument_key_into(std::string& out, std::string_view exchange, std::string_view token);

}  // namespace korvane::merge
