// Merges the per-broker states of an instrument into one feed-wide stream
// that carries each change of a field once.
#pragma once

#include <optional>
#include <string_view>

#include "merge/feed_state.hpp"
#include "merge/field_map.hpp"

namespace korvane::merge {

enum FrameKind : int { kTouchline = 0, kDepth = 1 };

// The caller holds the feed mutex. Returns what the feed passes on for
// `tick`, or nothing when the tick carries nothing new.
std::optional<FieldMap> merge_tick(MergeRecords& merge_records, bool single_broker, FieldMap tick);

// Counts one emission of every non-meta field of `fields` for `broker`.
void record_contribution(MergeRecord& record, std::string_view broker, int kind, const FieldMap& fields);

}  // namespace korvane::merge
