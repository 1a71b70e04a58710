#include "merge/tick_merge.hpp"

#include "merge/thread_scratch.hpp"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace korvane::merge {

std::size_t FieldPairHash::operator()(const FieldPair& pair) const noexcept {
  const std::uint64_t h = pair.name.std_hash();
  std::uint64_t v = 0;
  switch (pair.value.index()) {
    case 1: v = std::hash<std::string>{}(std::get<1>(pair.value)); break;
    case 2: v = static_cast<std::uint64_t>(std::get<2>(pair.value)); break;
    case 3: {
      const double d = std::get<3>(pair.value);
      v = d == 0.0 ? 0 : std::hash<double>{}(d);  // 0.0 and -0.0 are equal, so hash alike
      break;
    }
    default: break;
  }
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

namespace {

std::array<KindCounts, 2>& broker_counts(MergeRecord& record, std::string_view broker) {
  auto it = record.brokers.find(broker);
  if (it == record.brokers.end()) it = record.brokers.emplace(std::string(broker), std::array<KindCounts, 2>{}).first;
  return it->second;
}

// Forgets every count of the epoch. Entries are kept and emptied, which
// reads exactly like erasing them but keeps their storage for the next epoch.
void start_epoch(MergeRecord& record, std::int64_t ft) {
  record.ft = ft;
  for (auto& [name, kinds] : record.brokers) {
    for (auto& counts : kinds) {
      // Most epochs count nothing: an empty table's clear() still wipes its buckets.
      if (!counts.emitted.empty()) counts.emitted.clear();
      if (!counts.suppressed.empty()) counts.suppressed.clear();
      counts.pending.clear();
    }
  }
}

bool others_emitted(const MergeRecord& record, std::string_view broker, int kind) {
  for (const auto& [name, kinds] : record.brokers) {
    if (name != broker && kinds[kind].any_emitted()) return true;
  }
  return false;
}

void count_emitted(KindCounts& counts, const FieldMap& fields) {
  for (const auto& [name, value] : fields) {
    if (name.is_meta()) continue;
    counts.emitted[FieldPair{name, value}] += 1;
  }
}

// Counts what a broker passed on this second into its `emitted` table.
void settle(KindCounts& counts) {
  for (const FieldMap& fields : counts.pending) count_emitted(counts, fields);
  counts.pending.clear();
}

// record_contribution, deferred. A feed time can stand still for long (a
// broker that repeats the last trade's time while the book moves), so the
// deferred sets are counted once a few have gathered: the counts grow only
// with distinct (field, value) pairs, a list of sets with every tick.
void defer_contribution(MergeRecord& record, std::string_view broker, int kind, const FieldMap& fields) {
  constexpr std::size_t kMaxPending = 8;
  KindCounts& counts = broker_counts(record, broker)[kind];
  if (counts.pending.size() >= kMaxPending) settle(counts);
  counts.pending.push_back(fields);
}

std::uint32_t count_of(const FieldPairCounts& counts, const FieldPair& pair) {
  auto it = counts.find(pair);
  return it == counts.end() ? 0 : it->second;
}

// dst = src, with the common case (same kind of value: a price replaced
// by a price) assigned directly instead of through the variant's visitation.
void assign_value(FieldValue& dst, const FieldValue& src) {
  if (dst.index() == src.index()) {
    switch (src.index()) {
      case 1: *std::get_if<1>(&dst) = *std::get_if<1>(&src); return;
      case 2: *std::get_if<2>(&dst) = *std::get_if<2>(&src); return;
      case 3: *std::get_if<3>(&dst) = *std::get_if<3>(&src); return;
      default: return;
    }
  }
  dst = src;
}

// Stores the market fields of `changes` into `last`; both are sorted by
// name, so one ordered pass places them.
void remember_emitted(SortedFields& last, const FieldMap& changes) {
  std::vector<FieldMap::value_type>& items = last.items;
  std::size_t pos = 0;
  for (const auto& [name, value] : changes) {
    if (name.is_meta()) continue;
    while (pos < items.size() && items[pos].first < name) ++pos;
    if (pos < items.size() && items[pos].first == name) {
      assign_value(items[pos].second, value);
    } else {
      items.emplace(items.begin() + static_cast<std::ptrdiff_t>(pos), name, value);
    }
    ++pos;
  }
}

}  // namespace

void record_contribution(MergeRecord& record, std::string_view broker, int kind, const FieldMap& fields) {
  count_emitted(broker_counts(record, broker)[kind], fields);
}

std::optional<FieldMap> merge_tick(MergeRecords& merge_records, bool single_broker, FieldMap tick) {
  if (single_broker) return tick;

  // The identifying keys, in one pass instead of a search each.
  std::string_view exchange, token, type, broker_name;
  std::int64_t ft = 0;
  for (const auto& [name, value] : std::as_const(tick)) {
    if (!name.is_meta()) continue;
    const auto* text = std::get_if<std::string>(&value);
    switch (name.id()) {
      case name_id::e:
        if (text != nullptr) exchange = *text;
        break;
      case name_id::tk:
        if (text != nullptr) token = *text;
        break;
      case name_id::t:
        if (text != nullptr) type = *text;
        break;
      case name_id::broker:
        if (text != nullptr) broker_name = *text;
        break;
      case name_id::ft:
        if (const auto* i = std::get_if<std::int64_t>(&value)) ft = *i;
        break;
      default: break;
    }
  }
  const InstrumentKeyText key_text(exchange, token);
  const std::string_view key = key_text.view();
  const std::string_view broker = broker_name;
  const int kind = (name_is(type, "tf") || name_is(type, "tk")) ? kTouchline : kDepth;

  auto record_it = merge_records.find(key);
  if (record_it == merge_records.end()) record_it = merge_records.emplace(key, MergeRecord{}).first;
  MergeRecord& record = record_it->second;
  const SortedFields& last = record.last_emitted;

  // Both maps are sorted by name, so one ordered pass compares them. The
  // tick usually shares its fields with the broker's parse state: read it
  // only, and build the change set (meta keys and changed fields) apart.
  // Most ticks of a multi-broker feed repeat what another broker passed on
  // and end here without building anything.
  const FieldMap& in = tick;
  thread_local std::vector<const FieldMap::value_type*> kept_per_thread;
  std::vector<const FieldMap::value_type*>& kept = looked_up_once(kept_per_thread);
  kept.clear();
  bool any_change = false;
  auto pos = last.begin();
  for (const auto& item : in) {
    if (item.first.is_meta()) {
      kept.push_back(&item);
      continue;
    }
    // The two maps mostly hold the same names: try the next one first.
    bool same_name = pos != last.end() && pos->first == item.first;
    if (!same_name) {
      while (pos != last.end() && pos->first < item.first) ++pos;
      same_name = pos != last.end() && pos->first == item.first;
    }
    if (same_name) {
      const bool unchanged = values_equal(pos->second, item.second);
      ++pos;
      if (unchanged) continue;
    }
    kept.push_back(&item);
    any_change = true;
  }
  if (!any_change) return std::nullopt;
  FieldMap changes;
  changes.append_sorted(kept.begin(), kept.end());

  const bool new_record = !record.started;
  record.started = true;

  if (new_record || record.ft < ft) {
    start_epoch(record, ft);
    defer_contribution(record, broker, kind, changes);
  } else if (record.ft > ft) {
    return std::nullopt;
  } else if (!others_emitted(record, broker, kind)) {
    defer_contribution(record, broker, kind, changes);
  } else {
    for (auto& entry : record.brokers) settle(entry.second[kind]);
    KindCounts& own = broker_counts(record, broker)[kind];
    bool kept_any = false;
    changes.erase_if([&](FieldName name, const FieldValue& value) {
      if (name.is_meta()) return false;
      const FieldPair pair{name, value};
      std::uint64_t others = 0;
      for (const auto& [other, kinds] : record.brokers) {
        if (&kinds[kind] != &own) others += count_of(kinds[kind].emitted, pair);
      }
      if (others > 0) {
        auto& suppressed = own.suppressed[pair];
        if (suppressed < others) {
          suppressed += 1;
          return true;
        }
      }
      own.emitted[pair] += 1;
      kept_any = true;
      return false;
    });
    if (!kept_any) return std::nullopt;
  }

  remember_emitted(record.last_emitted, changes);
  return changes;
}

}  // namespace korvane::merge
