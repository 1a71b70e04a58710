// Merges the per-broker states of an instrument into one feed-wide stream
// that carries each change of a field once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "merge/feed_state.hpp"
#include "merge/field_map.hpp"

namespace korvane::merge {

enum FrameKind : int { kTouchline = 0, kDepth = 1 };

// What the merge needs to know of a tick besides its fields.
struct TickSource {
  std::uint32_t broker = 0;  // the broker's index in the feed
  bool ft_sent = true;       // the frame carried its own "ft"; otherwise "ft" is its arrival second
  std::int64_t now = 0;      // this machine's clock, in seconds since the epoch
};

// A feed time further ahead of this machine's clock than this is not
// trusted: one broker's bad time stamp would otherwise order ticks by a
// time that has not come. Such a tick is ordered by its volume alone, and
// leaves the clock's feed time unknown.
inline constexpr std::int64_t kTrustedFeedTimeAheadS = 3;
// A lower volume than the clock's is late, unless it starts a new trading
// day: the broker's own volume fell, or the clock's volume has stood this
// long (by this machine's clock).
inline constexpr std::int64_t kVolumeRestartAfterS = 600;

// The caller holds the feed mutex. `tick` is a broker's full state of the
// instrument after one frame. Returns what the feed passes on for the tick,
// or nothing when the tick carries nothing new.
//
// With one broker every tick passes in full. With several, each instrument
// has a clock: the cumulative volume and the feed time ("v", then "ft") of
// the tick that last moved it, and the broker that moved it leads. A tick
// behind the clock is late and yields nothing: a lower volume always is (but
// on a new trading day), and at the same volume an older feed time. A tick
// ahead of it passes every field of its broker's state that differs from
// what the feed shows, moves the clock and makes its broker the leader. At
// the clock only the leader's ticks pass (again, whatever of its state
// differs from what the feed shows); another broker's may be a repeat of
// something already passed. Without "ft" in the frame, or with one too far
// ahead of this machine's clock, the volume alone orders the tick.
//
// `trusted`, when given, receives the instrument's latest trusted feed time
// among all brokers' ticks, passed on or not (nothing before the first): the
// candles' time for a tick stamped too far ahead.
std::optional<FieldMap> merge_tick(MergeRecords& merge_records, bool single_broker, FieldMap tick,
                                   const TickSource& source, std::optional<TrustedFeedTime>* trusted = nullptr);

// The broker's session ended: it leads no instrument any more, so that the
// next tick of another broker at an instrument's clock takes over at once.
void release_leads(MergeRecords& merge_records, std::uint32_t broker);
// The broker no longer delivers these instruments: likewise for them, and
// the merge forgets what it kept of the broker's state of them.
void release_leads(MergeRecords& merge_records, std::uint32_t broker, const std::vector<std::string>& keys);

}  // namespace korvane::merge
