// Settings records as the Python layer hands them to the bridge: plain
// values, already converted from the Python objects.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::pybridge {

// One broker account, from a Credentials object.
struct PyBrokerSpec {
  std::string name;
  std::string ws_endpoint;
  std::string user_id;
  std::string token;
  std::string access_type;  // "API", "WEB" or "MOB"
  bool verify_ssl = true;
  bool enable_ip_pinning = false;
  std::int64_t idle_ping_ms = 3000;
  std::int64_t ping_reply_ms = 2000;
  std::string ping_payload;  // empty keeps the connection's default payload
  std::int32_t min_log_level = 1;
};

// One candle timeframe; copied field by field into merge::TimeframeSpec.
struct PyTimeframeSpec {
  std::int64_t seconds = 0;
  bool live = false;
  bool auto_finalize = false;
  std::int64_t auto_finalize_grace_seconds = 4;
};

// Seconds after 00:00 UTC at which an exchange's trading day starts.
struct PyExchangeAnchor {
  std::string exchange;
  std::int64_t seconds = 0;
};

// Database settings, from a TimescaleConfig (or any object with its attributes).
struct PyTimescaleParams {
  std::string host;
  std::uint16_t port = 5432;
  std::string dbname;
  std::string user;
  std::string password;
  std::string table = "candles";
  std::int32_t table_mode = 0;  // 1: one table per timeframe; anything else: one table
  std::int64_t connect_timeout_ms = 5000;
  std::int64_t queue_capacity = 50000;
  bool queue_overwrite = true;
  bool auto_bootstrap_schema = true;
};

}  // namespace korvane::pybridge
