#include "connection/tcp_progress.hpp"

#include <linux/in.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace korvane {

TcpSendProgress tcp_send_progress(int fd) noexcept {
  struct tcp_info info {};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return {};
  // An older kernel fills less of the record than this header declares.
  if (size < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return {};
  int unacked = 0;
  if (::ioctl(fd, SIOCOUTQ, &unacked) != 0 || unacked < 0) return {};
  return {info.tcpi_bytes_acked, static_cast<std::uint64_t>(unacked)};
}

}  // namespace korvane
