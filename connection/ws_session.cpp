#include "connection/ws_session.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "connection/ip_pinning.hpp"
#include "connection/pinned_connect_op.hpp"
#include "connection/tcp_progress.hpp"

namespace korvane {

namespace websocket = beast::websocket;
namespace http = beast::http;

namespace {

constexpr std::size_t kMaxPingPayload = 125;
constexpr std::size_t kMaxCloseReason = 123;
constexpr auto kHeartbeatStep = std::chrono::milliseconds(250);
constexpr char kUserAgent[] = "korvane-broker-ws-client/1.0";
// The largest whole message accepted (the WebSocket layer's default limit).
constexpr std::size_t kMaxMessageSize = 16u * 1024 * 1024;
// A closing handshake gets the handshake limit, but never more than this, so
// that a stop ends well within the engine's join grace whatever the peer does.
constexpr std::chrono::steady_clock::duration kMaxCloseWait = std::chrono::seconds(4);

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence, so a
// cut close reason stays valid UTF-8 for the peer.
std::string cut_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::string seconds_text(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / 1000.0);
  return text;
}

std::string address_text(const std::string& address, std::uint16_t port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

net::io_context::executor_type loop_executor(const net::any_io_executor& executor) {
  using Loop = net::io_context::executor_type;
  using TrackedLoop = decltype(net::require(std::declval<Loop>(), net::execution::outstanding_work.tracked));
  if (const auto* loop = executor.target<Loop>()) return *loop;
  if (const auto* loop = executor.target<TrackedLoop>()) {
    return net::require(*loop, net::execution::outstanding_work.untracked);
  }
  throw std::invalid_argument("korvane::WsSession: executor of an io_context expected");
}

}  // namespace

WsSession::WsSession(net::any_io_executor executor, net::ssl::context& tls_context, IpPinning* ip_pinning_in,
                     const SessionOptions& options_in)
    : ip_pinning(ip_pinning_in),
      options(options_in),
      strand(net::make_strand(loop_executor(executor))),
      ws(strand, tls_context),
      heartbeat_timer(strand),
      close_timer(strand) {}

WsSession::UrlParts WsSession::parse_url(const std::string& url) { return parse_ws_url(url); }

void WsSession::async_run(std::string url, bool use_pinning_in, FrameCallback on_frame_in,
                          OpenCallback on_open_in, CloseCallback on_close_in, LogCallback on_log_in) {
  on_frame = std::move(on_frame_in);
  on_open = std::move(on_open_in);
  on_close = std::move(on_close_in);
  on_log = std::move(on_log_in);
  use_pinning = use_pinning_in;

  UrlParts parts;
  try {
    parts = parse_url(url);
  } catch (const std::exception&) {
    net::post(strand, [self = shared_from_this()] { self->fail(net::error::invalid_argument); });
    return;
  }
  scheme = std::move(parts.scheme);
  host = std::move(parts.host);
  target = std::move(parts.target);
  port = parts.port;

  net::post(strand, [self = shared_from_this()] {
    if (self->use_pinning) {
      self->connect_pinned();
    } else {
      self->connect_normal();
    }
  });
}

// ---- normal path -----------------------------------------------------------

void WsSession::connect_normal() {
  if (end_if_forced()) return;
  resolver = std::make_shared<tcp::resolver>(strand);
  // One deadline for lookup and connect together; the lookup itself is not
  // interrupted by it, but a connect that starts after it fails at once.
  connect_deadline =
      Clock::now() + clamped_ms(options.resolve_timeout_ms) + clamped_ms(options.connect_timeout_ms);
  beast::get_lowest_layer(ws).expires_at(connect_deadline);
  resolver->async_resolve(host, std::to_string(port), tcp::resolver::flags(),
                          [self = shared_from_this(), keep = resolver](
                              const error_code& ec, const tcp::resolver::results_type& results) {
                            self->on_resolved(ec, results);
                          });
}

void WsSession::on_resolved(const error_code& ec, const tcp::resolver::results_type& results) {
  resolver.reset();
  if (disconnect_done) return;  // stopped during the lookup
  if (ec) return fail(ec);
  resolved_count = results.size();
  // The IPv4 ones are what the per-IP failover would try.
  for (const auto& entry : results) {
    const auto address = entry.endpoint().address();
    if (!address.is_v4()) continue;
    std::string text = address.to_string();
    if (std::find(resolved_v4.begin(), resolved_v4.end(), text) == resolved_v4.end()) {
      resolved_v4.push_back(std::move(text));
    }
  }
  // A lookup that used up the deadline leaves no time to connect. (The TCP
  // layer's own timer would only win a race against a fast connect.)
  if (Clock::now() >= connect_deadline) {
    note_timeout(beast::error::timeout);
    return fail(beast::error::timeout);
  }
  step = Step::Tcp;
  beast::get_lowest_layer(ws).async_connect(
      results,
      // Notes the endpoint each attempt goes to, for a time-out's line.
      [this](const error_code&, const tcp::endpoint& next) {
        peer_ip = next.address().to_string();
        return true;
      },
      [self = shared_from_this()](const error_code& connect_ec, const tcp::endpoint&) {
        if (self->disconnect_done) return;
        if (connect_ec) {
          self->note_timeout(connect_ec);
          return self->fail(connect_ec);
        }
        self->on_tcp_connected();
      });
}

// ---- per-IP failover path --------------------------------------------------

void WsSession::connect_pinned() {
  if (end_if_forced()) return;
  if (ip_pinning == nullptr) return fail(net::error::invalid_argument);
  pinned_pending = true;
  ip_pinning->async_resolve(
      host, port, options.resolve_timeout_ms,
      [self = shared_from_this()](const error_code& ec, std::vector<std::string> addresses) {
        self->on_pinned_resolved(ec, std::move(addresses));
      });
}

// Runs on the event loop, outside the strand; the loop has one thread, so the
// members are not touched concurrently.
void WsSession::on_pinned_resolved(const error_code& ec, std::vector<std::string> addresses) {
  if (disconnect_done) return;  // stopped during the lookup
  if (ec) {
    pinned_pending = false;
    note_timeout(ec);
    return fail(ec);
  }
  auto candidates = ip_pinning->order_candidates(addresses);
  pinned_candidates = candidates;
  step = Step::Tcp;
  auto op = std::make_shared<PinnedConnectOp>(
      ip_pinning, ip_pinning->executor, std::move(candidates), port, options.connect_timeout_ms,
      options.bad_ip_seconds,
      [self = shared_from_this()](const error_code& done_ec, tcp::socket socket, const std::string& address) {
        net::post(self->strand, [self, done_ec, socket = std::move(socket), address]() mutable {
          self->on_pinned_done(done_ec, std::move(socket), std::move(address));
        });
      });
  pinned_op = op;
  op->try_next();
}

void WsSession::on_pinned_done(const error_code& ec, tcp::socket socket, std::string address) {
  pinned_pending = false;
  pinned_op.reset();
  if (disconnect_done) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  // The connected address, or the last one tried.
  peer_ip = std::move(address);
  if (ec) {
    note_timeout(ec);
    return fail(ec);
  }
  auto& layer = beast::get_lowest_layer(ws);
  layer.close();
  layer.socket() = std::move(socket);
  on_tcp_connected();
}

// ---- TLS and upgrade -------------------------------------------------------

void WsSession::on_tcp_connected() {
  if (end_if_forced()) return;
  SSL* ssl = ws.next_layer().native_handle();
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    const error_code ec(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category());
    ::ERR_clear_error();
    return fail(ec);
  }
  // Verification is per connection: the context carries none of its own.
  ws.next_layer().set_verify_mode(options.verify_ssl ? net::ssl::verify_peer : net::ssl::verify_none);
  if (options.verify_ssl) {
    ws.next_layer().set_verify_callback(net::ssl::host_name_verification(host));
  }
  beast::get_lowest_layer(ws).expires_after(clamped_ms(options.connect_timeout_ms));
  step = Step::Tls;
  ws.next_layer().async_handshake(net::ssl::stream_base::client,
                                  [self = shared_from_this()](const error_code& ec) {
                                    if (self->disconnect_done) return;
                                    if (ec) {
                                      self->note_timeout(ec);
                                      return self->fail(ec);
                                    }
                                    self->on_ssl_connected();
                                  });
}

void WsSession::on_ssl_connected() {
  if (end_if_forced()) return;
  // From here on the WebSocket layer's own limits apply.
  beast::get_lowest_layer(ws).expires_never();

  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = clamped_ms(options.connect_timeout_ms);
  // No idle limit: liveness is the heartbeat's job. A finite one, however
  // long, would make the WebSocket layer cancel and re-arm its timer for every
  // message read, a completion and an allocation each time. Its closing
  // handshake keeps the handshake limit either way.
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  // The message size limit is enforced by the read loop itself (read_more).
  ws.read_message_max(0);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set(http::field::user_agent, kUserAgent); }));
  ws.control_callback([self = shared_from_this()](websocket::frame_type kind, beast::string_view payload) {
    self->on_control_frame(kind, payload);
  });
  step = Step::Upgrade;
  ws.async_handshake(upgrade_response, host, target,
                     [self = shared_from_this()](const error_code& ec) { self->on_upgraded(ec); });
}

void WsSession::on_upgraded(const error_code& ec) {
  if (disconnect_done) return;
  if (ec) {
    if (ec == websocket::error::upgrade_declined) {
      declined_status = static_cast<std::uint16_t>(upgrade_response.result_int());
    }
    note_timeout(ec);
    return fail(ec);
  }
  if (end_if_forced()) return;
  step = Step::Open;
  open = true;
  last_rx = Clock::now();
  last_write_progress = last_rx;
  acked_bytes = tcp_send_progress(beast::get_lowest_layer(ws).socket().native_handle()).acked;
  ping_outstanding = false;
  if (on_open) on_open();
  start_read(shared_from_this());
  arm_heartbeat_timer();
}

// ---- traffic ---------------------------------------------------------------

void WsSession::start_read(std::shared_ptr<WsSession> self) {
  rx_buffer.clear();
  read_more(std::move(self));
}

// The message is read piece by piece with the size limit checked here rather
// than inside the WebSocket layer: the layer reports its own limit as whatever
// error its closing handshake ends with (a peer still sending makes that a TLS
// error), while the session must report message-too-big.
void WsSession::read_more(std::shared_ptr<WsSession> self) {
  const std::size_t room = kMaxMessageSize + 1 - rx_buffer.size();
  ws.async_read_some(rx_buffer, room, [self = std::move(self)](const error_code& ec, std::size_t) mutable {
    WsSession& session = *self;
    session.on_read(ec, std::move(self));
  });
}

void WsSession::on_read(const error_code& ec, std::shared_ptr<WsSession> self) {
  if (ec) return fail(read_error(ec));
  // An ended session delivers nothing more; its owner has moved on.
  if (disconnect_done) return;
  if (rx_buffer.size() > kMaxMessageSize) return fail_too_big();
  if (!ws.is_message_done()) return read_more(std::move(self));
  last_rx = Clock::now();
  ping_outstanding = false;
  if (on_frame) {
    on_frame(ws.got_binary() ? FrameType::Binary : FrameType::Text,
             static_cast<const char*>(rx_buffer.data().data()), rx_buffer.size());
  }
  start_read(std::move(self));
}

error_code WsSession::read_error(const error_code& ec) {
  if (force_closed) return ec;
  const bool aborted = ec == net::error::operation_aborted;
  // Our own closing handshake reads the peer's answering close frame itself
  // and then aborts the pending read, without the control callback: report
  // that end as the closed stream it is, with the peer's code and reason.
  if (aborted && close_started && ws.reason().code != websocket::close_code::none) {
    if (close_code == 0) {
      close_code = static_cast<std::uint16_t>(ws.reason().code);
      close_reason.assign(ws.reason().reason.data(), ws.reason().reason.size());
      if (on_frame && !disconnect_done) on_frame(FrameType::Close, close_reason.data(), close_reason.size());
    }
    return websocket::error::closed;
  }
  // The close limit closed the connection: however the closed socket ended
  // the read, the closing handshake did not end in time.
  if (close_expired && ec != websocket::error::closed) return beast::error::timeout;
  // No answer came: report why the handshake failed (its time limit, say)
  // when that is already known.
  if (aborted && close_started && close_error) return close_error;
  return ec;
}

void WsSession::fail_too_big() {
  // Tell the peer why (1009), as the WebSocket layer would; the closing
  // handshake runs on under the close limit while the session is reported
  // ended at once. It may not even start (a write of ours the peer never
  // lets finish holds the stream): the limit closes the connection then.
  closing_after_failure = true;
  arm_close_timer();
  if (!close_started) {
    close_started = true;
    ws.async_close(websocket::close_reason(websocket::close_code::too_big),
                   [self = shared_from_this()](const error_code&) { self->close_connection(); });
  }
  fail(websocket::error::message_too_big);
}

void WsSession::on_control_frame(websocket::frame_type kind, beast::string_view payload) {
  switch (kind) {
    case websocket::frame_type::close:
      // The WebSocket layer answers it, after any write of ours in flight;
      // should that write never finish, the close limit ends the session.
      arm_close_timer();
      close_code = static_cast<std::uint16_t>(ws.reason().code);
      close_reason.assign(ws.reason().reason.data(), ws.reason().reason.size());
      if (on_frame) on_frame(FrameType::Close, payload.data(), payload.size());
      break;
    case websocket::frame_type::ping:
      // A ping from the peer proves nothing about our own pings' answers.
      if (on_frame) on_frame(FrameType::Ping, payload.data(), payload.size());
      break;
    case websocket::frame_type::pong:
      last_rx = Clock::now();
      ping_outstanding = false;
      if (on_frame) on_frame(FrameType::Pong, payload.data(), payload.size());
      break;
  }
}

void WsSession::send(std::string payload, bool binary) {
  WriteItem item;
  item.kind = WriteData;
  item.payload = std::move(payload);
  item.binary = binary;
  enqueue(std::move(item));
}

void WsSession::send_ping(std::string payload) {
  WriteItem item;
  item.kind = WritePing;
  // A ping carries bytes, not text: a plain cut to the frame limit.
  if (payload.size() > kMaxPingPayload) payload.resize(kMaxPingPayload);
  item.payload = std::move(payload);
  enqueue(std::move(item));
}

void WsSession::send_close(std::uint16_t code, std::string reason) {
  WriteItem item;
  item.kind = WriteClose;
  item.payload = cut_utf8(std::move(reason), kMaxCloseReason);
  item.close_code = code;
  enqueue(std::move(item));
}

void WsSession::enqueue(WriteItem item) {
  net::post(strand, [self = shared_from_this(), item = std::move(item)]() mutable {
    // The limit runs from the request, not from when the close frame can go
    // out: a write ahead of it may never finish.
    if (item.kind == WriteClose && self->open) self->arm_close_timer();
    const auto now = Clock::now();
    // Waiting for the peer starts now when nothing of ours was waiting.
    if (!self->writing && self->write_queue.empty()) self->last_write_progress = now;
    self->queued_write_bytes += item.payload.size() + kWriteItemCost;
    self->write_queue.push_back(std::move(item));
    if (self->open && self->queued_write_bytes > kMaxQueuedWriteBytes) {
      self->sample_write_progress(now);
      if (self->write_stalled(now)) return self->fail_write_queue_full();
    }
    self->pump_write();
  });
}

void WsSession::sample_write_progress(Clock::time_point now) {
  const auto progress = tcp_send_progress(beast::get_lowest_layer(ws).socket().native_handle());
  // 0: the kernel did not say; completed writes are then the only sign.
  if (progress.acked == 0) return;
  // The peer took more, or has taken all it was given: a queue that waits
  // on this side (a busy event loop) is not the peer's doing.
  if (progress.acked == acked_bytes && progress.unacked != 0) return;
  acked_bytes = progress.acked;
  last_write_progress = now;
}

bool WsSession::write_stalled(Clock::time_point now) const {
  return queued_write_bytes > kMaxQueuedWriteBytes && now - last_write_progress >= clamped_ms(options.write_stall_ms);
}

void WsSession::fail_write_queue_full() {
  // Only a write in flight stays: its buffer is in use until it completes,
  // which closing the connection makes it do.
  const bool keep_front = writing && !write_queue.empty();
  while (write_queue.size() > (keep_front ? 1u : 0u)) write_queue.pop_back();
  queued_write_bytes = keep_front ? write_queue.front().payload.size() + kWriteItemCost : 0;
  fail(net::error::no_buffer_space);
}

void WsSession::pump_write() {
  if (writing || write_queue.empty() || !open) return;
  writing = true;
  // The item stays at the front of the queue (references into a deque survive
  // push_back) until its operation completes.
  const WriteItem& item = write_queue.front();
  auto done = [self = shared_from_this()](const error_code& ec, std::size_t = 0) { self->on_written(ec); };
  switch (item.kind) {
    case WriteData:
      ws.binary(item.binary);
      ws.async_write(net::buffer(item.payload), std::move(done));
      break;
    case WritePing:
      ws.async_ping(websocket::ping_data(item.payload.data(), item.payload.size()), std::move(done));
      break;
    case WriteClose:
      close_started = true;
      ws.async_close(
          websocket::close_reason(static_cast<websocket::close_code>(item.close_code), item.payload),
          std::move(done));
      break;
  }
}

void WsSession::on_written(const error_code& ec) {
  writing = false;
  if (ec && !write_queue.empty() && write_queue.front().kind == WriteClose) close_error = ec;
  if (!ec) {
    const auto now = Clock::now();
    last_write_progress = now;
    // The reply limit runs from here, not from the tick that queued the
    // ping behind our own writes; and the peer has the ping once every
    // byte written so far is acknowledged.
    if (!write_queue.empty() && write_queue.front().kind == WritePing && ping_outstanding && !ping_written) {
      ping_written = true;
      ping_sent_at = now;
      const auto progress = tcp_send_progress(beast::get_lowest_layer(ws).socket().native_handle());
      ping_taken_at = progress.acked + progress.unacked;
    }
  }
  if (!write_queue.empty()) {
    queued_write_bytes -= write_queue.front().payload.size() + kWriteItemCost;
    write_queue.pop_front();
  }
  // A failed write is not reported: the read loop or the heartbeat ends the
  // session.
  if (!ec) pump_write();
}

// ---- heartbeat -------------------------------------------------------------

void WsSession::arm_heartbeat_timer() {
  heartbeat_timer.expires_after(kHeartbeatStep);
  heartbeat_timer.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec) return;
    self->heartbeat_tick();
  });
}

void WsSession::heartbeat_tick() {
  if (!open) return;
  const auto now = Clock::now();
  // Clamped like every other millisecond setting: a huge value ("never")
  // must not overflow the nanosecond comparison.
  if (!ping_outstanding && now - last_rx >= clamped_ms(options.idle_ping_ms)) {
    ping_outstanding = true;
    ping_written = false;
    ping_taken = false;
    ping_sent_at = now;
    if (on_log) {
      on_log(0, "heartbeat: sending idle ping after " + std::to_string(options.idle_ping_ms) +
                    "ms idle, payload=" + options.ping_payload);
    }
    send_ping(options.ping_payload);
  }
  sample_write_progress(now);
  if (ping_outstanding) {
    // While the ping waits behind our own writes, or travels behind them, a
    // peer that keeps taking our bytes is alive: until the peer has the
    // ping, the limit runs from the later of its write and the peer's last
    // progress; from then on, from when it had it.
    if (ping_written && !ping_taken && acked_bytes >= ping_taken_at) {
      ping_taken = true;
      ping_sent_at = std::max(ping_sent_at, last_write_progress);
    }
    const auto from = ping_taken ? ping_sent_at : std::max(ping_sent_at, last_write_progress);
    if (now - from >= clamped_ms(options.ping_reply_ms)) {
      ping_unanswered = true;
      return fail(net::error::timed_out);
    }
  }
  if (write_stalled(now)) return fail_write_queue_full();
  arm_heartbeat_timer();
}

// ---- ending ----------------------------------------------------------------

void WsSession::arm_close_timer() {
  if (close_timer_armed || !beast::get_lowest_layer(ws).socket().is_open()) return;
  close_timer_armed = true;
  close_timer.expires_after(std::min(clamped_ms(options.connect_timeout_ms), kMaxCloseWait));
  close_timer.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec) return;  // the connection was closed first
    self->close_expired = true;
    // Reset rather than a graceful end: the kernel would otherwise hold the
    // unsent bytes of a peer that stopped reading, and the connection with
    // them, for many minutes.
    error_code ignored;
    beast::get_lowest_layer(self->ws).socket().set_option(net::socket_base::linger(true, 0), ignored);
    // Ends every operation still pending on the stream, a stuck write
    // included; the pending read then ends the session if nothing else has.
    self->close_connection();
  });
}

void WsSession::close_connection() {
  close_timer.cancel();
  beast::get_lowest_layer(ws).close();
}

void WsSession::force_close() {
  net::post(strand, [self = shared_from_this()] { self->do_force_close(); });
}

void WsSession::do_force_close() {
  force_closed = true;
  close_connection();
  open = false;
  // Nothing is pending on the socket during a lookup or a per-IP failover:
  // abandon those and end now, so that a stop is never held up by them.
  if (resolver) {
    resolver->cancel();
    finish_disconnect(net::error::operation_aborted);
  } else if (pinned_pending) {
    if (auto op = pinned_op.lock()) op->cancel();
    finish_disconnect(net::error::operation_aborted);
  }
}

bool WsSession::end_if_forced() {
  if (!force_closed) return false;
  fail(net::error::operation_aborted);
  return true;
}

void WsSession::note_timeout(const error_code& ec) {
  if (force_closed || !timeout_text.empty()) return;
  if (ec != beast::error::timeout && ec != error_code(net::error::timed_out)) return;
  const std::string connect_limit = seconds_text(options.connect_timeout_ms);
  // The normal path's lookup and TCP connect share one deadline.
  const std::string shared_limit =
      "the " + seconds_text(options.resolve_timeout_ms + options.connect_timeout_ms) +
      " s allowed for lookup and TCP connect together";
  const std::string peer = address_text(peer_ip, port);
  switch (step) {
    case Step::Lookup:
      timeout_text = use_pinning ? "lookup of '" + host + "' got no answer within " +
                                       seconds_text(options.resolve_timeout_ms) + " s"
                                 : "lookup of '" + host + "' took longer than " + shared_limit;
      return;
    case Step::Tcp:
      if (use_pinning) {
        // The pinned attempt has set the address aside itself.
        timeout_text = "TCP connect to " + peer + " got no answer within " + connect_limit + " s";
        if (pinned_candidates.size() > 1) {
          timeout_text += " (the last of " + std::to_string(pinned_candidates.size()) + " addresses tried)";
        }
        return;
      }
      timeout_text = "TCP connect to " + peer + " got no answer within " + shared_limit;
      break;
    case Step::Tls:
      timeout_text = "TLS handshake with " + peer + " got no answer within " + connect_limit + " s";
      break;
    case Step::Upgrade:
      timeout_text = "WebSocket upgrade at " + peer + " got no answer within " + connect_limit + " s";
      break;
    case Step::Open:
      return;
  }
  // The address does not answer in time: with the per-IP failover it goes
  // behind the host's other addresses, as one that refuses TCP would, unless
  // it is the last one not set aside. The normal path's attempt (the one
  // before the switch to the failover, or a recovery probe) counts too.
  if (ip_pinning == nullptr || peer_ip.empty() || !(use_pinning || options.ip_pinning_enabled)) return;
  const std::vector<std::string>& addresses = use_pinning ? pinned_candidates : resolved_v4;
  if (std::find(addresses.begin(), addresses.end(), peer_ip) == addresses.end()) return;
  const auto now = IpPinning::Clock::now();
  const bool another_left = std::any_of(addresses.begin(), addresses.end(), [&](const auto& a) {
    if (a == peer_ip) return false;
    const auto entry = ip_pinning->bad_until.find(a);
    return entry == ip_pinning->bad_until.end() || entry->second <= now;
  });
  if (!another_left) return;
  const auto seconds = std::clamp<std::int64_t>(options.bad_ip_seconds, 0, 10LL * 365 * 24 * 3600);
  ip_pinning->bad_until[peer_ip] = now + std::chrono::seconds(seconds);
  timeout_text += "; " + peer_ip + " is tried after the host's other addresses for the next " +
                  std::to_string(seconds) + " s";
}

void WsSession::fail(const error_code& ec) {
  open = false;
  // After force_close every step still pending ends as aborted, however the
  // closed socket reports it (a TLS handshake that starts its next read on
  // it gets EBADF, for one).
  finish_disconnect(force_closed ? error_code(net::error::operation_aborted) : ec);
}

void WsSession::finish_disconnect(const error_code& ec) {
  if (disconnect_done) return;
  disconnect_done = true;
  // Drops the reference the control callback held and silences control frames.
  ws.control_callback();
  heartbeat_timer.cancel();
  // The owner treats the session as ended; close the connection so that a
  // read still pending (after a heartbeat timeout, say) cannot keep a dead
  // session and its socket around. A closing handshake started on failure
  // is left to finish under the close limit.
  if (!closing_after_failure) close_connection();
  if (on_close) {
    const std::string reason = close_reason;
    on_close(ec, close_code, reason, declined_status);
  }
}

}  // namespace korvane
