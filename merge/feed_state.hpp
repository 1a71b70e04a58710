// Per-broker parse state and per-instrument merge state. The engine owns
// these tables (one parse state per broker, one merge table per feed); the
// parser and the merge are free functions over them.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "merge/field_map.hpp"
#include "merge/string_map.hpp"

namespace korvane::merge {

// One broker's parse state of one instrument.
struct InstrumentState {
  bool depth = false;  // fields come from depth frames ("df", "dk")
  FieldMap fields;     // everything accumulated, incl. "t", "broker", "ft"
  // The names `fields` holds, one bit per slot of the frame kind's names
  // (FieldSchema::set_slots): the parser finds a field's position by
  // counting bits instead of comparing names. Only the parser changes
  // `fields`; it checks each name it finds this way and recounts when
  // `slots_known` is false.
  std::uint64_t slots = 0;
  bool slots_known = true;
  // Feed time of the last accepted frame that carried a trusted "ft"; none
  // yet reads as the lowest.
  // Kept here rather than in a table of its own: one lookup per frame.
  std::int64_t last_ft = std::numeric_limits<std::int64_t>::min();
};

using InstrumentStates = StringMap<InstrumentState>;

// Fields sorted by name, held directly rather than shared: every tick of
// the instrument compares against them, and one pointer less to follow
// matters when the table is cold.
struct SortedFields {
  std::vector<FieldMap::value_type> items;
  // Known name number -> index into items, or kNotHeld.
  static constexpr std::uint8_t kNotHeld = 0xFF;
  std::array<std::uint8_t, kKnownNameCount> at = make_empty_index();

  auto begin() const noexcept { return items.begin(); }
  auto end() const noexcept { return items.end(); }
  std::size_t size() const noexcept { return items.size(); }
  // Value stored under `name`, or null.
  const FieldValue* find(FieldName name) const noexcept {
    if (name.is_known()) {
      const std::uint8_t i = at[name.id()];
      return i == kNotHeld ? nullptr : &items[i].second;
    }
    for (const auto& [n, value] : items) {
      if (n == name) return &value;
    }
    return nullptr;
  }
  // After items changed shape.
  void reindex() noexcept {
    at = make_empty_index();
    for (std::size_t i = 0; i < items.size() && i < kNotHeld; ++i) {
      if (items[i].first.is_known()) at[items[i].first.id()] = static_cast<std::uint8_t>(i);
    }
  }

 private:
  static constexpr std::array<std::uint8_t, kKnownNameCount> make_empty_index() noexcept {
    std::array<std::uint8_t, kKnownNameCount> a{};
    a.fill(kNotHeld);
    return a;
  }
};

// A feed time of an instrument that was within this machine's clock plus the
// trusted distance, with that limit (`max_trusted_ft`) when it came: how
// recent it is, in the candles' terms.
struct TrustedFeedTime {
  std::int64_t ft = 0;
  std::int64_t max_trusted_ft = 0;
};

// What the merge knows of one broker's deliveries of one instrument.
struct BrokerView {
  std::int8_t last_kind = -1;  // frame kind of its last tick, -1 before the first
  // Set once the broker has sent both kinds of frames for the instrument.
  // Its parse state then starts afresh at every switch and holds only what
  // the frame carried; the merge keeps its own copy of the broker's state
  // of each kind instead, each updated by that kind's ticks.
  bool alternates = false;
  // Per kind: whether its state held a volume, and the clock's trading day
  // (MergeRecord::day) when the last one came (see last_v).
  std::array<bool, 2> has_v{};
  std::array<std::uint16_t, 2> v_day{};
  std::array<FieldMap, 2> kept;  // while `alternates`: per kind, the broker's state
  // The feed time and volume of its last tick, as the clock would compare
  // them, and how many ticks in a row it has sent with them: where it is
  // among the ticks of one clock position.
  std::int64_t key_ft = 0;
  std::int64_t key_v = 0;
  std::uint32_t ticks_at_key = 0;
  // Per kind: the volume its state last held. One from before the clock's
  // last restart is the previous day's.
  std::array<std::int64_t, 2> last_v{};
};

// Merge state of one instrument: what the feed last passed on for it, and
// the clock that orders the brokers' ticks (one table, so a tick costs one
// lookup).
struct MergeRecord {
  SortedFields last_emitted;  // the market fields, each as last passed on
  // The clock: feed time and cumulative volume of the tick that last moved
  // it. The volume is the one of the last tick that carried one; the feed
  // time is unknown when the tick that moved the clock had none it could
  // trust.
  bool started = false;
  bool ft_known = false;
  bool v_known = false;
  bool trusted_known = false;
  std::uint16_t day = 0;  // how often the volume has started afresh (a new trading day), wrapping
  std::int64_t ft = 0;
  std::int64_t v = 0;
  std::int64_t v_at = 0;  // this machine's clock, in seconds, when the volume last changed
  // The latest trusted feed time of any broker's tick, passed on or not, and
  // this machine's clock when the last trusted one came.
  std::int64_t trusted_ft = 0;
  std::int64_t trusted_now = 0;
  // The broker whose ticks at the clock pass, or kNoLeader, and how many
  // ticks it had sent at the clock's position when it last delivered.
  static constexpr std::uint32_t kNoLeader = 0xFFFFFFFF;
  std::uint32_t leader = kNoLeader;
  std::uint32_t leader_ticks = 0;
  std::vector<BrokerView> brokers;  // by broker index; grown on a broker's first tick
};

using MergeRecords = StringMap<MergeRecord>;

}  // namespace korvane::merge
