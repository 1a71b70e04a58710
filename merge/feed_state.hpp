// Per-broker parse state and per-instrument merge state. The engine owns
// these tables (one parse state per broker, one merge table per feed); the
// parser and the merge are free functions over them.
#pragma once

#include <array>
#include <bit>
#include <functional>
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
  // Feed time of the last accepted frame; none yet reads as the lowest.
  // Kept here rather than in a table of its own: one lookup per frame.
  std::int64_t last_ft = std::numeric_limits<std::int64_t>::min();
};

using InstrumentStates = StringMap<InstrumentState>;

// A field value as the merge recalls it among recent passes: numbers by
// their bits (-0.0 as 0.0, so that equal values match), texts by a hash;
// the alternatives are told apart by mixing in a constant of their own.
inline std::uint64_t value_key(const FieldValue& value) noexcept {
  switch (value.index()) {
    case 1: return std::hash<std::string>{}(*std::get_if<1>(&value)) ^ 0x9e3779b97f4a7c15ULL;
    case 2: return static_cast<std::uint64_t>(*std::get_if<2>(&value));
    case 3: {
      const double d = *std::get_if<3>(&value);
      return std::bit_cast<std::uint64_t>(d == 0.0 ? 0.0 : d) ^ 0xc2b2ae3d27d4eb4fULL;
    }
    default: return 0x165667b19e3779f9ULL;
  }
}

// How many of a field's latest passes in an epoch the merge recalls. A
// broker further behind than this in one field is matched against these
// only.
inline constexpr std::uint32_t kRecentPasses = 8;

// The values one field was passed on with in one epoch, for one frame
// kind: how many, and the latest kRecentPasses of them (pass number p,
// counted from 1, sits at p % kRecentPasses). A track stamped with an
// earlier epoch counts as empty.
struct PassTrack {
  std::uint32_t epoch = 0;
  std::uint32_t passes = 0;
  std::array<std::uint64_t, kRecentPasses> recent{};
};

// A broker's place among one field's passes: the pass its latest change
// of the field matched or made (0 while stamped with an earlier epoch).
struct PassPlace {
  std::uint32_t epoch = 0;
  std::uint32_t caught_up = 0;
};

inline constexpr std::uint8_t kNoTrack = 0xFF;

// One frame kind's passes of an instrument: a track per field that has
// had any, found by the field's name number.
struct KindPasses {
  std::vector<PassTrack> tracks;
  std::array<std::uint8_t, kKnownNameCount> track_of;  // name number -> index into tracks, or kNoTrack
  KindPasses() { track_of.fill(kNoTrack); }
};

// One broker's places, per frame kind and field name number; made on its
// first tick of the kind.
struct BrokerPlaces {
  std::string name;
  std::array<std::vector<PassPlace>, 2> places;
};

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

// Merge state of one instrument, with what the feed last passed on for it
// (one table, so a tick costs one lookup).
struct MergeRecord {
  SortedFields last_emitted;  // the market fields, each as last passed on
  // Whether an epoch has begun: the first tick that changes something starts one.
  bool started = false;
  std::int64_t ft = 0;      // feed time of the current epoch
  std::uint32_t epoch = 0;  // epochs begun so far; stamps what belongs to the current one
  // Per frame kind, 0 touchline ("tf", "tk") and 1 depth ("df", "dk").
  std::array<KindPasses, 2> passes;
  // A few brokers at most: a list searched in order beats a tree.
  std::vector<BrokerPlaces> brokers;
  // The places of `broker` in frame kind `kind`, made when missing.
  std::vector<PassPlace>& places_of(std::string_view broker, int kind);
};

using MergeRecords = StringMap<MergeRecord>;

}  // namespace korvane::merge
