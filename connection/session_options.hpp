// Per-session settings and the frame kinds a session reports; kept free of
// Asio so that records elsewhere can embed them cheaply.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

struct SessionOptions {
  // Lookup limit of the pinned path; on the normal path added to
  // `connect_timeout_ms` to form one deadline for lookup and TCP connect.
  std::int64_t resolve_timeout_ms = 3000;
  // TLS handshake, upgrade and closing handshake (the latter at most 4 s);
  // each pinned attempt.
  std::int64_t connect_timeout_ms = 4000;
  std::int64_t idle_ping_ms = 3000;
  std::int64_t ping_reply_ms = 2000;
  // Sent as the heartbeat ping; cut to 125 bytes when longer.
  std::string ping_payload = R"({"t":"h"})";
  std::int64_t bad_ip_seconds = 20;
  bool verify_ssl = true;
  // A session holding more than WsSession::kMaxQueuedWriteBytes to write,
  // of which the peer has taken nothing for this long, is ended.
  std::int64_t write_stall_ms = 20000;
  // The broker uses the per-IP failover: an address the normal path timed
  // out on (TCP, TLS or upgrade) is set aside for the pinned attempts too.
  bool ip_pinning_enabled = false;
};

enum class FrameType : std::uint8_t { Text = 0, Binary = 1, Ping = 2, Pong = 3, Close = 4 };

}  // namespace korvane
