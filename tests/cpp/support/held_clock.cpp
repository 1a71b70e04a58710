#include "support/held_clock.hpp"

#include <atomic>
#include <ctime>
#include <limits>

namespace korvane::test {

namespace {

constexpr std::int64_t kRunning = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> g_held{kRunning};

std::int64_t real_clock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

}  // namespace

std::int64_t wall_clock() {
  const std::int64_t held = g_held.load();
  return held == kRunning ? real_clock() : held;
}

HeldWallClock::HeldWallClock(std::int64_t second) { g_held.store(second); }
HeldWallClock::~HeldWallClock() { g_held.store(kRunning); }
void HeldWallClock::advance(std::int64_t seconds) { g_held.fetch_add(seconds); }
std::int64_t HeldWallClock::now() const { return g_held.load(); }

}  // namespace korvane::test

// Takes the C library's place in this program (a definition in the program
// comes before the shared library's).
extern "C" time_t time(time_t* out) noexcept {
  const auto now = static_cast<time_t>(korvane::test::wall_clock());
  if (out != nullptr) *out = now;
  return now;
}
