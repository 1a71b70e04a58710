// Per-broker parse state and per-instrument merge state. The engine owns
// these tables (one parse state per broker, one merge table per feed); the
// parser and the merge are free functions over them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "merge/field_map.hpp"

namespace korvane::merge {

// One broker's parse state of one instrument.
struct InstrumentState {
  bool depth = false;  // fields come from depth frames ("df", "dk")
  FieldMap fields;     // everything accumulated, incl. "t", "broker", "ft"
};

using InstrumentStates = std::unordered_map<std::string, InstrumentState, StringHash, StringEqual>;
using LastFtMap = std::unordered_map<std::string, std::int64_t, StringHash, StringEqual>;

// A (field name, value) pair as counted by the merge.
struct FieldPair {
  std::string name;
  FieldValue value;
  friend bool operator==(const FieldPair& a, const FieldPair& b) { return a.name == b.name && a.value == b.value; }
};

struct FieldPairHash {
  std::size_t operator()(const FieldPair& pair) const noexcept;
};

using FieldPairCounts = std::unordered_map<FieldPair, std::uint32_t, FieldPairHash>;

// One broker's counts for one instrument and frame kind in the current epoch.
struct KindCounts {
  FieldPairCounts emitted;
  FieldPairCounts suppressed;
};

// Merge state of one instrument.
struct MergeRecord {
  std::int64_t ft = 0;  // feed time of the current epoch
  // Broker name -> counts, index 0 touchline ("tf", "tk"), 1 depth ("df", "dk").
  std::map<std::string, std::array<KindCounts, 2>, std::less<>> brokers;
};

using MergeRecords = std::unordered_map<std::string, MergeRecord, StringHash, StringEqual>;
using LastEmitted = std::unordered_map<std::string, FieldMap, StringHash, StringEqual>;

}  // namespace korvane::merge
