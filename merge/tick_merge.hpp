// Merges the per-broker states of an instrument into one feed-wide stream
// that carries each change of a field once.
#pragma once

#include <optional>

#include "merge/feed_state.hpp"
#include "merge/field_map.hpp"

namespace korvane::merge {

enum FrameKind : int { kTouchline = 0, kDepth = 1 };

// The caller holds the feed mutex. `tick` is a broker's full state of the
// instrument after one frame, and `own_changes` the market fields that
// frame set anew (parse_frame's `changed`). Returns what the feed passes on
// for the tick, or nothing when the tick carries nothing new.
//
// With several brokers, only a broker's own changes count: a field it
// repeats from its previous frame is no new delivery. Within one feed-time
// second each field's passes are remembered in order, and each broker keeps
// its place among them: a change that matches a pass further on repeats
// what another broker delivered first, and is dropped. A change that matches
// none passes when the broker is level with the passes; when others have
// passed more than it has caught up with, it passes only if the tick's
// cumulative volume is ahead of the last one passed on (otherwise it is
// likelier an older value that the others skipped).
std::optional<FieldMap> merge_tick(MergeRecords& merge_records, bool single_broker, FieldMap tick,
                                   NameMask own_changes);

}  // namespace korvane::merge
