#include "merge/tick_merge.hpp"

#include "merge/thread_scratch.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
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

constexpr std::int64_t kNoVolume = std::numeric_limits<std::int64_t>::min();  // in a place

// UTC days since the epoch.
std::int64_t date_of(std::int64_t t) noexcept { return t / 86400 - (t % 86400 < 0 ? 1 : 0); }

// What merge_tick reads of a tick: its instrument, kind, feed time, and the
// volume (found on the way: no search of the tick for it).
struct TickFacts {
  std::string_view exchange, token, type;
  int kind = kDepth;
  std::int64_t ft = 0;
  const FieldValue* volume = nullptr;
};

TickFacts read_tick(const FieldMap& tick) {
  TickFacts facts;
  for (const auto& [name, value] : tick) {
    if (!name.is_meta()) {
      if (name.id() == name_id::v) facts.volume = &value;
      continue;
    }
    const auto* text = std::get_if<std::string>(&value);
    switch (name.id()) {
      case name_id::e:
        if (text != nullptr) facts.exchange = *text;
        break;
      case name_id::tk:
        if (text != nullptr) facts.token = *text;
        break;
      case name_id::t:
        if (text != nullptr) facts.type = *text;
        break;
      case name_id::ft:
        if (const auto* i = std::get_if<std::int64_t>(&value)) facts.ft = *i;
        break;
      default: break;
    }
  }
  facts.kind = name_is(facts.type, "tf") || name_is(facts.type, "tk") ? kTouchline : kDepth;
  return facts;
}

// Step 1, the broker's state of this kind: the tick itself, unless the
// broker switches between the kinds (see BrokerView).
const FieldMap& broker_state(BrokerView& view, const FieldMap& tick, const TickFacts& facts) {
  const int kind = facts.kind;
  if (view.last_kind >= 0 && view.last_kind != kind) view.alternates = true;
  view.last_kind = static_cast<std::int8_t>(kind);
  if (!view.alternates) return tick;
  FieldMap& kept = view.kept[kind];
  if (name_is(facts.type, "tk") || name_is(facts.type, "dk")) {
    kept = tick;  // an acknowledgement is a whole snapshot
  } else {
    if (kept.empty()) seed(kept, view.kept[1 - kind], facts.type);
    overlay(kept, tick);
  }
  return kept;
}

// The instrument's latest trusted feed time, for the candles.
void note_trusted(MergeRecord& record, bool trusted_ft, std::int64_t ft, std::int64_t now,
                  std::optional<TrustedFeedTime>* trusted) {
  if (trusted_ft) {
    if (!record.trusted_known || ft > record.trusted_ft) record.trusted_ft = ft;
    record.trusted_now = now;
    record.trusted_known = true;
  }
  if (trusted == nullptr) return;
  trusted->reset();
  if (record.trusted_known) {
    trusted->emplace(TrustedFeedTime{record.trusted_ft, seconds_after(record.trusted_now, kTrustedFeedTimeAheadS)});
  }
}

// What the day rule knows of the tick.
struct TickDay {
  const std::int64_t* volume;  // null: the state holds none
  bool trusted_ft;             // the tick's own feed time is trusted
  std::int64_t ft;
  std::int64_t previous_time;  // the broker's latest time before this tick (BrokerView::own_time)
  std::int64_t now;
};

// Step 3, the day. A volume below the clock's starts a new trading day only
// on evidence of one: a trusted feed time on a later date than the clock's
// volume came with; or, when that volume came with no trusted feed time, the
// broker's own counter restarting at a feed time later than its earlier
// frames' (any feed time of its, or the stamp of a frame without one).
// Without a trusted feed time of its own: its counter falling on a later
// date of this machine's clock than the clock's volume came. A counter that
// fell on a frame without one (a snapshot without "ft") turns the day at
// the broker's first later trusted feed time, the counter still below
// where it fell from.
bool starts_new_day(const MergeRecord& record, const BrokerView& view, int kind, const TickDay& t) {
  if (t.trusted_ft && view.fell[kind] && view.fell_day[kind] == record.day && *t.volume < view.fell_from_v[kind] &&
      t.ft > view.fell_after_ft[kind]) {
    return true;
  }
  const bool own_fell = view.has_v[kind] && *t.volume < view.last_v[kind] && view.v_day[kind] == record.day;
  if (t.trusted_ft) {
    if (record.v_date != MergeRecord::kNoDate) return date_of(t.ft) > record.v_date;
    return own_fell && t.ft > t.previous_time;
  }
  return own_fell && date_of(t.now) > record.v_arrival_date;
}

// Step 2 and 3, the tick's place against the clock: ahead (> 0), at (0) or
// behind (< 0). The volume orders first: a cumulative volume never goes back
// within a trading day, whatever the brokers' time stamps say. The feed time
// orders ticks of one volume, where brokers may disagree (a broker whose
// stamps run ahead leads the quote changes there).
int against_clock(const MergeRecord& record, const BrokerView& view, int kind, bool has_place,
                  std::int64_t place, const TickDay& t, bool& new_day) {
  new_day = false;
  if (!record.started) return 1;
  // The previous day's frames still on their way.
  if (t.trusted_ft && record.v_date != MergeRecord::kNoDate && date_of(t.ft) < record.v_date) return -1;
  if (t.volume != nullptr && record.v_known) {
    const std::int64_t v = *t.volume;
    if (view.has_v[kind] && v == view.last_v[kind] && view.v_day[kind] != record.day) {
      return -1;  // still the volume it held before the clock's day started afresh
    }
    const int by_volume = compare(v, record.v);
    if (by_volume < 0 && starts_new_day(record, view, kind, t)) {
      new_day = true;
      return 1;
    }
    // A volume no broker still here showed: what they show beyond the
    // volume before it is news. (Brokers relaying the same trades late
    // never show one in between.)
    if (by_volume < 0 && record.v_orphaned && v > record.v_before) return 1;
    if (by_volume != 0) return by_volume;
  }
  if (has_place && record.ft_known) return compare(place, record.ft);
  return 0;
}

// A field's value, digested: what passed at the clock's position. The
// multiplications by odd constants lose nothing of the bits they mix; done
// for every passed field, so kept to a few instructions.
std::uint64_t digest(const Item& item) noexcept {
  std::uint64_t value = 0;
  switch (item.second.index()) {
    case 2: value = static_cast<std::uint64_t>(*std::get_if<2>(&item.second)); break;
    case 3: {
      const double x = *std::get_if<3>(&item.second) == 0 ? 0.0 : *std::get_if<3>(&item.second);  // -0.0 is 0.0
      std::memcpy(&value, &x, sizeof value);
      break;
    }
    case 1: value = std::hash<std::string_view>{}(*std::get_if<1>(&item.second)); break;
    default: break;
  }
  const std::uint64_t name = item.first.is_known() ? item.first.id() : item.first.std_hash();
  return (value * 0x9E3779B97F4A7C15ULL + item.second.index()) ^ (name * 0xFF51AFD7ED558CCDULL);
}

bool passed_here(const MergeRecord& record, const Item& item) noexcept {
  const std::uint64_t d = digest(item);
  for (std::size_t i = 0; i < record.passed_count; ++i) {
    if (record.passed_here[i] == d) return true;
  }
  return false;
}

void note_passed(MergeRecord& record, const std::vector<const Item*>& passed) noexcept {
  for (const Item* item : passed) {
    record.passed_here[record.passed_next] = digest(*item);
    record.passed_next = static_cast<std::uint8_t>((record.passed_next + 1) & (MergeRecord::kPassedKept - 1));
    if (record.passed_count < MergeRecord::kPassedKept) ++record.passed_count;
  }
}

// Step 4, at the clock: whether the tick may pass. Only the leader's ticks
// do; another broker's may repeat what the leader passed. When the leader
// has gone, the feed waits for nobody: another broker at the clock takes
// over once it has sent as many ticks at this position as the leader did
// and shows what the feed shows (from then on its changes are news). Where
// the position moves with the feed time, that comes within the second at
// the latest; where it cannot (no trusted feed time), its first such tick
// that brings back none of the values passed at this position takes over
// with its changes.
bool passes_at_clock(MergeRecord& record, const BrokerView& view, std::uint32_t broker,
                     const std::vector<const Item*>& passed) {
  if (record.leader == broker) {
    record.leader_ticks = view.ticks_at_key;
    return true;
  }
  if (record.leader != MergeRecord::kNoLeader) return false;
  if (view.ticks_at_key < record.leader_ticks) return false;
  if (!passed.empty()) {
    if (record.ft_known) return false;
    for (const Item* item : passed) {
      if (passed_here(record, *item)) return false;
    }
  }
  record.leader = broker;
  record.leader_ticks = view.ticks_at_key;
  return true;
}

// Step 5, the fields that pass: whatever of the state differs from what
// the feed shows, in name order.
void differing_fields(const FieldMap& state, const SortedFields& shown, std::vector<const Item*>& passed) {
  passed.clear();
  for (const Item& item : state) {
    if (item.first.is_meta()) continue;
    const FieldValue* now_shown = shown.find(item.first);
    if (now_shown == nullptr || !values_equal(*now_shown, item.second)) passed.push_back(&item);
  }
}

// Step 6, the result: the tick's meta keys and the passed fields, in name
// order.
FieldMap result_of(const FieldMap& tick, const FieldMap& state, const std::vector<const Item*>& passed) {
  thread_local std::vector<const Item*> kept_per_thread;
  std::vector<const Item*>& kept = looked_up_once(kept_per_thread);
  kept.clear();
  if (&state == &tick) {
    auto next = passed.begin();
    for (const Item& item : tick) {
      if (item.first.is_meta()) {
        kept.push_back(&item);
      } else if (next != passed.end() && *next == &item) {
        kept.push_back(&item);
        ++next;
      }
    }
  } else {
    for (const Item& item : tick) {
      if (item.first.is_meta()) kept.push_back(&item);
    }
    const std::size_t metas = kept.size();
    kept.insert(kept.end(), passed.begin(), passed.end());
    std::inplace_merge(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(metas), kept.end(),
                       [](const Item* a, const Item* b) { return a->first < b->first; });
  }
  FieldMap result;
  result.append_sorted(kept.begin(), kept.end());
  return result;
}

}  // namespace

std::optional<FieldMap> merge_tick(MergeRecords& merge_records, bool single_broker, FieldMap tick,
                                   const TickSource& source, std::optional<TrustedFeedTime>* trusted) {
  if (single_broker) return tick;

  const TickFacts facts = read_tick(std::as_const(tick));
  const InstrumentKeyText key_text(facts.exchange, facts.token);
  auto record_it = merge_records.find(key_text.view());
  if (record_it == merge_records.end()) record_it = merge_records.emplace(key_text.view(), MergeRecord{}).first;
  MergeRecord& record = record_it->second;
  if (record.brokers.size() <= source.broker) record.brokers.resize(source.broker + 1);
  BrokerView& view = record.brokers[source.broker];
  const int kind = facts.kind;

  // 1. The broker's state.
  const FieldMap& state = broker_state(view, std::as_const(tick), facts);
  const FieldValue* volume_value = &state == &tick ? facts.volume : state.find(FieldName::known(name_id::v));
  const std::int64_t* volume = volume_value != nullptr ? std::get_if<std::int64_t>(volume_value) : nullptr;

  // 2. Its place: the volume, and the feed time when trusted. A tick without
  // a trusted feed time (none in the frame, or one its broker's own stamps
  // do not bear out) takes its place after its broker's previous tick.
  const std::int64_t max_trusted_ft = source.max_trusted_ft == TickSource::kByNow
                                          ? seconds_after(source.now, kTrustedFeedTimeAheadS)
                                          : source.max_trusted_ft;
  const bool trusted_ft = source.ft_sent && facts.ft <= max_trusted_ft;
  note_trusted(record, trusted_ft, facts.ft, source.now, trusted);
  const bool had_place = view.has_place;
  const std::int64_t previous_place = view.key_ft;
  const bool has_place = trusted_ft || had_place;
  const std::int64_t place = trusted_ft ? facts.ft : previous_place;
  view.has_place = has_place;
  const std::int64_t key_v = volume != nullptr ? *volume : kNoVolume;
  if (view.ticks_at_key == 0 || view.key_ft != place || view.key_v != key_v) {
    view.key_ft = place;
    view.key_v = key_v;
    view.ticks_at_key = 0;
  }
  ++view.ticks_at_key;

  // 3. Against the clock, and the day.
  bool new_day = false;
  const TickDay day{volume, trusted_ft, facts.ft, view.own_time, source.now};
  if (facts.ft > view.own_time) view.own_time = facts.ft;
  const int order = against_clock(record, view, kind, has_place, place, day, new_day);
  if (new_day || (volume != nullptr && view.fell[kind] && *volume >= view.fell_from_v[kind])) view.fell[kind] = false;
  if (volume != nullptr && !new_day && !trusted_ft && view.has_v[kind] && *volume < view.last_v[kind] &&
      view.v_day[kind] == record.day && !(view.fell[kind] && view.fell_day[kind] == record.day)) {
    view.fell[kind] = true;
    view.fell_day[kind] = record.day;
    view.fell_from_v[kind] = view.last_v[kind];
    view.fell_after_ft[kind] = had_place ? previous_place : std::numeric_limits<std::int64_t>::min();
  }
  if (volume != nullptr && (!view.has_v[kind] || *volume != view.last_v[kind])) {
    view.has_v[kind] = true;
    view.last_v[kind] = *volume;
    // A new day always moves the clock: the day the volume came is the
    // next; a frame of an earlier date than the clock's brings the day before's.
    const bool day_before = trusted_ft && record.v_date != MergeRecord::kNoDate && date_of(facts.ft) < record.v_date;
    view.v_day[kind] = static_cast<std::uint16_t>(record.day + (new_day ? 1 : 0) - (day_before ? 1 : 0));
  }
  if (volume != nullptr && record.v_known && *volume >= record.v) record.v_orphaned = false;  // shown again
  if (order < 0) return std::nullopt;  // late
  if (order == 0 && record.leader != source.broker && record.leader != MergeRecord::kNoLeader) {
    return std::nullopt;  // it may repeat what the leader passed
  }

  // 5. The fields that pass.
  thread_local std::vector<const Item*> passed_per_thread;
  std::vector<const Item*>& passed = looked_up_once(passed_per_thread);
  differing_fields(state, record.last_emitted, passed);

  // 4. At the clock.
  if (order == 0 && !passes_at_clock(record, view, source.broker, passed)) return std::nullopt;
  // A tick that changes nothing moves nothing: ahead of the clock it may
  // only be a broker's time stamp moving on, and taking the lead for that
  // would hold back the broker that brings the second's first change.
  if (passed.empty()) return std::nullopt;

  // 6. The result: the clock moves to the tick's place, its broker leads.
  if (order > 0) {
    record.started = true;
    record.ft_known = has_place;
    if (record.ft_known) record.ft = place;
    if (new_day) ++record.day;
    record.passed_count = 0;  // a new position
    record.passed_next = 0;
  }
  if (volume != nullptr) {
    if (!record.v_known || record.v != *volume) {
      record.v_before = record.v_known ? record.v : std::numeric_limits<std::int64_t>::min();
      record.v_date = trusted_ft ? date_of(facts.ft) : MergeRecord::kNoDate;
      record.v_arrival_date = date_of(source.now);
      record.v_orphaned = false;
    }
    record.v_known = true;
    record.v = *volume;
  }
  record.leader = source.broker;
  record.leader_ticks = view.ticks_at_key;

  FieldMap result = result_of(std::as_const(tick), state, passed);
  remember_emitted(record.last_emitted, passed);
  note_passed(record, passed);
  return result;
}

void release_leads(MergeRecords& merge_records, std::uint32_t broker) {
  for (auto& [key, record] : merge_records) {
    if (record.leader == broker) record.leader = MergeRecord::kNoLeader;
    if (!record.v_known || record.brokers.size() <= broker || record.brokers[broker].last_kind < 0) continue;
    // A volume that no broker still here has shown holds none of them back.
    bool shown = false;
    for (std::size_t b = 0; b < record.brokers.size() && !shown; ++b) {
      if (b == broker) continue;
      const BrokerView& view = record.brokers[b];
      for (int kind = 0; kind < 2; ++kind) {
        if (view.has_v[kind] && view.v_day[kind] == record.day && view.last_v[kind] >= record.v) shown = true;
      }
    }
    if (!shown) record.v_orphaned = true;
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
