// Capped exponential back-off with an even random spread around the capped delay.
#pragma once

#include <cstdint>
#include <random>

namespace korvane {

struct BackoffSettings {
  double initial_seconds = 0.25;
  double max_seconds = 5.0;
  double multiplier = 2.0;
  double jitter = 0.3;
};

class Backoff {
 public:
  // Seeds the generator once from the system random device; throws when the
  // device cannot be read (there is no fallback seed).
  explicit Backoff(const BackoffSettings& settings);
  Backoff(const Backoff&) = delete;
  Backoff& operator=(const Backoff&) = delete;

  // Counts one attempt; returns the wait before it in whole milliseconds (>= 0).
  std::int64_t next_delay();

  const BackoffSettings& settings() const noexcept { return settings_; }

  // Delays computed since construction or since the owner last set it to 0.
  std::uint32_t attempts = 0;

 private:
  BackoffSettings settings_;
  std::mt19937 rng_;
};

}  // namespace korvane
