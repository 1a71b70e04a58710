// This process's wall clock, held where a test wants it. The engine reads
// the wall clock in whole seconds through time(); linking this defines
// time() for the whole test program, which runs on the real clock until a
// test holds it. Held, the clock moves only when the test moves it, so that
// "ten quiet minutes" or "this machine's clock 4 s behind" take no time and
// no candle closes between two frames by accident.
#pragma once

#include <cstdint>

namespace korvane::test {

// What time() returns now.
std::int64_t wall_clock();

// Holds the wall clock at `second` (epoch seconds) while it lives, and lets
// it run on the real clock again when it goes.
class HeldWallClock {
 public:
  explicit HeldWallClock(std::int64_t second);
  ~HeldWallClock();
  HeldWallClock(const HeldWallClock&) = delete;
  HeldWallClock& operator=(const HeldWallClock&) = delete;

  void advance(std::int64_t seconds);
  std::int64_t now() const;
};

}  // namespace korvane::test
