// A hash map from text keys to values, for the per-instrument tables that
// every frame looks up.
//
// Open addressing with linear probing: a slot holds the key's hash, the key
// and the value together, so a lookup in a table far larger than the cache
// usually costs one memory access instead of the bucket array plus a node of
// a node-based map. At most half full; erasing shifts the rest of a probe run
// back, so there are no tombstones. Any insertion may move every entry:
// references and iterators are valid only until the next insertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "merge/field_map.hpp"

namespace korvane::merge {

template <class V>
class StringMap {
 public:
  using value_type = std::pair<std::string, V>;

 private:
  struct Slot {
    std::size_t hash = 0;  // 0: free
    value_type entry;
  };

  template <class SlotPtr, class Ref>
  class basic_iterator {
   public:
    basic_iterator() = default;
    basic_iterator(SlotPtr at, SlotPtr end) : at_(at), end_(end) { skip_free(); }
    Ref operator*() const { return at_->entry; }
    auto* operator->() const { return &at_->entry; }
    basic_iterator& operator++() {
      ++at_;
      skip_free();
      return *this;
    }
    friend bool operator==(const basic_iterator& a, const basic_iterator& b) { return a.at_ == b.at_; }
    SlotPtr slot() const { return at_; }

   private:
    void skip_free() {
      while (at_ != end_ && at_->hash == 0) ++at_;
    }
    SlotPtr at_ = nullptr;
    SlotPtr end_ = nullptr;
  };

 public:
  using iterator = basic_iterator<Slot*, value_type&>;
  using const_iterator = basic_iterator<const Slot*, const value_type&>;

  iterator begin() noexcept { return {slots_.data(), slots_.data() + slots_.size()}; }
  iterator end() noexcept { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }
  const_iterator begin() const noexcept { return {slots_.data(), slots_.data() + slots_.size()}; }
  const_iterator end() const noexcept {
    return {slots_.data() + slots_.size(), slots_.data() + slots_.size()};
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  iterator find(std::string_view key) noexcept {
    const std::size_t i = locate(key, hash_of(key));
    return i == npos ? end() : iterator(slots_.data() + i, slots_.data() + slots_.size());
  }
  const_iterator find(std::string_view key) const noexcept {
    const std::size_t i = locate(key, hash_of(key));
    return i == npos ? end() : const_iterator(slots_.data() + i, slots_.data() + slots_.size());
  }
  bool contains(std::string_view key) const noexcept { return locate(key, hash_of(key)) != npos; }

  V& at(std::string_view key) {
    const std::size_t i = locate(key, hash_of(key));
    if (i == npos) throw std::out_of_range("StringMap::at");
    return slots_[i].entry.second;
  }
  const V& at(std::string_view key) const { return const_cast<StringMap*>(this)->at(key); }

  // Inserts (key, value) unless the key is present; like std::unordered_map.
  std::pair<iterator, bool> emplace(std::string_view key, V value) {
    const std::size_t h = hash_of(key);
    if (const std::size_t i = locate(key, h); i != npos) return {iterator(slot_ptr(i), slots_end()), false};
    if ((size_ + 1) * 2 > slots_.size()) grow();
    std::size_t i = h & mask();
    while (slots_[i].hash != 0) i = (i + 1) & mask();
    slots_[i].hash = h;
    slots_[i].entry.first.assign(key);
    slots_[i].entry.second = std::move(value);
    ++size_;
    return {iterator(slot_ptr(i), slots_end()), true};
  }

  V& operator[](std::string_view key) { return emplace(key, V{}).first->second; }

  std::size_t erase(std::string_view key) {
    std::size_t hole = locate(key, hash_of(key));
    if (hole == npos) return 0;
    // Backward shift: move later members of the probe run into the hole as
    // long as that keeps them reachable from their home slot.
    for (std::size_t j = (hole + 1) & mask(); slots_[j].hash != 0; j = (j + 1) & mask()) {
      const std::size_t home = slots_[j].hash & mask();
      const bool movable = ((j - home) & mask()) >= ((j - hole) & mask());
      if (!movable) continue;
      slots_[hole].hash = slots_[j].hash;
      slots_[hole].entry = std::move(slots_[j].entry);
      hole = j;
    }
    slots_[hole].hash = 0;
    slots_[hole].entry = value_type{};  // free what the entry held now
    --size_;
    return 1;
  }

  void clear() {
    slots_.clear();
    size_ = 0;
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Word-wise: a key is read 8 bytes at a time and mixed by 64x64->128-bit
  // multiplications, a handful of cycles for an instrument key where a
  // byte-wise hash takes one dependent multiplication per byte. Only the
  // table sees these numbers (slot order is no one's business).
  static std::uint64_t load64(const char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static std::uint64_t load32(const char* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  }
  static std::size_t hash_of(std::string_view key) noexcept {
    constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL, k2 = 0x8ebc6af09c88c6e3ULL;
    const char* p = key.data();
    std::size_t n = key.size();
    std::uint64_t seed = k0 ^ n;
    std::uint64_t a = 0, b = 0;
    if (n <= 16) {
      if (n >= 8) {
        a = load64(p);
        b = load64(p + n - 8);  // overlaps `a` below 16 bytes
      } else if (n >= 4) {
        a = load32(p);
        b = load32(p + n - 4);
      } else if (n > 0) {
        a = static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16 |
            static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
            static_cast<unsigned char>(p[n - 1]);
      }
    } else {
      const char* const last = p + n - 16;
      for (; p < last; p += 16) seed = mix(load64(p) ^ k1, load64(p + 8) ^ seed);
      a = load64(last);
      b = load64(last + 8);
    }
    const std::size_t h = static_cast<std::size_t>(mix(k1 ^ n, mix(a ^ k1, b ^ seed) ^ k2));
    return h == 0 ? 1 : h;
  }
  static bool same_key(const std::string& stored, std::string_view key) noexcept {
    const std::size_t n = key.size();
    if (stored.size() != n) return false;
    if (n >= 8 && n <= 16) {
      return load64(stored.data()) == load64(key.data()) &&
             load64(stored.data() + n - 8) == load64(key.data() + n - 8);
    }
    return n == 0 || std::memcmp(stored.data(), key.data(), n) == 0;
  }
  std::size_t mask() const noexcept { return slots_.size() - 1; }
  Slot* slot_ptr(std::size_t i) noexcept { return slots_.data() + i; }
  Slot* slots_end() noexcept { return slots_.data() + slots_.size(); }

  std::size_t locate(std::string_view key, std::size_t h) const noexcept {
    if (size_ == 0) return npos;
    for (std::size_t i = h & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.hash == 0) return npos;
      if (s.hash == h && same_key(s.entry.first, key)) return i;
    }
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.clear();
    slots_.resize(old.empty() ? 16 : old.size() * 2);
    for (Slot& s : old) {
      if (s.hash == 0) continue;
      std::size_t i = s.hash & mask();
      while (slots_[i].hash != 0) i = (i + 1) & mask();
      slots_[i].hash = s.hash;
      slots_[i].entry = std::move(s.entry);
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// Exchange, "|", token (instrument_key's text) built on the stack: the key
// a frame looks its instrument up by, without a string's bookkeeping.
class InstrumentKeyText {
 public:
  InstrumentKeyText(std::string_view exchange, std::string_view token) {
    const std::size_t n = exchange.size() + 1 + token.size();
    if (n > sizeof buf_) {
      long_ = instrument_key(exchange, token);
      view_ = long_;
      return;
    }
    char* out = buf_;
    for (char c : exchange) *out++ = c;
    *out++ = '|';
    for (char c : token) *out++ = c;
    view_ = std::string_view(buf_, n);
  }
  InstrumentKeyText(const InstrumentKeyText&) = delete;
  InstrumentKeyText& operator=(const InstrumentKeyText&) = delete;

  std::string_view view() const noexcept { return view_; }

 private:
  char buf_[40];
  std::string long_;
  std::string_view view_;
};

}  // namespace korvane::merge
