// A stand-in broker for engine tests: a loopback TLS WebSocket server that
// answers the login of every connection (accepting it unless told otherwise),
// then sends whatever frames the test pushes, in order, to that connection.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "support/tls_ws_server.hpp"

namespace korvane::test {

class FakeBroker {
 public:
  FakeBroker();
  ~FakeBroker();

  // The acknowledgement later logins receive; accepted by default.
  void set_login_reply(std::string reply);
  // Queues a text frame for the current (or next) logged-in connection.
  void push(std::string frame);
  // "wss://127.0.0.1:<port>/": the connection URL is this plus the token.
  std::string endpoint() const;
  // Logins answered so far.
  int logins() const;
  // Every text or binary message the clients sent, over all connections.
  std::vector<std::string> received() const;
  // Whether every pushed frame has been written.
  bool drained() const;
  // Ends the connection after the frames pushed so far, without a closing
  // handshake, as a network fault would. The broker reconnects as usual.
  void drop_connection();

  // The session token sent by the engine's brokers in these tests.
  static constexpr const char* kToken = "tok";

 private:
  void serve(WsPeer& peer);

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> outbox;
  std::string login_reply = R"({"t":"ck","s":"OK","uid":"U1"})";
  int login_count = 0;
  bool in_flight = false;
  bool closing = false;
  TlsWsServer server;
};

// Points the TLS trust store of connections made from now on at the test CA
// (through SSL_CERT_FILE); idempotent.
void trust_test_ca_for_tickers();

}  // namespace korvane::test
