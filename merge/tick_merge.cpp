#include "merge/tick_merge.hpp"

#include "merge/thread_scratch.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace korvane::merge {

namespace {

using Item = FieldMap::value_type;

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

// Stores the passed fields (in name order) into `last`.
void remember_emitted(SortedFields& last, std::span<const Item* const> passed) {
  std::vector<Item>& items = last.items;
  bool first_passes = false;
  for (const Item* item : passed) {
    const std::uint8_t at = last.at[item->first.id()];
    if (at != SortedFields::kNotHeld) {
      assign_value(items[at].second, item->second);
    } else {
      first_passes = true;
    }
  }
  if (!first_passes) return;
  // Fields passed for the first time, each in its place by name; the index
  // is made anew once they are all in.
  for (const Item* item : passed) {
    if (last.at[item->first.id()] != SortedFields::kNotHeld) continue;
    auto pos = std::lower_bound(items.begin(), items.end(), item->first,
                                [](const Item& held, FieldName n) { return held.first < n; });
    items.emplace(pos, item->first, item->second);
  }
  last.reindex();
}

// `kept` overlaid with the fields of `tick`: a broker's state of one kind,
// of which its parse state holds only what came since its last switch.
void overlay(FieldMap& kept, const FieldMap& tick) {
  std::size_t pos = 0;
  for (const auto& [name, value] : tick) pos = kept.set_from(pos, name, value);
}

// A kind's first kept state: the market fields of the other kind's that
// frames of `type` carry too, the latest the broker told of them.
void seed(FieldMap& kept, const FieldMap& other, std::string_view type) {
  const FieldSchema& schema = field_schema_for(type);
  std::size_t pos = 0;
  for (const auto& [name, value] : other) {
    if (!name.is_meta() && schema.find(name.view()) != nullptr) pos = kept.set_from(pos, name, value);
  }
}

int compare(std::int64_t a, std::int64_t b) noexcept { return (a > b) - (a < b); }

// a - b without overflow: feed times come from the brokers.
__int128 difference(std::int64_t a, std::int64_t b) noexcept { return static_cast<__int128>(a) - b; }

}  // namespace

std::optional<FieldMap> merge_tick(MergeRecords& merge_records, bool single_broker, FieldMap tick,
                                   const TickSource& source, std::optional<TrustedFeedTime>* trusted) {
  if (single_broker) return tick;

  std::string_view exchange, token, type;
  std::int64_t ft = 0;
  const FieldValue* tick_volume = nullptr;  // found on the way: no search of the tick for it
  for (const auto& [name, value] : std::as_const(tick)) {
    if (!name.is_meta()) {
      if (name.id() == name_id::v) tick_volume = &value;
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
      case name_id::ft:
        if (const auto* i = std::get_if<std::int64_t>(&value)) ft = *i;
        break;
      default: break;
    }
  }
  const InstrumentKeyText key_text(exchange, token);
  const std::string_view key = key_text.view();
  const bool touchline = name_is(type, "tf") || name_is(type, "tk");
  const int kind = touchline ? kTouchline : kDepth;

  auto record_it = merge_records.find(key);
  if (record_it == merge_records.end()) record_it = merge_records.emplace(key, MergeRecord{}).first;
  MergeRecord& record = record_it->second;

  // The broker's state of this kind: the tick itself, unless the broker
  // switches between the kinds (see BrokerView).
  if (record.brokers.size() <= source.broker) record.brokers.resize(source.broker + 1);
  BrokerView& view = record.brokers[source.broker];
  if (view.last_kind >= 0 && view.last_kind != kind) view.alternates = true;
  view.last_kind = static_cast<std::int8_t>(kind);
  const FieldMap* state = &tick;
  if (view.alternates) {
    FieldMap& kept = view.kept[kind];
    if (name_is(type, "tk") || name_is(type, "dk")) {
      kept = tick;  // an acknowledgement is a whole snapshot
    } else {
      if (kept.empty()) seed(kept, view.kept[1 - kind], type);
      overlay(kept, tick);
    }
    state = &kept;
  }

  const FieldValue* volume_value = state == &tick ? tick_volume : state->find(FieldName::known(name_id::v));
  const std::int64_t* volume = volume_value != nullptr ? std::get_if<std::int64_t>(volume_value) : nullptr;
  const bool by_ft = source.ft_sent && difference(ft, source.now) <= kTrustedFeedTimeAheadS;
  if (by_ft) {
    if (!record.trusted_known || ft > record.trusted_ft) record.trusted_ft = ft;
    record.trusted_now = source.now;
    record.trusted_known = true;
  }
  if (trusted != nullptr) {
    trusted->reset();
    if (record.trusted_known) {
      const __int128 limit = difference(record.trusted_now, -kTrustedFeedTimeAheadS);
      trusted->emplace(TrustedFeedTime{
          record.trusted_ft,
          static_cast<std::int64_t>(std::min<__int128>(limit, std::numeric_limits<std::int64_t>::max()))});
    }
  }

  // Where the broker is among its ticks of this position (see BrokerView).
  const std::int64_t key_ft = by_ft ? ft : INT64_MIN;
  const std::int64_t key_v = volume != nullptr ? *volume : INT64_MIN;
  if (view.ticks_at_key == 0 || view.key_ft != key_ft || view.key_v != key_v) {
    view.key_ft = key_ft;
    view.key_v = key_v;
    view.ticks_at_key = 0;
  }
  ++view.ticks_at_key;

  // The broker's own volume of this kind before this tick.
  const bool had_v = view.has_v[kind];
  const std::int64_t own_v = view.last_v[kind];
  const bool own_v_today = view.v_day[kind] == record.day;

  // The volume orders first: a cumulative volume never goes back within a
  // trading day, whatever the brokers' time stamps say. The feed time
  // orders ticks of one volume, where brokers may disagree (a broker whose
  // stamps run ahead leads the quote changes there).
  int order = 1;  // ahead (> 0), at (0) or behind (< 0) the clock
  bool new_day = false;
  if (record.started) {
    order = 0;
    if (volume != nullptr && record.v_known) {
      if (had_v && *volume == own_v && !own_v_today) {
        order = -1;  // still the volume it held before the clock's day started afresh
      } else {
        order = compare(*volume, record.v);
        // A lower volume is a new trading day's when the broker's own
        // volume fell (its counter started afresh), or when the clock's
        // volume has stood for long (a broker with no earlier volume).
        if (order < 0 && ((had_v && *volume < own_v && own_v_today) ||
                          difference(source.now, record.v_at) >= kVolumeRestartAfterS)) {
          order = 1;
          new_day = true;
        }
      }
    }
    if (order == 0 && by_ft && record.ft_known) order = compare(ft, record.ft);
  }
  if (volume != nullptr && (!had_v || *volume != own_v)) {
    view.has_v[kind] = true;
    view.last_v[kind] = *volume;
    // A new day always moves the clock: the day the volume came is the next.
    view.v_day[kind] = static_cast<std::uint16_t>(record.day + (new_day ? 1 : 0));
  }
  if (order < 0) return std::nullopt;  // late
  const bool leads = record.leader == source.broker;
  if (order == 0) {
    if (leads) {
      record.leader_ticks = view.ticks_at_key;
    } else if (record.leader != MergeRecord::kNoLeader) {
      return std::nullopt;  // it may repeat what the leader passed
    }
  }

  // Whatever of the state differs from what the feed shows.
  thread_local std::vector<const Item*> passed_per_thread;
  std::vector<const Item*>& passed = looked_up_once(passed_per_thread);
  passed.clear();
  const SortedFields& shown = record.last_emitted;
  for (const Item& item : *state) {
    if (item.first.is_meta()) continue;
    const FieldValue* now_shown = shown.find(item.first);
    if (now_shown == nullptr || !values_equal(*now_shown, item.second)) passed.push_back(&item);
  }
  if (order == 0 && !leads) {
    // The leader has left. A broker at the clock may be behind it as well as
    // ahead, so it takes over once it has delivered as many ticks at the
    // clock as the leader did and shows what the feed shows: from then on
    // its changes are news. Until then, or until a tick moves the clock,
    // nothing passes.
    if (passed.empty() && view.ticks_at_key >= record.leader_ticks) {
      record.leader = source.broker;
      record.leader_ticks = view.ticks_at_key;
    }
    return std::nullopt;
  }
  // A tick that changes nothing moves nothing: ahead of the clock it may
  // only be a broker's time stamp moving on, and taking the lead for that
  // would hold back the broker that brings the second's first change.
  if (passed.empty()) return std::nullopt;

  if (order > 0) {
    record.started = true;
    // Without a feed time it can trust (none in the frame, or one too far
    // ahead of this machine's clock), the tick leaves the clock's unknown:
    // the other brokers' ticks of this volume are then at the clock, and a
    // bad stamp makes none of them late.
    record.ft_known = by_ft;
    if (by_ft) record.ft = ft;
    if (new_day) ++record.day;
  }
  if (volume != nullptr) {
    if (!record.v_known || record.v != *volume) record.v_at = source.now;
    record.v_known = true;
    record.v = *volume;
  }
  record.leader = source.broker;
  record.leader_ticks = view.ticks_at_key;

  // The result: the tick's meta keys and the passed fields, in name order.
  thread_local std::vector<const Item*> kept_per_thread;
  std::vector<const Item*>& kept = looked_up_once(kept_per_thread);
  kept.clear();
  if (state == &tick) {
    auto next = passed.begin();
    for (const Item& item : std::as_const(tick)) {
      if (item.first.is_meta()) {
        kept.push_back(&item);
      } else if (next != passed.end() && *next == &item) {
        kept.push_back(&item);
        ++next;
      }
    }
  } else {
    for (const Item& item : std::as_const(tick)) {
      if (item.first.is_meta()) kept.push_back(&item);
    }
    const std::size_t metas = kept.size();
    kept.insert(kept.end(), passed.begin(), passed.end());
    std::inplace_merge(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(metas), kept.end(),
                       [](const Item* a, const Item* b) { return a->first < b->first; });
  }
  FieldMap result;
  result.append_sorted(kept.begin(), kept.end());
  remember_emitted(record.last_emitted, passed);
  return result;
}

void release_leads(MergeRecords& merge_records, std::uint32_t broker) {
  for (auto& [key, record] : merge_records) {
    if (record.leader == broker) record.leader = MergeRecord::kNoLeader;
  }
}

void release_leads(MergeRecords& merge_records, std::uint32_t broker, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    auto it = merge_records.find(key);
    if (it == merge_records.end()) continue;
    MergeRecord& record = it->second;
    if (record.leader == broker) record.leader = MergeRecord::kNoLeader;
    if (broker < record.brokers.size()) record.brokers[broker] = BrokerView{};
  }
}

}  // namespace korvane::merge
