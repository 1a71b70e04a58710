// What one broker connection is built from and reports through. Free of
// Asio, so the engine's and the bridge's headers can embed these records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "connection/session_options.hpp"
#include "merge/backoff.hpp"

namespace korvane {

struct TickerCredentials {
  std::string ws_endpoint;
  std::string user_id;
  std::string token;
  std::uint8_t access_type = 0;  // 0 API, 1 WEB, 2 MOB
  bool verify_ssl = true;
  bool enable_ip_pinning = false;
};

// The session settings among these start from the session's own defaults.
struct TickerOptions {
  std::uint64_t subscribe_batch_size = 30;
  std::int64_t resolve_timeout_ms = SessionOptions{}.resolve_timeout_ms;
  std::int64_t connect_timeout_ms = SessionOptions{}.connect_timeout_ms;
  std::int64_t idle_ping_ms = SessionOptions{}.idle_ping_ms;
  std::int64_t ping_reply_ms = SessionOptions{}.ping_reply_ms;
  std::string ping_payload = SessionOptions{}.ping_payload;
  std::int64_t bad_ip_seconds = SessionOptions{}.bad_ip_seconds;
  std::int64_t write_stall_ms = SessionOptions{}.write_stall_ms;
  BackoffSettings backoff{0.25, 5.0, 2.0, 0.3};
  std::int64_t no_network_retry_ms = 500;
  double pinned_probe_interval_s = 300.0;
  double pinned_min_uptime_s = 30.0;
  std::uint32_t stall_period = 5;
  std::int32_t min_log_level = 1;  // INFO
  // A session whose login gets no answer ("ak"/"ck") within this time is
  // ended and followed by a back-off wait; 0 or below: no limit.
  std::int64_t login_timeout_ms = 10000;
};

// Frame bytes are valid only during the call. An empty slot is skipped.
struct TickerCallbacks {
  std::function<void(const char* data, std::size_t size)> on_market_data;
  std::function<void(const char* data, std::size_t size)> on_order;
  std::function<void(const char* data, std::size_t size)> on_login_rejected;
  std::function<void(const char* data, std::size_t size)> on_login_ok;
  std::function<void()> on_disconnected;
  std::function<void(std::uint32_t attempts)> on_stalled;
  std::function<void(const char* data, std::size_t size)> on_unsubscribe_ack;
  std::function<void(const char* data, std::size_t size)> on_alert;
  std::function<void(FrameType kind, const char* data, std::size_t size)> on_raw_frame;
  std::function<void(int level, std::string_view text)> on_log;
};

}  // namespace korvane
