#include "merge/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane {

namespace {

std::uint32_t random_device_seed() {
  std::random_device device;  // default source; its failure propagates
  return static_cast<std::uint32_t>(device());
}

}  // namespace

Backoff::Backoff(const BackoffSettings& settings) : settings_(settings), rng_(random_device_seed()) {}

std::int64_t Backoff::next_delay() {
  attempts += 1;
  const std::uint32_t n = attempts;
  const double capped =
      std::min(settings_.initial_seconds * std::pow(settings_.multiplier, static_cast<double>(n) - 1.0),
               settings_.max_seconds);
  const double spread = settings_.jitter * capped;
  // u in [0, 1) from two 32-bit draws (what generate_canonical does for 64 bits).
  const double lo = static_cast<double>(rng_());
  const double hi = static_cast<double>(rng_());
  double u = (lo + hi * 4294967296.0) / 18446744073709551616.0;
  if (u >= 1.0) u = std::nextafter(1.0, 0.0);
  double delay = u * (spread + spread) - spread + capped;
  if (!(delay >= 0.0)) delay = 0.0;  // also catches NaN
  const double ms = delay * 1000.0;
  // Absurd settings must not turn into an undefined conversion.
  if (ms >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

}  // namespace korvane
