// What the kernel knows of a TCP connection's progress, for telling a peer
// that reads slowly from one that has stopped. Kept apart because the
// kernel's headers and the C library's ones for TCP cannot share a file.
#pragma once

#include <cstdint>

namespace korvane {

struct TcpSendProgress {
  // Bytes of ours the peer has acknowledged over the connection's life.
  std::uint64_t acked = 0;
  // Bytes written to the socket and not acknowledged yet.
  std::uint64_t unacked = 0;
};

// Zeros when the kernel does not say (not a TCP socket, say).
TcpSendProgress tcp_send_progress(int fd) noexcept;

}  // namespace korvane
