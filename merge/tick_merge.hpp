// Merges the per-broker states of an instrument into one feed-wide stream
// that carries each change of a field once.
#pragma once

#include <cstdint>
#include <limits>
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
  bool ft_sent = true;       // the frame carried its own "ft"; otherwise "ft" is the parser's stamp
  std::int64_t now = 0;      // this machine's clock, in seconds since the epoch
  // The latest feed time trusted from this broker (BrokerClock); kByNow: now
  // plus kTrustedFeedTimeAheadS.
  static constexpr std::int64_t kByNow = std::numeric_limits<std::int64_t>::min();
  std::int64_t max_trusted_ft = kByNow;
};

// The caller holds the feed mutex. `tick` is a broker's full state of the
// instrument after one frame. Returns what the feed passes on for the tick,
// or nothing when the tick carries nothing new.
//
// With one broker every tick passes in full. With several, in these steps:
// - the broker's state: the tick, or what the merge keeps of the broker's
//   state of the tick's kind when the broker switches kinds;
// - its place: the volume, and the feed time when trusted; a tick without
//   a trusted one keeps its broker's previous place;
// - against the clock (the place of the tick that last moved it): a lower
//   volume is behind, at one volume an older feed time; and the day: a
//   lower volume that starts a new trading day is ahead;
// - at the clock only the leader passes, or a broker that takes over from
//   a leader that has gone;
// - the fields that pass: whatever of the state differs from what the feed
//   shows; a tick that changes nothing moves nothing;
// - the result: the clock moves, the broker leads.
//
// `trusted`, when given, receives the instrument's latest trusted feed time
// among all brokers' ticks, passed on or not (nothing before the first): the
// candles' time for a tick stamped too far ahead.
std::optional<FieldMap> merge_tick(MergeRecords& merge_records, bool single_broker, FieldMap tick,
                                   const TickSource& source, std::optional<TrustedFeedTime>* trusted = nullptr);

// The broker's session ended: it leads no instrument any more, and a volume
// only it showed holds no other broker back (the feed's volume may then fall
// back once, to what the brokers still here show).
void release_leads(MergeRecords& merge_records, std::uint32_t broker);
// The broker no longer delivers these instruments: likewise for them, and
// the merge forgets what it kept of the broker's state of them.
void release_leads(MergeRecords& merge_records, std::uint32_t broker, const std::vector<std::string>& keys);

}  // namespace korvane::merge
