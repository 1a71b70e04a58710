#include "merge/tick_merge.hpp"

#include "merge/thread_scratch.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace korvane::merge {

std::vector<PassPlace>& MergeRecord::places_of(std::string_view broker, int kind) {
  BrokerPlaces* found = nullptr;
  for (BrokerPlaces& b : brokers) {
    if (StringEqual{}(b.name, broker)) {
      found = &b;
      break;
    }
  }
  if (found == nullptr) found = &brokers.emplace_back(BrokerPlaces{std::string(broker), {}});
  std::vector<PassPlace>& places = found->places[kind];
  if (places.empty()) places.resize(kKnownNameCount);
  return places;
}

namespace {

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

// One of the broker's own changes: a market field of the tick.
struct OwnChange {
  const FieldMap::value_type* item;
  bool passed;
};

// Stores the passed fields into `last`.
void remember_emitted(SortedFields& last, std::span<const OwnChange> changes) {
  std::vector<FieldMap::value_type>& items = last.items;
  bool first_passes = false;
  for (const OwnChange& change : changes) {
    if (!change.passed) continue;
    const auto& [name, value] = *change.item;
    const std::uint8_t at = last.at[name.id()];
    if (at != SortedFields::kNotHeld) {
      assign_value(items[at].second, value);
    } else {
      first_passes = true;
    }
  }
  if (!first_passes) return;
  // Fields passed for the first time, each in its place by name; the index
  // is made anew once they are all in.
  for (const OwnChange& change : changes) {
    if (!change.passed || last.at[change.item->first.id()] != SortedFields::kNotHeld) continue;
    const auto& [name, value] = *change.item;
    auto pos = std::lower_bound(items.begin(), items.end(), name,
                                [](const FieldMap::value_type& item, FieldName n) { return item.first < n; });
    items.emplace(pos, name, value);
  }
  last.reindex();
}

PassTrack& track_for(KindPasses& kind, std::uint16_t id, std::uint32_t epoch) {
  std::uint8_t& at = kind.track_of[id];
  if (at == kNoTrack) {
    at = static_cast<std::uint8_t>(kind.tracks.size());
    kind.tracks.push_back(PassTrack{epoch, 0, {}});
  }
  PassTrack& track = kind.tracks[at];
  if (track.epoch != epoch) {
    track.epoch = epoch;
    track.passes = 0;  // what `recent` holds is past then
  }
  return track;
}

// Whether the broker's change of one field to `value` passes, given the
// field's passes so far; moves the broker's place among them either way.
bool decide(PassTrack& track, PassPlace& place, std::uint32_t epoch, const FieldValue& value, const FieldValue* shown,
            bool volume_ahead) {
  if (place.epoch != epoch) place = PassPlace{epoch, 0};
  const std::uint32_t passes = track.passes;
  // Further back than the recalled passes, the broker is matched against those.
  const std::uint32_t from = std::max(place.caught_up, passes > kRecentPasses ? passes - kRecentPasses : 0u);
  const std::uint64_t key = value_key(value);
  for (std::uint32_t p = from + 1; p <= passes; ++p) {
    if (track.recent[p % kRecentPasses] == key) {
      place.caught_up = p;  // another broker passed this value first
      return false;
    }
  }
  if (shown != nullptr && values_equal(*shown, value)) {
    place.caught_up = passes;  // the feed already shows it
    return false;
  }
  if (from < passes && !volume_ahead) {
    // Others are ahead and passed something else: likelier an older value
    // they skipped than a newer one they have not seen yet.
    place.caught_up = from + 1;
    return false;
  }
  track.passes = passes + 1;
  track.recent[track.passes % kRecentPasses] = key;
  place.caught_up = track.passes;
  return true;
}

}  // namespace

std::optional<FieldMap> merge_tick(MergeRecords& merge_records, bool single_broker, FieldMap tick,
                                   NameMask own_changes) {
  if (single_broker) return tick;

  // The identifying keys, the cumulative volume and the broker's own
  // changes, in one pass.
  thread_local std::vector<OwnChange> changes_per_thread;
  std::vector<OwnChange>& changes = looked_up_once(changes_per_thread);
  changes.clear();
  std::string_view exchange, token, type, broker;
  std::int64_t ft = 0;
  const std::int64_t* volume = nullptr;
  for (const auto& item : std::as_const(tick)) {
    const auto& [name, value] = item;
    if (!name.is_meta()) {
      if (name == FieldName::known(name_id::v)) volume = std::get_if<std::int64_t>(&value);
      if ((own_changes & name_bit(name)) != 0) changes.push_back({&item, false});
      continue;
    }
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
        if (text != nullptr) broker = *text;
        break;
      case name_id::ft:
        if (const auto* i = std::get_if<std::int64_t>(&value)) ft = *i;
        break;
      default: break;
    }
  }
  // A field the broker repeats from its own previous frame is no new
  // delivery, whatever the feed passed on meanwhile.
  if (changes.empty()) return std::nullopt;

  const InstrumentKeyText key_text(exchange, token);
  const std::string_view key = key_text.view();
  const int kind = (name_is(type, "tf") || name_is(type, "tk")) ? kTouchline : kDepth;

  auto record_it = merge_records.find(key);
  if (record_it == merge_records.end()) record_it = merge_records.emplace(key, MergeRecord{}).first;
  MergeRecord& record = record_it->second;
  if (record.started && ft < record.ft) return std::nullopt;  // late

  const SortedFields& shown = record.last_emitted;
  if (!record.started || ft > record.ft) {
    // A newer second begins with the first tick that changes what the feed shows.
    const bool shows_change = std::any_of(changes.begin(), changes.end(), [&](const OwnChange& c) {
      const FieldValue* now = shown.find(c.item->first);
      return now == nullptr || !values_equal(*now, c.item->second);
    });
    if (!shows_change) return std::nullopt;
    record.started = true;
    record.ft = ft;
    ++record.epoch;
  }

  const FieldValue* shown_volume = shown.find(FieldName::known(name_id::v));
  const std::int64_t* last_volume = shown_volume != nullptr ? std::get_if<std::int64_t>(shown_volume) : nullptr;
  const bool volume_ahead = volume != nullptr && last_volume != nullptr && *volume > *last_volume;

  KindPasses& passes = record.passes[kind];
  std::vector<PassPlace>& places = record.places_of(broker, kind);
  bool any_passed = false;
  for (OwnChange& change : changes) {
    const auto& [name, value] = *change.item;
    const std::uint16_t id = name.id();
    change.passed = decide(track_for(passes, id, record.epoch), places[id], record.epoch, value, shown.find(name),
                           volume_ahead);
    any_passed = any_passed || change.passed;
  }
  if (!any_passed) return std::nullopt;

  // The result: the tick's meta keys and the passed fields, in name order.
  thread_local std::vector<const FieldMap::value_type*> kept_per_thread;
  std::vector<const FieldMap::value_type*>& kept = looked_up_once(kept_per_thread);
  kept.clear();
  auto next = changes.begin();
  for (const auto& item : std::as_const(tick)) {
    if (item.first.is_meta()) {
      kept.push_back(&item);
    } else if (next != changes.end() && next->item == &item) {
      if (next->passed) kept.push_back(&item);
      ++next;
    }
  }
  FieldMap result;
  result.append_sorted(kept.begin(), kept.end());
  remember_emitted(record.last_emitted, changes);
  return result;
}

}  // namespace korvane::merge
