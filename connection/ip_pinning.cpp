#include "connection/ip_pinning.hpp"

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <utility>

namespace korvane {

namespace {

std::uint32_t random_device_seed() {
  std::random_device device;  // default source, closed again after the one read
  return static_cast<std::uint32_t>(device());
}

}  // namespace

IpPinning::IpPinning(net::any_io_executor executor_in)
    : executor(std::move(executor_in)), rng(random_device_seed()) {}

void IpPinning::async_resolve(const std::string& host, std::uint16_t port, std::int64_t timeout_ms,
                              ResolveHandler handler) {
  auto resolver = std::make_shared<tcp::resolver>(executor);
  auto timer = std::make_shared<net::steady_timer>(executor);
  // Decides the race between the lookup and its time limit: the first to set
  // it wins, the other does nothing of its own.
  auto settled = std::make_shared<bool>(false);

  timer->expires_after(clamped_ms(timeout_ms));
  timer->async_wait([resolver, settled](const error_code& ec) {
    if (ec || *settled) return;
    *settled = true;
    // Stops a lookup that has not started yet; one already inside the system
    // resolver completes normally and is then reported as timed out.
    resolver->cancel();
  });

  resolver->async_resolve(
      tcp::v4(), host, std::to_string(port), tcp::resolver::flags(),
      [resolver, timer, settled, handler = std::move(handler)](
          const error_code& ec, const tcp::resolver::results_type& results) {
        if (*settled) {
          handler(net::error::timed_out, {});
          return;
        }
        *settled = true;
        timer->cancel();
        if (ec) {
          handler(ec, {});
          return;
        }
        std::vector<std::string> addresses;
        for (const auto& entry : results) {
          const auto address = entry.endpoint().address();
          if (!address.is_v4()) continue;
          std::string text = address.to_v4().to_string();
          if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.push_back(std::move(text));
          }
        }
        handler(error_code{}, std::move(addresses));
      });
}

std::vector<std::string> IpPinning::order_candidates(const std::vector<std::string>& addresses) {
  return order_candidates(addresses, Clock::now());
}

std::vector<std::string> IpPinning::order_candidates(const std::vector<std::string>& addresses,
                                                     Clock::time_point now) {
  for (auto it = bad_until.begin(); it != bad_until.end();) {
    if (it->second <= now) {
      it = bad_until.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<std::string> good;
  std::vector<std::string> bad;
  for (const auto& address : addresses) {
    (bad_until.count(address) != 0 ? bad : good).push_back(address);
  }
  good_count = good.size();
  std::shuffle(good.begin(), good.end(), rng);
  std::shuffle(bad.begin(), bad.end(), rng);
  good.insert(good.end(), std::make_move_iterator(bad.begin()), std::make_move_iterator(bad.end()));
  return good;
}

}  // namespace korvane
