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

// How far a feed time may run ahead of this machine's clock and still be
// trusted, before a broker's own frames have shown that its clock runs
// further ahead (BrokerClock).
inline constexpr std::int64_t kTrustedFeedTimeAheadS = 3;

// How far one broker's time stamps run ahead of this machine's clock, as
// its own frames show it: its stamps are judged against their own. Kept per
// broker (one clock stamps all its instruments), on the broker's thread.
struct BrokerClock {
  // Frames in a row that agree on a distance further ahead than the trusted
  // one: the broker's clock has moved on (or this machine's is behind), not
  // one bad stamp.
  static constexpr std::uint32_t kFramesToTrustAhead = 3;
  // How long the largest distance seen stands (one to two such spans).
  static constexpr std::int64_t kSpanS = 60;

  bool known = false;     // a feed time has been trusted
  std::int64_t ahead = 0;  // the largest "ft" minus this machine's clock of late
  std::int64_t span_max = 0, previous_max = 0, span_end = 0;
  std::int64_t run_ahead = 0;  // the distance the frames in a row agree on
  std::uint32_t run = 0;

  // The latest feed time trusted at `now`: a stamp behind this machine's
  // clock is trusted as now, one ahead as far as the broker's own run ahead.
  std::int64_t max_trusted_ft(std::int64_t now) const noexcept;
  // The broker's time at `now`, as best known.
  std::int64_t estimate(std::int64_t now) const noexcept;
  // Judges the explicit feed time of a frame that came at `now` and learns
  // from it: whether it is trusted.
  bool judge(std::int64_t ft, std::int64_t now) noexcept;

 private:
  void learn(std::int64_t distance, std::int64_t now) noexcept;
};

namespace clock_detail {
// a + b, held within 64 bits: feed times come from the brokers.
inline std::int64_t saturated(__int128 x) noexcept {
  if (x > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (x < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}
}  // namespace clock_detail

// `t` moved on by `seconds`, held within 64 bits (feed times come from the
// brokers, and may sit at either end).
inline std::int64_t seconds_after(std::int64_t t, std::int64_t seconds) noexcept {
  return clock_detail::saturated(static_cast<__int128>(t) + seconds);
}

inline std::int64_t BrokerClock::max_trusted_ft(std::int64_t now) const noexcept {
  return clock_detail::saturated(static_cast<__int128>(now) + (ahead > 0 ? ahead : 0) + kTrustedFeedTimeAheadS);
}

inline std::int64_t BrokerClock::estimate(std::int64_t now) const noexcept {
  return seconds_after(now, ahead);
}

inline void BrokerClock::learn(std::int64_t distance, std::int64_t now) noexcept {
  if (!known || now >= seconds_after(span_end, kSpanS)) {
    known = true;  // first, or quiet for long: this frame alone
    previous_max = span_max = distance;
    span_end = seconds_after(now, kSpanS);
  } else if (now >= span_end) {
    previous_max = span_max;
    span_max = distance;
    span_end = seconds_after(now, kSpanS);
  } else if (distance > span_max) {
    span_max = distance;
  }
  ahead = previous_max > span_max ? previous_max : span_max;
}

inline bool BrokerClock::judge(std::int64_t ft, std::int64_t now) noexcept {
  const std::int64_t distance = clock_detail::saturated(static_cast<__int128>(ft) - now);
  if (ft <= max_trusted_ft(now)) {
    run = 0;
    // Up to the distance already known: only frames in a row that agree
    // move it further ahead, or one bad stamp after another would.
    const std::int64_t known_ahead = known && ahead > 0 ? ahead : 0;
    learn(distance < known_ahead ? distance : known_ahead, now);
    return true;
  }
  const __int128 apart = static_cast<__int128>(distance) - run_ahead;
  if (run > 0 && apart <= kTrustedFeedTimeAheadS && apart >= -kTrustedFeedTimeAheadS) {
    ++run;
  } else {
    run = 1;
    run_ahead = distance;
  }
  if (run < kFramesToTrustAhead) return false;
  // The broker's frames agree: its clock runs this far ahead.
  run = 0;
  known = false;
  learn(distance, now);
  return true;
}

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
  // Its place: the feed time of its last tick with a trusted one (INT64_MIN
  // before the first), which a tick without one keeps, and its volume; and
  // how many ticks in a row it has sent at that place.
  std::int64_t key_ft = std::numeric_limits<std::int64_t>::min();
  std::int64_t key_v = 0;
  std::uint32_t ticks_at_key = 0;
  bool has_place = false;  // key_ft holds a trusted feed time
  // The latest feed time of its ticks, trusted or not, or the parser's stamp
  // of a frame without one (INT64_MIN before the first).
  std::int64_t own_time = std::numeric_limits<std::int64_t>::min();
  // Per kind: the volume its state last held. One from before the clock's
  // last restart is the previous day's.
  std::array<std::int64_t, 2> last_v{};
  // Per kind: its counter fell with no evidence of a new day (a frame
  // without a trusted "ft"), from this volume, after ticks placed at this
  // feed time (INT64_MIN: none). Its counter still below that volume at a
  // later trusted feed time is the evidence: within a day a broker never
  // relays a lower volume with a later stamp.
  std::array<bool, 2> fell{};
  std::array<std::uint16_t, 2> fell_day{};  // the clock's day it fell in: a day turned since spends it
  std::array<std::int64_t, 2> fell_from_v{};
  std::array<std::int64_t, 2> fell_after_ft{};
};

// Merge state of one instrument: what the feed last passed on for it, and
// the clock that orders the brokers' ticks (one table, so a tick costs one
// lookup).
struct MergeRecord {
  SortedFields last_emitted;  // the market fields, each as last passed on
  // The clock: feed time and cumulative volume of the tick that last moved
  // it. The volume is the one of the last tick that carried one; the feed
  // time is unknown when the tick that moved the clock had no place.
  bool started = false;
  bool ft_known = false;
  bool v_known = false;
  bool trusted_known = false;
  std::uint16_t day = 0;  // how often the volume has started afresh (a new trading day), wrapping
  std::int64_t ft = 0;
  std::int64_t v = 0;
  // The UTC date (days since the epoch) of the feed time the clock's volume
  // came with, or kNoDate: what a new trading day is told by.
  static constexpr std::int64_t kNoDate = std::numeric_limits<std::int64_t>::min();
  std::int64_t v_date = kNoDate;
  std::int64_t v_arrival_date = 0;  // and of this machine's clock when it came
  // The brokers that showed the clock's volume have all gone: a volume
  // above the one before it (v_before) is then news, and the clock's falls
  // back to it.
  bool v_orphaned = false;
  std::int64_t v_before = std::numeric_limits<std::int64_t>::min();
  // The latest trusted feed time of any broker's tick, passed on or not, and
  // this machine's clock when the last trusted one came.
  std::int64_t trusted_ft = 0;
  std::int64_t trusted_now = 0;
  // Digests of the values passed at the clock's position (the last few): a
  // broker taking over from a leader that has gone must not bring one back.
  static constexpr std::size_t kPassedKept = 8;
  std::array<std::uint64_t, kPassedKept> passed_here{};
  std::uint8_t passed_count = 0;  // up to kPassedKept; the next goes at passed_next
  std::uint8_t passed_next = 0;
  // The broker whose ticks at the clock pass, or kNoLeader, and how many
  // ticks it had sent at the clock's position when it last delivered.
  static constexpr std::uint32_t kNoLeader = 0xFFFFFFFF;
  std::uint32_t leader = kNoLeader;
  std::uint32_t leader_ticks = 0;
  std::vector<BrokerView> brokers;  // by broker index; grown on a broker's first tick
};

using MergeRecords = StringMap<MergeRecord>;

}  // namespace korvane::merge
