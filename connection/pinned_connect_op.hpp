// One pinned connect: tries the ordered candidate addresses one at a time, each
// under its own time limit, quarantining failed good addresses in the shared
// IpPinning, and reports the first connected socket or the last error once.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection/net.hpp"

namespace korvane {

class IpPinning;

class PinnedConnectOp : public std::enable_shared_from_this<PinnedConnectOp> {
 public:
  // The connected address, or on failure the last address tried (empty when
  // none was).
  using DoneHandler =
      std::function<void(const error_code& ec, tcp::socket socket, const std::string& address)>;

  // `good_remaining` starts at the pinning's `good_count`, so call this right
  // after IpPinning::order_candidates produced `candidates`.
  PinnedConnectOp(IpPinning* pinning, net::any_io_executor executor, std::vector<std::string> candidates,
                  std::uint16_t port, std::int64_t connect_timeout_ms, std::int64_t bad_ip_seconds,
                  DoneHandler on_done);
  PinnedConnectOp(const PinnedConnectOp&) = delete;
  PinnedConnectOp& operator=(const PinnedConnectOp&) = delete;

  // Starts the attempt on the next candidate, or reports the final result when
  // none is left. Called once by the creator, then by the op itself.
  void try_next();

  // Ends the op promptly: the pending attempt is aborted, nothing is
  // quarantined for it, and `on_done` gets ECANCELED. No effect once done.
  void cancel();

 private:
  void on_attempt(const error_code& ec, const std::string& address, bool good,
                  const std::shared_ptr<bool>& settled);
  void quarantine(const std::string& address, bool good);
  void finish(const error_code& ec, tcp::socket socket, const std::string& address);

  IpPinning* pinning;
  net::any_io_executor executor;
  std::vector<std::string> candidates;
  std::uint16_t port;
  std::int64_t connect_timeout_ms;
  std::int64_t bad_ip_seconds;
  DoneHandler on_done;
  tcp::socket socket;
  net::steady_timer attempt_timer;
  std::uint64_t next_index = 0;
  std::uint64_t good_remaining;
  error_code last_error;
  bool cancelled = false;
  bool done = false;
};

}  // namespace korvane
