// Per-IP failover memory of one broker: which addresses failed recently, the
// last address that connected, and the generator that spreads load across the
// good ones. Lives as long as its Ticker, so it carries over between sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection/net.hpp"

namespace korvane {

class IpPinning {
 public:
  using Clock = std::chrono::steady_clock;
  using ResolveHandler = std::function<void(const error_code& ec, std::vector<std::string> addresses)>;

  // Seeds the generator once from the system random device; throws when the
  // device cannot be read.
  explicit IpPinning(net::any_io_executor executor);
  IpPinning(const IpPinning&) = delete;
  IpPinning& operator=(const IpPinning&) = delete;

  // IPv4-only lookup of `host` under its own time limit. The handler runs once,
  // on the event loop, with dotted-quad texts in the resolver's order (without
  // repeats), or with ETIMEDOUT when the limit passed first (whatever the
  // lookup found later), or with the resolver's error.
  void async_resolve(const std::string& host, std::uint16_t port, std::int64_t timeout_ms,
                     ResolveHandler handler);

  // Trial order: addresses not quarantined first, then quarantined ones, each
  // group shuffled. Purges expired quarantine entries and sets `good_count`.
  std::vector<std::string> order_candidates(const std::vector<std::string>& addresses);
  // The same with the clock reading given (an entry expiring exactly at `now`
  // counts as expired).
  std::vector<std::string> order_candidates(const std::vector<std::string>& addresses,
                                            Clock::time_point now);

  net::any_io_executor executor;
  // Address text -> until when it stays behind the others.
  std::unordered_map<std::string, Clock::time_point> bad_until;
  std::string last_good_ip;
  // Addresses that were not quarantined in the most recent ordering.
  std::uint64_t good_count = 0;
  std::mt19937 rng;
};

}  // namespace korvane
