// Namespace aliases and the few Asio types the broker connection's headers need.
// Asio's definitions are compiled once, in asio_impl.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace boost::beast {}

namespace korvane {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

// A millisecond setting as a timer duration. Settings come from users, so a
// huge value is capped at ten years instead of overflowing the clock.
inline std::chrono::steady_clock::duration clamped_ms(std::int64_t ms) {
  constexpr std::int64_t kMaxMs = 10LL * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 0, kMaxMs));
}

}  // namespace korvane
