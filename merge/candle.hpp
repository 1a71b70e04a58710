// Candle records shared by the candle builder, the database sink and the
// Python layer.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "merge/field_map.hpp"

namespace korvane::merge {

struct Candle {
  std::string exchange;
  std::string token;
  std::string trading_symbol;
  std::int64_t period = 0;
  std::int64_t time = 0;  // bucket start, seconds since the Unix epoch
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  std::int64_t volume = 0;
  std::int64_t open_interest = 0;
  std::int64_t oi_delta = 0;
  bool closed = true;
  bool live = false;
  bool is_new = false;
};

// One or two candles of one instrument and timeframe, a just-closed one
// first. Fixed capacity: emitting a batch allocates nothing.
class CandleBatch {
 public:
  void push_back(Candle candle) {
    assert(size_ < items_.size());
    items_[size_++] = std::move(candle);
  }
  // The next slot, to fill in place: it may hold a candle of an earlier
  // use of the batch (see clear), so the caller sets every member.
  Candle& emplace_back() noexcept {
    assert(size_ < items_.size());
    return items_[size_++];
  }
  // Empties the batch; the slots keep their strings' storage for reuse.
  void clear() noexcept { size_ = 0; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const Candle& operator[](std::size_t i) const noexcept { return items_[i]; }
  const Candle* begin() const noexcept { return items_.data(); }
  const Candle* end() const noexcept { return items_.data() + size_; }

 private:
  std::array<Candle, 2> items_{};
  std::size_t size_ = 0;
};

struct TimeframeSpec {
  std::int64_t seconds = 0;  // 0 or less: the timeframe never produces candles
  bool live = false;
  bool auto_finalize = false;
  std::int64_t auto_finalize_grace_seconds = 0;
};

// Exchange code -> seconds after 00:00 UTC at which its trading day starts.
using ExchangeAnchors = std::unordered_map<std::string, std::int64_t, StringHash, StringEqual>;

}  // namespace korvane::merge
