// Per-broker parse state and per-instrument merge state. The engine owns
// these tables (one parse state per broker, one merge table per feed); the
// parser and the merge are free functions over them.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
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

// A (field name, value) pair as counted by the merge.
struct FieldPair {
  FieldName name;
  FieldValue value;
  friend bool operator==(const FieldPair& a, const FieldPair& b) { return a.name == b.name && a.value == b.value; }
};

struct FieldPairHash {
  std::size_t operator()(const FieldPair& pair) const noexcept;
};

// Recycles single nodes through a per-thread free list. The merge's count
// tables are emptied at every new feed-time second and refilled with about
// as many pairs, so without recycling every second of every instrument
// costs a round of allocations and frees.
template <class T>
class NodeRecycler {
 public:
  using value_type = T;
  NodeRecycler() = default;
  template <class U>
  NodeRecycler(const NodeRecycler<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n == 1) {
      if (void* p = FreeList::local().pop()) return static_cast<T*>(p);
    }
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && FreeList::push(p)) return;
    std::allocator<T>{}.deallocate(p, n);
  }
  friend bool operator==(const NodeRecycler&, const NodeRecycler&) noexcept { return true; }

 private:
  static_assert(sizeof(T) >= sizeof(void*));
  static constexpr std::size_t kMaxKept = 1 << 16;  // per thread

  struct FreeList {
    void* head = nullptr;
    std::size_t count = 0;
    static inline thread_local bool gone = false;  // trivially destructible: readable during thread exit

    static FreeList& local() {
      static thread_local FreeList list;
      return list;
    }
    void* pop() noexcept {
      void* p = head;
      if (p != nullptr) {
        head = *static_cast<void**>(p);
        --count;
      }
      return p;
    }
    static bool push(T* p) noexcept {
      if (gone) return false;
      FreeList& list = local();
      if (list.count >= kMaxKept) return false;
      *reinterpret_cast<void**>(p) = list.head;
      list.head = p;
      ++list.count;
      return true;
    }
    ~FreeList() {
      gone = true;
      while (head != nullptr) std::allocator<T>{}.deallocate(static_cast<T*>(pop()), 1);
    }
  };
};

using FieldPairCounts = std::unordered_map<FieldPair, std::uint32_t, FieldPairHash, std::equal_to<FieldPair>,
                                           NodeRecycler<std::pair<const FieldPair, std::uint32_t>>>;

// One broker's counts for one instrument and frame kind in the current epoch.
struct KindCounts {
  FieldPairCounts emitted;
  FieldPairCounts suppressed;
  // Field sets passed on but not yet counted into `emitted`. Counting waits
  // until another broker's tick of the same second needs the counts, which
  // most seconds never do (brokers mostly repeat what was already passed on,
  // and such ticks end before any counting). Each holds a market field.
  std::vector<FieldMap> pending;

  bool any_emitted() const noexcept { return !emitted.empty() || !pending.empty(); }
};

// Fields sorted by name, held directly rather than shared: every tick of
// the instrument compares against them, and one pointer less to follow
// matters when the table is cold.
struct SortedFields {
  std::vector<FieldMap::value_type> items;

  auto begin() const noexcept { return items.begin(); }
  auto end() const noexcept { return items.end(); }
  std::size_t size() const noexcept { return items.size(); }
  // Value stored under `name`, or null.
  const FieldValue* find(FieldName name) const noexcept {
    for (const auto& [n, value] : items) {
      if (n == name) return &value;
    }
    return nullptr;
  }
};

// Merge state of one instrument, with what the feed last passed on for it
// (one table, so a tick costs one lookup).
struct MergeRecord {
  SortedFields last_emitted;  // the market fields, each as last passed on
  // Whether an epoch has begun: the first tick that changes something starts one.
  bool started = false;
  std::int64_t ft = 0;  // feed time of the current epoch
  // Broker name -> counts, index 0 touchline ("tf", "tk"), 1 depth ("df", "dk").
  std::map<std::string, std::array<KindCounts, 2>, std::less<>> brokers;
};

using MergeRecords = StringMap<MergeRecord>;

}  // namespace korvane::merge
