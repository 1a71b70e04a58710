/*
 * Runs a scriptable TLS WebSocket server for tests: a background thread polls the listening
 * socket, and each accepted connection gets a ConnectionRecord slot, a heap-allocated WsPeer::Impl
 * holding its stream, and a thread that runs the test's handler through a WsPeer. Every change to
 * the records, the live list and the thread list happens under the one ServerState mutex, so the
 * test's thread can copy records while handlers run. Handlers drive the connection with blocking
 * calls in the order open uses: TLS handshake, then upgrade request, then 101. Each step records
 * what the client sent. Shutdown sets the stopping flag, joins the accept thread, shuts down every
 * still-open socket to unblock pending reads, then joins the connection threads.
 */
#include "support/tls_ws_server.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/test_certs.hpp"

namespace korvane::test {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace detail {

// State shared by the server object, the accept thread and every connection thread. It lives until
// the destructor has joined all of them, so the raw pointers to it held by those threads stay
// valid.
struct ServerState {
  TlsWsServer::Handler handler;
  TlsWsServer::Options options;
  // Only backs the blocking sockets and the acceptor; nothing here runs it.
  net::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  // Set once by the destructor. Read by the accept loop on each pass and by WsPeer::stopping.
  std::atomic<bool> stopping{false};

  // Guards records, threads, live and each Impl's closed flag.
  mutable std::mutex mutex;
  // One entry per accepted connection, in accept order. An Impl refers to its entry by index
  // rather than by reference, because emplace_back can move the entries.
  std::vector<ConnectionRecord> records;
  std::vector<std::thread> threads;
  // Impls whose thread has not finished. The destructor shuts their sockets down, and run_peer
  // removes its own entry before deleting it.
  std::vector<WsPeer::Impl*> live;
};

}  // namespace detail

struct WsPeer::Impl {
  // The descriptor is read before the socket moves into the stream, so the raw poll and shutdown
  // calls still have it afterwards.
  Impl(detail::ServerState* state_in, std::size_t index_in, tcp::socket socket)
      : state(state_in), index(index_in), fd(socket.native_handle()), ws(std::move(socket), state_in->tls) {}

  // Applies change to this connection's record. The lookup by index happens inside the lock, since
  // the accept loop may grow the vector at any time.
  template <typename F>
  void record(F&& change) {
    std::lock_guard<std::mutex> lock(state->mutex);
    change(state->records[index]);
  }

  // Under the state's mutex, so that the server's shutdown never touches a
  // closed (and maybe reused) descriptor.
  void close_socket() {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Idempotent: decline_upgrade, drop and run_peer may each call it for one connection.
    if (closed) return;
    closed = true;
    ::shutdown(fd, SHUT_RDWR);
    // Errors from closing are ignored: the connection is ending either way, and the shutdown above
    // has already ended both directions and woken any blocked read.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    state->records[index].closed = true;
  }

  detail::ServerState* state;
  std::size_t index;
  int fd;
  bool closed = false;  // guarded by state->mutex
  // A WebSocket stream over TLS over the accepted socket. Every read and write of the connection
  // goes through it or its next_layer.
  websocket::stream<beast::ssl_stream<tcp::socket>> ws;
  // read_upgrade fills it, and http::read then parses the request out of the same bytes.
  beast::flat_buffer buffer;
  // The parsed upgrade request, kept for accept_upgrade to answer.
  http::request<http::string_body> request;
};

namespace {

// Compares letters case-insensitively, and strings of different sizes are never equal. Each char
// goes through unsigned char because std::tolower on a negative value is undefined.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Body of each connection thread. It runs the handler, then always closes the socket, leaves the
// live list and frees the Impl.
void run_peer(detail::ServerState* state, WsPeer::Impl* impl) {
  WsPeer peer(impl);
  try {
    state->handler(peer);
  } catch (const std::exception&) {
    // A failing script ends its connection; the test sees it in the records.
  }
  // Closing comes before leaving the live list, and leaving comes before delete. The destructor
  // walks live under the same mutex, so it never reaches a freed Impl.
  impl->close_socket();
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->live.erase(std::remove(state->live.begin(), state->live.end(), impl), state->live.end());
  }
  delete impl;
}

// Polls with a 20 ms timeout instead of blocking in accept, so a set stopping flag is seen within
// about that time even when no client connects.
void accept_loop(detail::ServerState* state) {
  while (!state->stopping.load()) {
    pollfd p{state->acceptor.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    boost::system::error_code ec;
    tcp::socket socket(state->io);
    state->acceptor.accept(socket, ec);
    // A failed accept is skipped and polling goes on.
    if (ec) continue;
    // The lock is held until the thread has started, so the new record, the live entry and the
    // thread appear together. A record call from the new thread blocks until then.
    std::lock_guard<std::mutex> lock(state->mutex);
    // The record's position, reported by WsPeer::index; for example, the third connection gets 2.
    const std::size_t index = state->records.size();
    state->records.emplace_back();
    auto* impl = new WsPeer::Impl(state, index, std::move(socket));
    state->live.push_back(impl);
    state->threads.emplace_back(run_peer, state, impl);
  }
}

}  // namespace

// ---- ConnectionRecord ------------------------------------------------------

std::string ConnectionRecord::header(std::string_view name) const {
  // Linear scan in request order, so a repeated header yields its first value.
  for (const auto& [key, value] : headers) {
    if (iequal(key, name)) return value;
  }
  return {};
}

// Counts recorded frames of one kind, such as Ping, across the whole connection.
std::size_t ConnectionRecord::count(RecordedFrame::Kind kind) const {
  return static_cast<std::size_t>(
      std::count_if(frames.begin(), frames.end(), [kind](const RecordedFrame& f) { return f.kind == kind; }));
}

// ---- WsPeer ----------------------------------------------------------------

bool WsPeer::tls_handshake() {
  // Server-side handshake using the certificate loaded in the constructor. On failure nothing is
  // recorded and tls_done stays false.
  boost::system::error_code ec;
  impl->ws.next_layer().handshake(ssl::stream_base::server, ec);
  if (ec) return false;
  // The SNI name the client sent, or null when its hello had none; in that case an empty string is
  // recorded.
  const char* name = SSL_get_servername(impl->ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
  impl->record([name](ConnectionRecord& r) {
    r.tls_done = true;
    r.server_name = name != nullptr ? name : "";
  });
  return true;
}

bool WsPeer::read_upgrade() {
  boost::system::error_code ec;
  // The request's bytes as they came, before anything parses them: a request
  // line a parser would refuse is still recorded.
  constexpr std::string_view kEnd = "\r\n\r\n";
  std::string raw;
  // Reads up to 4096 bytes per pass into the shared buffer until the blank line appears or 64 KiB
  // have gathered. raw is rebuilt from the whole buffer each pass and nothing is consumed, so the
  // parser below sees the same bytes.
  while (raw.find(kEnd) == std::string::npos && raw.size() < 64 * 1024) {
    const std::size_t n = impl->ws.next_layer().read_some(impl->buffer.prepare(4096), ec);
    if (ec) break;
    impl->buffer.commit(n);
    raw = beast::buffers_to_string(impl->buffer.data());
  }
  // Bytes after the blank line, such as a body or early frames, are cut from the record.
  if (const auto end = raw.find(kEnd); end != std::string::npos) raw.resize(end + kEnd.size());
  // Recorded even when reading failed, so a test can see a partial request.
  impl->record([&raw](ConnectionRecord& r) { r.raw_request = raw; });
  if (ec) return false;
  // Parses starting from the buffered bytes, and reads more from the stream only if the headers
  // are not all there yet.
  http::read(impl->ws.next_layer(), impl->buffer, impl->request, ec);
  if (ec) return false;
  // Fields are copied in the order the request holds them, duplicates included.
  impl->record([this](ConnectionRecord& r) {
    r.upgrade_read = true;
    r.method = std::string(impl->request.method_string());
    r.target = std::string(impl->request.target());
    for (const auto& field : impl->request) {
      r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
  });
  return true;
}

bool WsPeer::accept_upgrade() {
  auto& ws = impl->ws;
  // With auto-fragment off, send_text and send_binary put each whole message in one frame, and
  // each write_some in send_fragment sends exactly one frame.
  ws.auto_fragment(false);
  // read_message accepts messages up to 64 MiB; a larger one ends the read with an error.
  ws.read_message_max(64u * 1024 * 1024);
  // The stream calls this for each ping, pong or close that arrives while reading, so control
  // frames enter the record among the messages in arrival order.
  ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    RecordedFrame frame;
    frame.payload = std::string(payload);
    switch (kind) {
      case websocket::frame_type::ping:
        frame.kind = RecordedFrame::Ping;
        break;
      case websocket::frame_type::pong:
        frame.kind = RecordedFrame::Pong;
        break;
      case websocket::frame_type::close:
        frame.kind = RecordedFrame::Close;
        // For a close, the code comes from the stream's reason(), which holds the received frame's
        // code when the callback runs.
        frame.close_code = static_cast<std::uint16_t>(impl->ws.reason().code);
        break;
    }
    impl->record([&frame](ConnectionRecord& r) { r.frames.push_back(frame); });
  });
  boost::system::error_code ec;
  // Answers the request already parsed by read_upgrade; if it is not a valid upgrade, ec is set
  // and upgraded stays false.
  ws.accept(impl->request, ec);
  if (ec) return false;
  impl->record([](ConnectionRecord& r) { r.upgraded = true; });
  return true;
}

// Writes a complete HTTP/1.1 response, then closes the socket whether or not the write succeeded.
// No WebSocket state is involved.
void WsPeer::decline_upgrade(unsigned status, std::string body) {
  http::response<http::string_body> response;
  response.version(11);
  response.result(status);
  response.set(http::field::content_type, "text/plain");
  response.body() = std::move(body);
  // keep_alive(false) sets Connection: close, and prepare_payload adds Content-Length for the
  // body.
  response.keep_alive(false);
  response.prepare_payload();
  boost::system::error_code ec;
  http::write(impl->ws.next_layer(), response, ec);
  impl->close_socket();
}

// Each step runs only if the one before it succeeded, so a failed TLS handshake leaves
// upgrade_read and upgraded false.
bool WsPeer::open() { return tls_handshake() && read_upgrade() && accept_upgrade(); }

bool WsPeer::send_text(std::string_view payload) {
  boost::system::error_code ec;
  // The message type applies to the next message written.
  impl->ws.text(true);
  impl->ws.write(net::buffer(payload.data(), payload.size()), ec);
  return !ec;
}

bool WsPeer::send_binary(std::string_view payload) {
  boost::system::error_code ec;
  impl->ws.binary(true);
  impl->ws.write(net::buffer(payload.data(), payload.size()), ec);
  return !ec;
}

bool WsPeer::send_ping(std::string_view payload) {
  boost::system::error_code ec;
  // ping_data holds at most 125 bytes.
  impl->ws.ping(websocket::ping_data(payload.data(), payload.size()), ec);
  return !ec;
}

bool WsPeer::send_fragment(std::string_view payload, bool binary, bool fin) {
  boost::system::error_code ec;
  impl->ws.binary(binary);
  // A write_some with fin false leaves the message open, so later calls add continuation frames
  // until one passes fin true.
  impl->ws.write_some(fin, net::buffer(payload.data(), payload.size()), ec);
  return !ec;
}

bool WsPeer::send_close(std::uint16_t code, std::string_view reason) {
  boost::system::error_code ec;
  // Sends the close frame, then reads until the client's close arrives or the connection ends.
  impl->ws.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
  return !ec;
}

bool WsPeer::send_close_frame_only(std::uint16_t code, std::string_view reason) {
  // A server's frame is not masked: FIN + close opcode, the length (< 126
  // here), the code in network order, the reason.
  const std::size_t length = 2 + std::min<std::size_t>(reason.size(), 123);
  std::string frame;
  frame += static_cast<char>(0x88);
  frame += static_cast<char>(length);
  frame += static_cast<char>(code >> 8);
  frame += static_cast<char>(code & 0xff);
  frame.append(reason.data(), length - 2);
  boost::system::error_code ec;
  // Written straight to the TLS layer, so the WebSocket stream does not know a close was sent.
  net::write(impl->ws.next_layer(), net::buffer(frame), ec);
  return !ec;
}

bool WsPeer::send_raw(std::string_view wire) {
  boost::system::error_code ec;
  // The bytes pass through TLS encryption but not through WebSocket framing.
  net::write(impl->ws.next_layer(), net::buffer(wire.data(), wire.size()), ec);
  return !ec;
}

std::optional<RecordedFrame> WsPeer::read_message() {
  beast::flat_buffer message;
  boost::system::error_code ec;
  // Blocks until a whole message arrives. Pings and a close met on the way go through the control
  // callback, and a close or a lost connection ends the read with ec set.
  impl->ws.read(message, ec);
  if (ec) return std::nullopt;
  RecordedFrame frame;
  // got_text describes the message just read.
  frame.kind = impl->ws.got_text() ? RecordedFrame::Text : RecordedFrame::Binary;
  frame.payload = beast::buffers_to_string(message.data());
  impl->record([&frame](ConnectionRecord& r) { r.frames.push_back(frame); });
  return frame;
}

void WsPeer::read_until_closed() {
  // read_message records each message; the loop stops at the first failed read.
  while (read_message()) {
  }
}

bool WsPeer::wait_readable(std::chrono::milliseconds timeout) {
  // Checks the kernel socket only: bytes already read into TLS or into the buffer do not count.
  pollfd p{impl->fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0 && (p.revents & POLLIN) != 0;
}

bool WsPeer::wait_peer_gone(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls in 20 ms steps so that a server shutdown ends the wait early. POLLRDHUP reports the
  // client's half-close, and POLLHUP and POLLERR are reported even though they are not requested.
  while (std::chrono::steady_clock::now() < deadline && !stopping()) {
    pollfd p{impl->fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  }
  return false;
}

void WsPeer::drop() { impl->close_socket(); }

std::size_t WsPeer::index() const { return impl->index; }

bool WsPeer::stopping() const { return impl->state->stopping.load(); }

// ---- TlsWsServer -----------------------------------------------------------

TlsWsServer::TlsWsServer(Handler handler) : TlsWsServer(std::move(handler), Options{}) {}

// Loads the chosen certificate and key from PEM held in memory, then opens, binds and listens. A
// failure in any of these throws before the accept thread starts.
TlsWsServer::TlsWsServer(Handler handler, Options options) : state(std::make_unique<detail::ServerState>()) {
  state->handler = std::move(handler);
  state->options = std::move(options);
  const auto& certs = test_certs();
  const auto& pair = state->options.cert == ServerCert::Loopback ? certs.loopback : certs.other_host;
  state->tls.use_certificate_chain(net::buffer(pair.cert_pem));
  state->tls.use_private_key(net::buffer(pair.key_pem), ssl::context::pem);

  const tcp::endpoint endpoint(net::ip::make_address(state->options.address), state->options.port);
  state->acceptor.open(endpoint.protocol());
  state->acceptor.set_option(tcp::acceptor::reuse_address(true));
  // Set before listening, so that accepted connections inherit it and
  // advertise a window to match.
  if (state->options.receive_buffer_bytes > 0) {
    state->acceptor.set_option(net::socket_base::receive_buffer_size(state->options.receive_buffer_bytes));
  }
  state->acceptor.bind(endpoint);
  state->acceptor.listen();
  // With port 0 the system picks a free port; storing the bound one makes port() and url() report
  // it.
  state->options.port = state->acceptor.local_endpoint().port();
  // Started last, after listen, so the loop only ever polls a listening acceptor.
  state->accept_thread = std::thread(accept_loop, state.get());
}

TlsWsServer::~TlsWsServer() {
  state->stopping.store(true);
  // Once this join returns, no record, Impl or thread is added any more.
  if (state->accept_thread.joinable()) state->accept_thread.join();
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    for (auto* impl : state->live) {
      // shutdown, not close, wakes each handler blocked in a read or write. The handler's own
      // thread still closes and frees its Impl, and the closed check keeps this from touching a
      // descriptor already closed.
      if (!impl->closed) ::shutdown(impl->fd, SHUT_RDWR);
    }
  }
  // No new threads can appear once the accept loop has ended.
  for (auto& thread : state->threads) {
    if (thread.joinable()) thread.join();
  }
}

const std::string& TlsWsServer::address() const { return state->options.address; }

std::uint16_t TlsWsServer::port() const { return state->options.port; }

std::string TlsWsServer::url(std::string_view path, std::string_view host) const {
  std::string out = "wss://";
  out += host.empty() ? std::string_view(state->options.address) : host;
  out += ":" + std::to_string(state->options.port);
  out += path;
  return out;
}

// Counts every connection ever accepted, including ones that have ended.
std::size_t TlsWsServer::accepted() const {
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->records.size();
}

// A snapshot copied under the lock; later recording does not reach it.
std::vector<ConnectionRecord> TlsWsServer::records() const {
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->records;
}

// An index out of range yields a default record, for example index 3 when two connections were
// accepted.
ConnectionRecord TlsWsServer::record(std::size_t index) const {
  std::lock_guard<std::mutex> lock(state->mutex);
  return index < state->records.size() ? state->records[index] : ConnectionRecord{};
}

// ---- SilentListener and helpers --------------------------------------------

namespace {

// Throws invalid_argument for text that is not dotted IPv4, such as "::1". The port is stored in
// network order.
sockaddr_in loopback_address(const std::string& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + address);
  }
  return sa;
}

// Returns the port the kernel assigned to a socket bound to port 0, converted back to host order.
std::uint16_t bound_port_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

}  // namespace

// Listens with a backlog of 0 and never calls accept.
SilentListener::SilentListener(const std::string& address, std::uint16_t port) {
  listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback_address(address, port);
  // Any failed step throws runtime_error naming the address.
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listen_fd, 0) != 0) {
    throw std::runtime_error("SilentListener: cannot listen on " + address);
  }
  bound_port = bound_port_of(listen_fd);
  // Fill the accept queue; with it full, later connection requests go
  // unanswered and a client's connect just waits.
  sa.sin_port = htons(bound_port);
  // Each filler connects without blocking, and its descriptor is kept open until the destructor.
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(fd);
  }
  // Waits up to one second for the first filler's connect to complete before the constructor
  // returns.
  pollfd p{fillers.front(), POLLOUT, 0};
  ::poll(&p, 1, 1000);
}

SilentListener::~SilentListener() {
  // Fillers are closed before the listening socket.
  for (int fd : fillers) ::close(fd);
  if (listen_fd >= 0) ::close(listen_fd);
}

// Binds a socket to port 0 on the address, reads the port the kernel chose, then closes the
// socket, so nothing listens on that port when it is returned.
std::uint16_t closed_port(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback_address(address, 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  const std::uint16_t port = bound_port_of(fd);
  ::close(fd);
  return port;
}

// Checks once more at the deadline, so a condition that turns true during the last sleep still
// counts. The 2 ms sleep sets the polling step.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace korvane::test
