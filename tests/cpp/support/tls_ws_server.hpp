// A scriptable TLS WebSocket server on a loopback address, standing in for a
// broker in the tests.
//
// Every accepted TCP connection gets its own thread, which runs the test's
// handler with a WsPeer: blocking calls that play the broker's side step by
// step (TLS, upgrade or refusal, messages, pings, close frames, silence, a
// dropped connection). What the client sent is recorded per connection and
// can be read from the test's thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::test {

using namespace std::chrono_literals;

namespace detail {
struct ServerState;
}

enum class ServerCert { Loopback, OtherHost };

struct RecordedFrame {
  enum Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Text;
  std::string payload;  // message bytes, ping/pong payload, or close reason
  std::uint16_t close_code = 0;
};

struct ConnectionRecord {
  bool tls_done = false;
  std::string server_name;  // SNI of the client's TLS hello; empty when none
  bool upgrade_read = false;
  bool upgraded = false;
  std::string raw_request;  // the upgrade request's bytes up to the blank line, as received
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // of the upgrade request, in order
  std::vector<RecordedFrame> frames;  // sent by the client after the upgrade, in arrival order
  bool closed = false;                // the connection has ended on the server's side

  // First value of a header (case-insensitive name); empty when absent.
  std::string header(std::string_view name) const;
  std::size_t count(RecordedFrame::Kind kind) const;
};

class WsPeer {
 public:
  struct Impl;
  explicit WsPeer(Impl* impl) : impl(impl) {}

  bool tls_handshake();
  bool read_upgrade();  // the HTTP upgrade request; recorded
  bool accept_upgrade();
  // Answers the upgrade with `status` and closes the connection.
  void decline_upgrade(unsigned status, std::string body = "refused");
  // TLS, upgrade request and 101 in one step.
  bool open();

  bool send_text(std::string_view payload);
  bool send_binary(std::string_view payload);
  bool send_ping(std::string_view payload);
  // One frame of a message: the first call starts it, `fin` ends it.
  bool send_fragment(std::string_view payload, bool binary, bool fin);
  // Sends a close frame and waits for the client's answer (or the end).
  bool send_close(std::uint16_t code, std::string_view reason);
  // Writes a close frame and nothing else: no answer is read, so whatever the
  // client is writing stays unread. Only wait_peer_gone and drop make sense
  // afterwards.
  bool send_close_frame_only(std::uint16_t code, std::string_view reason);
  // Writes bytes as they are into the TLS stream, below the WebSocket layer:
  // for a sender that frames its messages beforehand (whole frames only).
  bool send_raw(std::string_view wire);

  // Reads the next message; pings are answered and control frames recorded
  // on the way. Empty once the connection has ended.
  std::optional<RecordedFrame> read_message();
  // Reads (answering pings and a close) until the connection ends.
  void read_until_closed();

  // Raw socket checks that neither read nor write: data from the client is
  // waiting (a TLS ClientHello, say), or the client has closed.
  bool wait_readable(std::chrono::milliseconds timeout);
  bool wait_peer_gone(std::chrono::milliseconds timeout = 30s);

  // Ends the TCP connection without a close frame or TLS close_notify.
  void drop();

  std::size_t index() const;  // of this connection's record
  bool stopping() const;      // the server is shutting down

 private:
  Impl* impl;
};

class TlsWsServer {
 public:
  using Handler = std::function<void(WsPeer& peer)>;

  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    ServerCert cert = ServerCert::Loopback;
    // Receive buffer of each accepted connection; 0 keeps the system's
    // (which grows to many MiB). With a small one, a handler that stops
    // reading makes the client's writes block after a few MiB.
    int receive_buffer_bytes = 0;
  };

  explicit TlsWsServer(Handler handler);
  TlsWsServer(Handler handler, Options options);
  // Ends every connection still open and joins all threads.
  ~TlsWsServer();
  TlsWsServer(const TlsWsServer&) = delete;
  TlsWsServer& operator=(const TlsWsServer&) = delete;

  const std::string& address() const;
  std::uint16_t port() const;
  // "wss://<host>:<port><path>"; host defaults to the listening address.
  std::string url(std::string_view path = "/", std::string_view host = {}) const;

  std::size_t accepted() const;
  std::vector<ConnectionRecord> records() const;
  ConnectionRecord record(std::size_t index) const;  // empty record when out of range

 private:
  std::unique_ptr<detail::ServerState> state;
};

// A listener that never accepts and whose queue is full: a TCP connect to it
// neither succeeds nor fails, like a host that does not answer.
class SilentListener {
 public:
  explicit SilentListener(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return bound_port; }

 private:
  int listen_fd = -1;
  std::vector<int> fillers;
  std::uint16_t bound_port = 0;
};

// A port on `address` where nothing listens: a connect is refused at once.
std::uint16_t closed_port(const std::string& address = "127.0.0.1");

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

}  // namespace korvane::test
