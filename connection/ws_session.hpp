// One connection attempt of one broker: lookup, TCP connect (normal or per-IP
// failover), TLS, WebSocket upgrade, then the read loop, the one-at-a-time
// write queue and the heartbeat, until the session ends. A session is never
// reused; its owner learns everything through the four callbacks.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connection/net.hpp"
#include "connection/session_options.hpp"
#include "connection/ws_url.hpp"

namespace korvane {

class IpPinning;
class PinnedConnectOp;

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  using UrlParts = WsUrlParts;

  enum WriteKind : std::uint8_t { WriteData = 0, WritePing = 1, WriteClose = 2 };

  struct WriteItem {
    WriteKind kind = WriteData;
    std::string payload;  // message, ping payload (<= 125 bytes) or close reason (<= 123 bytes)
    bool binary = false;
    std::uint16_t close_code = 1000;
  };

  // `data` is valid only until the callback returns; the next message is read
  // only after it has returned.
  using FrameCallback = std::function<void(FrameType kind, const char* data, std::size_t size)>;
  using OpenCallback = std::function<void()>;
  // Called exactly once per session: the error that ended it, the code and
  // reason of the peer's close frame (0 and empty when none arrived) and the
  // HTTP status of a declined upgrade (0 otherwise).
  using CloseCallback = std::function<void(const error_code& ec, std::uint16_t close_code,
                                           const std::string& close_reason, std::uint16_t http_status)>;
  using LogCallback = std::function<void(int level, std::string_view text)>;

  using Stream = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  using Clock = std::chrono::steady_clock;

  // The write queue's bound: the messages' bytes plus kWriteItemCost for
  // each. A queue past it while the peer takes none of our bytes for
  // `write_stall_ms` ends the session with ENOBUFS. A peer that reads may
  // be sent any amount, however fast it is queued: a whole subscription list
  // at login, a burst of subscriptions.
  static constexpr std::size_t kMaxQueuedWriteBytes = std::size_t{16} << 20;
  static constexpr std::size_t kWriteItemCost = 64;

  // `tls_context` and `ip_pinning` are borrowed and must outlive the session.
  // Must be created through std::make_shared. `executor` must belong to an
  // io_context (std::invalid_argument otherwise).
  WsSession(net::any_io_executor executor, net::ssl::context& tls_context, IpPinning* ip_pinning,
            const SessionOptions& options);
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  // parse_ws_url: std::invalid_argument for a URL no session could use
  // (anything that would reshape the request line or the Host header of the
  // upgrade included), std::out_of_range for a port outside 1..65535.
  static UrlParts parse_url(const std::string& url);

  // Call once, right after construction, on the event loop's thread. Returns at
  // once; every outcome arrives through the callbacks (a bad URL as EINVAL).
  void async_run(std::string url, bool use_pinning, FrameCallback on_frame, OpenCallback on_open,
                 CloseCallback on_close, LogCallback on_log);

  // Callable from any thread; each only posts to the session's strand.
  // An item queued before the session opened waits for the next one queued
  // after the open.
  void send(std::string payload, bool binary);
  void send_ping(std::string payload);  // cut to 125 bytes
  // Starts the closing handshake once the writes queued before it are out.
  // From this call on the handshake gets `connect_timeout_ms`, at most 4 s;
  // then the connection is closed, so the session ends whatever the peer
  // does (a peer that stopped reading included). Reason cut to 123 bytes.
  void send_close(std::uint16_t code, std::string reason);
  // Ends the session promptly, in any state: a pending connect, handshake,
  // upgrade, read or write ends with ECANCELED; a lookup or a per-IP failover
  // still under way is abandoned and the session ends with ECANCELED at once.
  void force_close();

  // On the event loop's thread, once the session has ended before opening:
  // which step ran out of time and where ("TLS handshake with
  // 192.0.2.7:443 got no answer within 4.0 s", with a note when the address
  // was set aside); empty unless the end was such a time-out.
  const std::string& timeout_detail() const { return timeout_text; }
  // How many addresses the normal path's lookup gave (0 on the pinned path).
  std::size_t resolved_address_count() const { return resolved_count; }
  // On the event loop's thread, once the session has ended: it was ended
  // because the idle ping got no answer in time.
  bool ended_by_unanswered_ping() const { return ping_unanswered; }

 private:
  void connect_normal();
  void connect_pinned();
  void on_resolved(const error_code& ec, const tcp::resolver::results_type& results);
  void on_pinned_resolved(const error_code& ec, std::vector<std::string> addresses);
  void on_pinned_done(const error_code& ec, tcp::socket socket, std::string address);
  // A connect step ended by its time limit: note where for timeout_detail(),
  // and on the pinned path set aside an address that took TCP but never
  // answered TLS or the upgrade.
  void note_timeout(const error_code& ec);
  void on_tcp_connected();
  void on_ssl_connected();
  void on_upgraded(const error_code& ec);
  // The read loop hands its one reference to the session on from each read
  // to the next instead of taking a new one per message.
  void start_read(std::shared_ptr<WsSession> self);
  void read_more(std::shared_ptr<WsSession> self);
  void on_read(const error_code& ec, std::shared_ptr<WsSession> self);
  error_code read_error(const error_code& ec);
  void fail_too_big();
  void on_control_frame(beast::websocket::frame_type kind, beast::string_view payload);
  void enqueue(WriteItem item);
  void fail_write_queue_full();
  void pump_write();
  void on_written(const error_code& ec);
  void arm_heartbeat_timer();
  void heartbeat_tick();
  // Notes when the peer last took any of our bytes (a write completed, or
  // the kernel saw more of them acknowledged).
  void sample_write_progress(Clock::time_point now);
  bool write_stalled(Clock::time_point now) const;
  void arm_close_timer();
  void close_connection();
  void do_force_close();
  bool end_if_forced();
  void fail(const error_code& ec);
  void finish_disconnect(const error_code& ec);

  IpPinning* ip_pinning;
  SessionOptions options;
  // Directly over the event loop's executor: a strand over the type-erased
  // executor would add a second erased layer to every completion.
  net::strand<net::io_context::executor_type> strand;
  Stream ws;
  beast::flat_buffer rx_buffer;
  std::string scheme;
  std::string host;
  std::string target;
  std::uint16_t port = 443;
  bool use_pinning = false;
  FrameCallback on_frame;
  OpenCallback on_open;
  CloseCallback on_close;
  LogCallback on_log;
  std::deque<WriteItem> write_queue;
  bool writing = false;
  bool open = false;
  bool disconnect_done = false;
  std::uint16_t close_code = 0;
  std::string close_reason;
  beast::http::response<beast::http::string_body> upgrade_response;
  std::uint16_t declined_status = 0;
  net::steady_timer heartbeat_timer;
  Clock::time_point last_rx{};
  bool ping_outstanding = false;
  // When the ping was queued, then when its write completed, then when the
  // peer was seen to have taken it (its bytes acknowledged: `ping_taken_at`
  // acknowledged bytes in all): where the reply limit runs from.
  Clock::time_point ping_sent_at{};
  bool ping_written = false;
  bool ping_taken = false;
  std::uint64_t ping_taken_at = 0;
  bool ping_unanswered = false;
  // Progress of our writes: the kernel's count of our bytes the peer has
  // acknowledged, and when it (or a write completion) last moved.
  std::uint64_t acked_bytes = 0;
  Clock::time_point last_write_progress{};

  // What force_close needs to end a connect that has no socket operation
  // pending: the normal lookup's resolver and the per-IP failover in flight.
  std::shared_ptr<tcp::resolver> resolver;
  std::weak_ptr<PinnedConnectOp> pinned_op;
  bool pinned_pending = false;
  bool force_closed = false;
  Clock::time_point connect_deadline{};
  // A closing handshake was started by this side.
  bool close_started = false;
  error_code close_error;
  bool closing_after_failure = false;
  // Bounds every closing handshake, from the moment it is asked for (ours)
  // or begun (the peer's): on expiry the connection is closed.
  net::steady_timer close_timer;
  bool close_timer_armed = false;
  bool close_expired = false;

  // Where the connect stands, for timeout_detail().
  enum class Step : std::uint8_t { Lookup, Tcp, Tls, Upgrade, Open };
  Step step = Step::Lookup;
  std::string peer_ip;  // the address being connected, or connected, to
  std::vector<std::string> pinned_candidates;
  std::vector<std::string> resolved_v4;  // the normal path's lookup, IPv4 only, without repeats
  std::size_t resolved_count = 0;
  std::string timeout_text;
  // What write_queue holds, counted as kMaxQueuedWriteBytes explains.
  std::size_t queued_write_bytes = 0;
};

}  // namespace korvane
