/*
 * Each waiter is a non-blocking pipe whose address sits in a list guarded by a mutex.
 * wake_waiter_list writes one byte to each listed pipe; poll_waiter sleeps on a read end, plus the
 * process signal pipe when asked, then drains both so the next poll blocks again. A WaiterPipe
 * must be unregistered before it goes out of scope, because the list holds only its address.
 */
#include "pybridge/waiter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "pybridge/signal_guard.hpp"

namespace korvane::pybridge {

namespace {

void close_pipe(WaiterPipe& fds) noexcept {
  if (fds.read_fd >= 0) ::close(fds.read_fd);
  if (fds.write_fd >= 0) ::close(fds.write_fd);
  fds.read_fd = fds.write_fd = -1;
}

void drain(int fd) noexcept {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

void register_waiter(std::mutex& mutex, WaiterList& list, WaiterPipe& fds) {
  fds.read_fd = fds.write_fd = -1;
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "korvane: pipe");
  fds.read_fd = ends[0];
  fds.write_fd = ends[1];
  try {
    std::lock_guard lock(mutex);
    list.push_back(&fds);
  } catch (...) {
    close_pipe(fds);
    throw;
  }
}

void unregister_waiter(std::mutex& mutex, WaiterList& list, WaiterPipe& fds) {
  {
    std::lock_guard lock(mutex);
    auto it = std::find(list.begin(), list.end(), &fds);
    if (it != list.end()) list.erase(it);
  }
  close_pipe(fds);
}

void wake_waiter_list(std::mutex& mutex, const WaiterList& list) {
  std::lock_guard lock(mutex);
  const int saved = errno;
  for (const WaiterPipe* fds : list) {
    const char byte = 1;
    // Failed writes are ignored; a full pipe (EAGAIN) already holds bytes that will wake its
    // reader.
    [[maybe_unused]] auto n = ::write(fds->write_fd, &byte, 1);
    errno = saved;
  }
}

void poll_waiter(const WaiterPipe& waiter, int timeout_ms, bool watch_signals) {
  pollfd fds[2] = {{waiter.read_fd, POLLIN, 0}, {-1, POLLIN, 0}};
  nfds_t count = 1;
  const SignalPipe* signals = watch_signals ? signal_pipe() : nullptr;
  if (signals) {
    fds[1].fd = signals->read_fd;
    count = 2;
  }
  // Interrupted or failed polls need no care: the caller re-checks its state.
  ::poll(fds, count, timeout_ms);
  // Drained whatever the poll returned, so bytes left over from earlier wakes cannot make the next
  // poll return at once.
  drain(waiter.read_fd);
  if (signals) drain(signals->read_fd);
}

}  // namespace korvane::pybridge
