/*
 * Drives one pinned connect through its candidate list. try_next starts a connect on the next
 * parsable address, guarded by a per-attempt timer; on_attempt settles it, quarantines a failed
 * good address in the shared IpPinning, and then either finishes or calls try_next again. Every
 * pending handler holds a shared_ptr to the op, so a shared_ptr must own it before try_next first
 * runs.
 */
#include "connection/pinned_connect_op.hpp"

#include <utility>

#include "connection/ip_pinning.hpp"

namespace korvane {

// Every later step reads and writes through `pinning`, so that IpPinning must outlive the op.
PinnedConnectOp::PinnedConnectOp(IpPinning* pinning_in, net::any_io_executor executor_in,
                                 std::vector<std::string> candidates_in, std::uint16_t port_in,
                                 std::int64_t connect_timeout_ms_in, std::int64_t bad_ip_seconds_in,
                                 DoneHandler on_done_in)
    : pinning(pinning_in),
      executor(std::move(executor_in)),
      candidates(std::move(candidates_in)),
      port(port_in),
      connect_timeout_ms(connect_timeout_ms_in),
      bad_ip_seconds(bad_ip_seconds_in),
      on_done(std::move(on_done_in)),
      socket(executor),
      attempt_timer(executor),
      good_remaining(pinning->good_count) {}

void PinnedConnectOp::try_next() {
  for (;;) {
    if (cancelled) {
      finish(net::error::operation_aborted, tcp::socket(executor), std::string());
      return;
    }
    if (next_index >= candidates.size()) {
      // The last address tried goes with the error, for the session's line.
      finish(last_error ? last_error : error_code(net::error::host_unreachable), tcp::socket(executor),
             candidates.empty() ? std::string() : candidates.back());
      return;
    }
    const std::uint64_t index = next_index++;
    // order_candidates puts unquarantined addresses first, so with good_count 2 and candidates [A,
    // B, C], only A and B count as good.
    const bool good = index < pinning->good_count;
    // Assigning a fresh socket closes the previous attempt's, if still open.
    socket = tcp::socket(executor);

    error_code parse_error;
    const auto address = net::ip::make_address(candidates[index], parse_error);
    // A text that does not parse is skipped without quarantine; its error is kept in case nothing
    // later connects.
    if (parse_error) {
      last_error = parse_error;
      continue;
    }

    // Shared by the timer and the connect handler; the first to set it decides the attempt. On
    // expiry the timer cancels the socket, and on_attempt then records timed_out.
    auto settled = std::make_shared<bool>(false);
    attempt_timer.expires_after(clamped_ms(connect_timeout_ms));
    attempt_timer.async_wait([self = shared_from_this(), settled](const error_code& ec) {
      if (ec || *settled) return;
      *settled = true;
      if (self->socket.is_open()) {
        error_code ignored;
        self->socket.cancel(ignored);
      }
    });
    socket.async_connect(tcp::endpoint(address, port),
                         [self = shared_from_this(), text = candidates[index], good, settled](
                             const error_code& ec) { self->on_attempt(ec, text, good, settled); });
    return;
  }
}

void PinnedConnectOp::on_attempt(const error_code& ec, const std::string& address, bool good,
                                 const std::shared_ptr<bool>& settled) {
  if (cancelled) {
    // A cancelled attempt is not quarantined; try_next sees the flag and finishes.
    attempt_timer.cancel();
    try_next();
    return;
  }
  if (*settled) {
    last_error = net::error::timed_out;
    quarantine(address, good);
    try_next();
    return;
  }
  *settled = true;
  // A timer that already fired will find its error code set and return.
  attempt_timer.cancel();
  if (ec) {
    last_error = ec;
    quarantine(address, good);
    try_next();
    return;
  }
  pinning->last_good_ip = address;
  // Lifts any quarantine, so the next ordering puts this address among the good ones.
  pinning->bad_until.erase(address);
  finish(error_code{}, std::move(socket), address);
}

void PinnedConnectOp::quarantine(const std::string& address, bool good) {
  // The last good address left is never quarantined, so a later connect
  // still has one address to try first.
  if (!good || good_remaining <= 1) return;
  // A negative setting becomes 0, an entry that the next ordering finds expired and drops.
  const auto seconds = std::clamp<std::int64_t>(bad_ip_seconds, 0, 10LL * 365 * 24 * 3600);
  pinning->bad_until[address] = IpPinning::Clock::now() + std::chrono::seconds(seconds);
  // With good_remaining 2, the first failed good address is quarantined and the second is not.
  good_remaining -= 1;
}

void PinnedConnectOp::cancel() {
  if (done || cancelled) return;
  cancelled = true;
  attempt_timer.cancel();
  error_code ignored;
  socket.close(ignored);  // the pending connect completes with operation_aborted
}

void PinnedConnectOp::finish(const error_code& ec, tcp::socket result, const std::string& address) {
  // Guards against a second delivery, for example a cancel arriving after success.
  if (done) return;
  done = true;
  // Moved out first: the handler holds its caller, and the op should not keep
  // it alive once the result is delivered.
  DoneHandler handler = std::move(on_done);
  on_done = nullptr;
  if (handler) handler(ec, std::move(result), address);
}

}  // namespace korvane
