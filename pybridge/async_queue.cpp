// The wake socket's system calls. No Python API here: the C++ tests link this
// file without the interpreter.
#include "pybridge/async_queue.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

namespace korvane::pybridge {

int open_wake_socket() noexcept {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the system pick a free port; getsockname reads that port back into
  // addr, and connecting to it makes every plain send() land on this same socket.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // Saved because close() may overwrite errno, and the caller must see the error of the call
    // that failed.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking, so a send into a full receive buffer fails at once instead of stalling a
  // producer thread.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int duplicate_wake_fd(int fd) {
  // Sets close-on-exec in the same call, with no window between duplicating and flagging.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), "korvane::AsyncQueue: wake socket");
  return copy;
}

void close_wake_fd(int fd) noexcept { ::close(fd); }

void send_wake_byte(int fd) noexcept {
  const int saved = errno;
  const unsigned char one = 1;
  [[maybe_unused]] const auto sent = ::send(fd, &one, 1, 0);
  errno = saved;
}

}  // namespace korvane::pybridge
