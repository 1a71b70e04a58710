/*
 * Tests WsSession, the client that parses a WebSocket URL, connects over TLS, upgrades, exchanges
 * messages, keeps a heartbeat and ends with one on_close report. The URL tests call the static
 * parse_url and the free helpers ws_endpoint_problem and encode_url_token directly. Every other
 * test runs a TlsWsServer, whose handler plays the peer through WsPeer, against a SessionHarness
 * that starts the session and records its opens, frames, logs and close. The tests then compare
 * what the harness saw (error code, close code, HTTP status) with what the server recorded of the
 * connection. Fake host entries let tests control name lookups.
 */
#include <gtest/gtest.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <netdb.h>

#include <atomic>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "connection/ws_session.hpp"
#include "support/fake_hosts.hpp"
#include "support/session_harness.hpp"
#include "support/tls_ws_server.hpp"

using namespace std::chrono_literals;
using korvane::FrameType;
using korvane::SessionOptions;
using korvane::WsSession;
using korvane::test::ConnectionRecord;
using korvane::test::FakeHost;
using korvane::test::quick_options;
using korvane::test::RecordedFrame;
using korvane::test::ServerCert;
using korvane::test::SessionHarness;
using korvane::test::SilentListener;
using korvane::test::TlsWsServer;
using korvane::test::wait_until;
using korvane::test::WsPeer;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

// Returns b minus a, truncated to whole milliseconds; it is negative when b comes before a.
std::chrono::milliseconds ms_between(std::chrono::steady_clock::time_point a,
                                     std::chrono::steady_clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a);
}

// Opens the connection and keeps reading (answering pings) until it ends.
void open_and_read(WsPeer& peer) {
  // Used as the default peer: because it keeps reading, it answers the client's pings and records
  // each frame the client sends.
  if (peer.open()) peer.read_until_closed();
}

}  // namespace

// ---- URL rule ----------------------------------------------------------------

TEST(WsSessionUrl, SplitsSchemeHostPortAndTarget) {
  // One expected split per URL: parse_url must return exactly these four parts.
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* target;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"wss://feed.korvane.test/NorenWSTP/?k=1", "wss", "feed.korvane.test", "/NorenWSTP/?k=1", 443},
      {"ws://feed.korvane.test", "ws", "feed.korvane.test", "/", 80},
      // the scheme is case-insensitive: any case of "wss" gets the TLS port
      {"WSS://feed.korvane.test/x", "WSS", "feed.korvane.test", "/x", 443},
      {"Wss://feed.korvane.test/x", "Wss", "feed.korvane.test", "/x", 443},
      {"wsS://feed.korvane.test:8443/x", "wsS", "feed.korvane.test", "/x", 8443},
      {"WS://feed.korvane.test/x", "WS", "feed.korvane.test", "/x", 80},
      {"wss://feed.korvane.test:8443/a/b", "wss", "feed.korvane.test", "/a/b", 8443},
      {"wss://feed.korvane.test:65535/", "wss", "feed.korvane.test", "/", 65535},
      {"wss://feed.korvane.test:1/", "wss", "feed.korvane.test", "/", 1},
      {"wss://tok/en?x=a://b", "wss", "tok", "/en?x=a://b", 443},
      // a query right after the host: the target is "/" and the query
      {"wss://feed.korvane.test:8443?token=a%2Fb", "wss", "feed.korvane.test", "/?token=a%2Fb", 8443},
      {"wss://10.0.0.7/p_1-2.x~y!$&'()*+,;=:@/%41", "wss", "10.0.0.7", "/p_1-2.x~y!$&'()*+,;=:@/%41", 443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // SCOPED_TRACE tags any failed expectation with the URL under test.
    const auto parts = WsSession::parse_url(c.url);
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.target, c.target);
    EXPECT_EQ(parts.port, c.port);
  }
}

// parse_url throws std::out_of_range only when the port is numeric but outside 1 to 65535; every
// other problem throws std::invalid_argument. Each message names only the problem, never the URL.
TEST(WsSessionUrl, RefusesWhatNoSessionCouldUseWithoutShowingTheUrl) {
  // Anything that would reshape the upgrade's request line or its Host
  // header, and URLs that could never connect (they were retried for good).
  struct Case {
    std::string url;
    bool out_of_range;
    const char* problem;
  };
  const Case cases[] = {
      {"feed.korvane.test/x", false, "it does not start with wss:// (or ws://)"},
      {"https://feed.korvane.test/x", false, "its scheme is neither wss nor ws"},
      {"://h/", false, "its scheme is neither wss nor ws"},
      {"wss://", false, "its host is empty"},
      {"wss://:443/", false, "its host is empty"},
      {"wss://h:abc/", false, "its port is not a number"},
      {"wss://h:/", false, "its port is not a number"},
      {"wss://h: +42/", false, "its port is not a number"},
      {"wss://h:42abc/", false, "its port is not a number"},
      {"wss://h:-1/", false, "its port is not a number"},
      {"wss://h:0/", true, "its port is outside 1 to 65535"},
      {"wss://h:65536/", true, "its port is outside 1 to 65535"},
      {"wss://h:12345678901/", true, "its port is outside 1 to 65535"},
      {"wss://[::1]:8443/x", false, "its host holds '[' at byte 6 (a host is a name or an IPv4 address)"},
      {"wss://a:1:2/", false, "its host holds ':' at byte 7 (a host is a name or an IPv4 address)"},
      {"wss://user@h/", false, "its host holds '@' at byte 10 (a host is a name or an IPv4 address)"},
      {"wss://h\r\nX: 1/tok", false, "its host holds a control character at byte 7 (a host is a name or an IPv4 address)"},
      {"wss://h/ab HTTP/1.0", false, "a blank at byte 10 cannot be part of a URL"},
      {"wss://h/tok\r\nX-Injected: 1", false, "a control character at byte 11 cannot be part of a URL"},
      {std::string("wss://h/to\0ken", 14), false, "a control character at byte 10 cannot be part of a URL"},
      {"wss://h/\x7f", false, "a control character at byte 8 cannot be part of a URL"},
      {"wss://h/t\xc3\xa9", false, "a non-ASCII byte at byte 9 cannot be part of a URL"},
      {"wss://h/x#f", false, "'#' at byte 9 cannot be part of a URL"},
      {"wss://h/x\"<>", false, "'\"' at byte 9 cannot be part of a URL"},
      {"wss://h/x%zz", false, "'%' at byte 9 does not start a %XX escape (a '%' itself is %25)"},
      {"wss://h/x%4", false, "'%' at byte 9 does not start a %XX escape (a '%' itself is %25)"},
  };
  // Because c.url is a std::string, the embedded NUL case keeps all 14 bytes, and PrintToString
  // shows its control bytes readably in the trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.url));
    // The full text of what() is compared, so even a change in wording makes this test fail.
    const std::string expected = std::string("korvane::WsSession: unusable URL: ") + c.problem;
    try {
      WsSession::parse_url(c.url);
      ADD_FAILURE() << "accepted";
    } catch (const std::out_of_range& e) {
      // Only the out_of_range cases may land here; the branch below must see only invalid_argument
      // cases.
      EXPECT_TRUE(c.out_of_range);
      EXPECT_EQ(e.what(), expected);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.out_of_range);
      EXPECT_EQ(e.what(), expected);
    }
  }
}

// An empty result means the endpoint is usable. The endpoint is the URL text before a token is
// appended, so it must end in a path or a query.
TEST(WsSessionUrl, EndpointMustLeaveTheTokenOutOfHostAndPort) {
  EXPECT_EQ(korvane::ws_endpoint_problem("wss://h.example/feed/"), "");
  EXPECT_EQ(korvane::ws_endpoint_problem("wss://h.example:8443/feed?token="), "");
  EXPECT_EQ(korvane::ws_endpoint_problem("wss://h.example?token="), "");
  // The token would be looked up as part of the host name, or end the port.
  for (const char* endpoint : {"wss://h.example", "wss://h.example:443"}) {
    SCOPED_TRACE(endpoint);
    EXPECT_EQ(korvane::ws_endpoint_problem(endpoint),
              "nothing follows its host: the token would become part of the host or the port (end it with '/')");
  }
  EXPECT_EQ(korvane::ws_endpoint_problem("not a url"), "it does not start with wss:// (or ws://)");
  // ws_endpoint_problem gives the same problem text as parse_url, without the message prefix.
  EXPECT_EQ(korvane::ws_endpoint_problem("wss://127.0.0.1:99999/"), "its port is outside 1 to 65535");
}

// Unreserved characters pass through unchanged; every other byte becomes %XX with upper-case hex
// digits.
TEST(WsSessionUrl, TokenIsEncodedSoThatTheBrokerDecodesTheSameText) {
  EXPECT_EQ(korvane::encode_url_token("AZaz09-._~"), "AZaz09-._~");
  // The explicit length of 14 keeps the embedded NUL byte, which encodes as %00.
  EXPECT_EQ(korvane::encode_url_token(std::string("a b\0/?#%&=+\r\n\x7f", 14)), "a%20b%00%2F%3F%23%25%26%3D%2B%0D%0A%7F");
  EXPECT_EQ(korvane::encode_url_token("\xc3\xa9\xe2\x82\xac"), "%C3%A9%E2%82%AC");
  // Every byte: the encoded form is a valid part of any target, and decodes back.
  std::string all;
  // Builds the 256 byte values in order, so the round trip covers every byte once.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string encoded = korvane::encode_url_token(all);
  // The encoded token must pass parse_url's character checks and come back unchanged in the
  // target.
  EXPECT_EQ(WsSession::parse_url("wss://h/p?t=" + encoded).target, "/p?t=" + encoded);
  std::string decoded;
  // A small %XX decoder: stoi with base 16 reads the two hex digits, and i skips them.
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      decoded.push_back(static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      decoded.push_back(encoded[i]);
    }
  }
  EXPECT_EQ(decoded, all);
}

// A URL parse_url refuses must not end the session from inside async_run; the session reports the
// end afterwards, through on_close only.
TEST(WsSessionUrl, BadUrlEndsTheSessionWithEinvalAfterAsyncRunReturns) {
  // Covers a missing scheme, a non-numeric port, two ports out of range, a CR LF in the target, a
  // blank in the target and an empty host. Out-of-range ports are reported with the same
  // invalid_argument code as the others.
  const char* urls[] = {"no-scheme.korvane.test/x", "wss://h:x1/", "wss://h:99999999999/", "wss://h:70000/",
                        "wss://127.0.0.1/tok\r\nX-Injected: 1", "wss://127.0.0.1/ab HTTP/1.0", "wss:///x"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    SessionHarness harness;
    // start's result must be 0; the failure message ties a nonzero value to on_close having run
    // inside async_run.
    EXPECT_EQ(harness.start(url, quick_options()), 0) << "on_close ran inside async_run";
    ASSERT_TRUE(harness.wait_closed());
    const auto events = harness.snapshot();
    EXPECT_EQ(events.closes, 1);
    EXPECT_EQ(events.opens, 0);
    // No HTTP status, close code, reason or log entry is expected, because no connection was ever
    // tried.
    EXPECT_EQ(events.ec, net::error::invalid_argument);
    EXPECT_EQ(events.close_code, 0);
    EXPECT_EQ(events.close_reason, "");
    EXPECT_EQ(events.http_status, 0);
    EXPECT_TRUE(events.logs.empty());
  }
}

// ---- connect, TLS and upgrade ----------------------------------------------------

TEST(WsSessionConnect, TlsVerificationFollowsTheSwitch) {
  // trust_ca goes to the harness constructor; verify is copied into SessionOptions::verify_ssl.
  struct Case {
    const char* name;
    ServerCert cert;
    bool trust_ca;
    bool verify;
    const char* host;
    bool opens;
  };
  const Case cases[] = {
      {"trusted, name matches", ServerCert::Loopback, true, true, "localhost", true},
      {"trusted, IP address matches", ServerCert::Loopback, true, true, "127.0.0.1", true},
      {"trusted, other host name, verify on", ServerCert::OtherHost, true, true, "localhost", false},
      {"trusted, other host name, verify off", ServerCert::OtherHost, true, false, "localhost", true},
      {"unknown CA, verify on", ServerCert::Loopback, false, true, "localhost", false},
      {"unknown CA and other host, verify off", ServerCert::OtherHost, false, false, "localhost", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 in the server options; the test reads the port back through server.url.
    TlsWsServer server(open_and_read, {"127.0.0.1", 0, c.cert});
    SessionHarness harness(c.trust_ca);
    auto options = quick_options();
    options.verify_ssl = c.verify;
    harness.start(server.url("/", c.host), options);
    if (c.opens) {
      EXPECT_TRUE(harness.wait_open());
    } else {
      ASSERT_TRUE(harness.wait_closed());
      const auto events = harness.snapshot();
      EXPECT_EQ(events.opens, 0);
      // A refused certificate is reported in the SSL error category, before any HTTP status
      // exists.
      EXPECT_EQ(events.ec.category(), net::error::get_ssl_category()) << events.ec.message();
      EXPECT_EQ(events.http_status, 0);
    }
  }
}

TEST(WsSessionConnect, UpgradeRequestCarriesHostWithoutPortAndUserAgent) {
  TlsWsServer server(open_and_read);
  SessionHarness harness;
  // The query string must reach the server as part of the request target, unchanged.
  harness.start(server.url("/ws/path?token=abc", "localhost"), quick_options());
  ASSERT_TRUE(harness.wait_open());
  const ConnectionRecord record = server.record(0);
  EXPECT_EQ(record.server_name, "localhost");
  EXPECT_EQ(record.method, "GET");
  EXPECT_EQ(record.target, "/ws/path?token=abc");
  // The Host header carries the name from the URL without the port.
  EXPECT_EQ(record.header("Host"), "localhost");
  EXPECT_EQ(record.header("User-Agent"), "korvane-broker-ws-client/1.0");
  // An empty header value means the upgrade request offered no extension, so no compression.
  EXPECT_EQ(record.header("Sec-WebSocket-Extensions"), "") << "no compression may be offered";
}

TEST(WsSessionConnect, HostNameTheTlsLayerRefusesEndsTheSessionBeforeTheHandshake) {
  // Longer than a server name may be: the TLS library refuses it as the SNI.
  const std::string host = std::string(300, 'a') + ".korvane.test";
  korvane::test::set_fake_host(host, FakeHost{{"127.0.0.1"}, 0, 0});
  TlsWsServer server(open_and_read);
  SessionHarness harness;
  harness.start(server.url("/", host), quick_options());
  ASSERT_TRUE(harness.wait_closed());
  const auto events = harness.snapshot();
  EXPECT_EQ(events.opens, 0);
  EXPECT_EQ(events.ec.category(), net::error::get_ssl_category()) << events.ec.message();
  // tls_done false shows the server never finished a TLS handshake: the session ended before it.
  EXPECT_FALSE(server.record(0).tls_done);
}

// Each listed status must reach on_close as http_status, with upgrade_declined as the error.
TEST(WsSessionConnect, DeclinedUpgradeReportsItsHttpStatus) {
  for (unsigned status : {400u, 401u, 403u, 404u, 408u, 429u, 503u}) {
    SCOPED_TRACE(status);
    TlsWsServer server([status](WsPeer& peer) {
      // The peer completes TLS and reads the upgrade request before answering with a non-101
      // status.
      if (peer.tls_handshake() && peer.read_upgrade()) peer.decline_upgrade(status);
    });
    SessionHarness harness;
    harness.start(server.url("/", "localhost"), quick_options());
    ASSERT_TRUE(harness.wait_closed());
    const auto events = harness.snapshot();
    EXPECT_EQ(events.opens, 0);
    // A declined upgrade carries no WebSocket close code, so close_code stays 0.
    EXPECT_EQ(events.ec, websocket::error::upgrade_declined);
    EXPECT_EQ(events.http_status, status);
    EXPECT_EQ(events.close_code, 0);
  }
}

// Each case fails at a different stage (lookup, connect, TLS, upgrade) and must report its own
// error code exactly once, with no open.
TEST(WsSessionConnect, FailuresBeforeTheUpgradeEndTheSessionWithTheirError) {
  korvane::test::set_fake_host("empty.korvane.test", FakeHost{{}, 0, 0});
  // The third FakeHost field puts a getaddrinfo error on the lookup, which maps to host_not_found
  // below.
  korvane::test::set_fake_host("unknown.korvane.test", FakeHost{{"127.0.0.1"}, 0, EAI_NONAME});
  // Its lookup takes 600, beyond the 150 ms lookup limit set below, so the lookup itself times
  // out.
  korvane::test::set_fake_host("slow.korvane.test", FakeHost{{"127.0.0.1"}, 600, 0});
  SilentListener silent;
  // Accepts TCP but never answers the client's TLS hello.
  TlsWsServer no_tls([](WsPeer& peer) { peer.wait_peer_gone(); });
  // Completes TLS and reads the upgrade request, but never answers it.
  TlsWsServer no_upgrade_answer([](WsPeer& peer) {
    if (peer.tls_handshake() && peer.read_upgrade()) peer.wait_peer_gone();
  });
  TlsWsServer ok(open_and_read);

  struct Case {
    const char* name;
    std::string url;
    korvane::error_code expected;
  };
  // Every stall case reports beast's timeout code, whichever of the two limits below ran out.
  const Case cases[] = {
      {"refused", "wss://127.0.0.1:" + std::to_string(korvane::test::closed_port()) + "/",
       net::error::connection_refused},
      {"lookup finds nothing", "wss://empty.korvane.test:443/", net::error::not_found},
      {"lookup fails", "wss://unknown.korvane.test:443/", net::error::host_not_found},
      {"lookup uses up the deadline", "wss://slow.korvane.test:" + std::to_string(ok.port()) + "/",
       boost::beast::error::timeout},
      {"connect never answered", "wss://127.0.0.1:" + std::to_string(silent.port()) + "/",
       boost::beast::error::timeout},
      {"TLS never answered", no_tls.url("/", "localhost"), boost::beast::error::timeout},
      {"upgrade never answered", no_upgrade_answer.url("/", "localhost"), boost::beast::error::timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness harness;
    auto options = quick_options();
    // Short limits keep the stall cases quick: 150 ms for the lookup and 300 ms for connect, TLS
    // and upgrade.
    options.resolve_timeout_ms = 150;
    options.connect_timeout_ms = 300;
    harness.start(c.url, options);
    ASSERT_TRUE(harness.wait_closed());
    const auto events = harness.snapshot();
    EXPECT_EQ(events.opens, 0);
    EXPECT_EQ(events.closes, 1);
    EXPECT_EQ(events.ec, c.expected) << events.ec.message();
    EXPECT_EQ(events.http_status, 0);
  }
}

// ---- traffic -----------------------------------------------------------------------

TEST(WsSessionTraffic, MessagesArriveWholeInOrderAfterOnOpen) {
  // The length of 12 keeps the leading NUL byte in the binary payload.
  const std::string binary("\x00\x01\xff payload", 12);
  TlsWsServer server([&](WsPeer& peer) {
    if (!peer.open()) return;
    peer.send_text("first");
    peer.send_binary(binary);
    peer.send_text("");
    peer.send_text(std::string(200000, 'x'));
    peer.read_until_closed();
  });
  SessionHarness harness;
  // While the first message is being handled no further read may reuse the
  // buffer it points into.
  std::atomic<bool> intact{true};
  // frame_hook runs inside the session's frame delivery, so sleeping here stalls it for 100 ms.
  harness.frame_hook = [&](FrameType kind, const char* data, std::size_t size) {
    if (kind == FrameType::Text && size == 5) {
      std::this_thread::sleep_for(100ms);
      if (std::string(data, size) != "first") intact = false;
    }
  };
  harness.start(server.url("/", "localhost"), quick_options());
  // The four frames are a 5-byte text, the binary, an empty text and a 200000-byte text, all
  // delivered whole.
  ASSERT_TRUE(wait_until([&] { return harness.frame_count() >= 4; }));
  const auto events = harness.snapshot();
  ASSERT_EQ(events.frames.size(), 4u);
  // on_open must be recorded before any frame.
  EXPECT_EQ(events.order.front(), "open");
  EXPECT_EQ(events.frames[0].kind, FrameType::Text);
  EXPECT_EQ(events.frames[0].data, "first");
  EXPECT_EQ(events.frames[1].kind, FrameType::Binary);
  EXPECT_EQ(events.frames[1].data, binary);
  EXPECT_EQ(events.frames[2].kind, FrameType::Text);
  EXPECT_EQ(events.frames[2].size, 0u);
  EXPECT_EQ(events.frames[3].size, 200000u);
  EXPECT_TRUE(intact);
}

// Sends a text, a ping, a binary and a text. The server must see each as one whole frame, in send
// order.
TEST(WsSessionTraffic, WritesGoOutOneAtATimeInQueueOrder) {
  TlsWsServer server(open_and_read);
  SessionHarness harness;
  harness.start(server.url("/", "localhost"), quick_options());
  ASSERT_TRUE(harness.wait_open());
  // Large enough that each write is still in flight when the next is queued.
  const std::string a(300000, 'a'), c(300000, 'c');
  harness.session->send(a, false);
  harness.session->send_ping("between");
  harness.session->send(std::string(300000, 'b'), true);
  harness.session->send(c, false);
  // server.record(0) is the server's record of its first accepted connection.
  ASSERT_TRUE(wait_until([&] { return server.record(0).frames.size() >= 4; }));
  const auto frames = server.record(0).frames;
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].kind, RecordedFrame::Text);
  EXPECT_EQ(frames[0].payload, a);
  EXPECT_EQ(frames[1].kind, RecordedFrame::Ping);
  EXPECT_EQ(frames[1].payload, "between");
  EXPECT_EQ(frames[2].kind, RecordedFrame::Binary);
  EXPECT_EQ(frames[2].payload, std::string(300000, 'b'));
  EXPECT_EQ(frames[3].kind, RecordedFrame::Text);
  EXPECT_EQ(frames[3].payload, c);
}

// A send before on_open is held in the queue and does not go out when the session opens; the next
// send after open flushes it first.
TEST(WsSessionTraffic, MessageQueuedBeforeOpenWaitsForTheNextSend) {
  TlsWsServer server(open_and_read);
  SessionHarness harness;
  harness.start(server.url("/", "localhost"), quick_options());
  // The second argument true marks a binary message, as the recorded Binary kind below confirms.
  harness.session->send("early", true);
  ASSERT_TRUE(harness.wait_open());
  // 200 ms with nothing received shows the open did not flush the held message by itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server.record(0).frames.empty());
  harness.session->send("late", true);
  ASSERT_TRUE(wait_until([&] { return server.record(0).frames.size() >= 2; }));
  const auto frames = server.record(0).frames;
  EXPECT_EQ(frames[0].payload, "early");
  EXPECT_EQ(frames[0].kind, RecordedFrame::Binary);
  EXPECT_EQ(frames[1].payload, "late");
}

// The read limit is 16 MiB = 16777216 bytes: a message of exactly that size is delivered, one byte
// more ends the session.
TEST(WsSessionTraffic, SixteenMebibytesPassOneByteMoreEndsTheSession) {
  constexpr std::size_t kLimit = 16u * 1024 * 1024;
  TlsWsServer server([](WsPeer& peer) {
    if (!peer.open()) return;
    peer.send_binary(std::string(kLimit, 'm'));
    // 16777217 bytes: over the limit by a single byte.
    peer.send_binary(std::string(kLimit + 1, 'n'));
    peer.read_until_closed();
  });
  SessionHarness harness;
  harness.start(server.url("/", "localhost"), quick_options());
  // Moving over 32 MiB through TLS can be slow, hence the 60 s wait.
  ASSERT_TRUE(harness.wait_closed(60s));
  const auto events = harness.snapshot();
  // Only the first message reaches the frame hook; nothing of the oversized one is delivered.
  ASSERT_EQ(events.frames.size(), 1u);
  EXPECT_EQ(events.frames[0].kind, FrameType::Binary);
  EXPECT_EQ(events.frames[0].size, kLimit);
  EXPECT_EQ(events.ec, websocket::error::message_too_big);
  // The client answers the oversized message with a close frame of code 1009, exactly once.
  ASSERT_TRUE(wait_until([&] { return server.record(0).count(RecordedFrame::Close) == 1; }));
  for (const auto& frame : server.record(0).frames) {
    if (frame.kind == RecordedFrame::Close) {
      EXPECT_EQ(frame.close_code, 1009);
    }
  }
}

// A message split into fragments reaches the frame hook only after its final fragment; a message
// cut short or over the limit is never delivered in part.
TEST(WsSessionTraffic, FragmentedMessageIsDeliveredWholeOrNotAtAll) {
  constexpr std::size_t kLimit = 16u * 1024 * 1024;
  struct Fragment {
    std::size_t size;
    char fill;
    bool fin;
  };
  struct Case {
    const char* name;
    std::vector<Fragment> fragments;
    bool drop_after;                    // else the server reads on until the client leaves
    std::vector<std::size_t> delivered; // sizes of the messages the client hands on
    std::string first;                  // the first message's bytes, when small
    korvane::error_code expected;
    std::uint16_t close_sent;           // code of the client's close frame; 0 for none
  };
  // First case: 3+3 bytes make "aaabbb", delivered; the next message gets 4+4 bytes and no final
  // fragment, then the drop gives stream_truncated with no close sent. Second case: 8 MiB + 8 MiB
  // equals the limit and is delivered; the next message reaches 16 MiB + 1 with its last fragment,
  // so it ends with message_too_big and a 1009 close.
  const Case cases[] = {
      {"dropped inside the second message",
       {{3, 'a', false}, {3, 'b', true}, {4, 'c', false}, {4, 'd', false}},
       true,
       {6},
       "aaabbb",
       net::ssl::error::stream_truncated,
       0},
      {"limit crossed inside the second message",
       {{kLimit / 2, 'a', false},
        {kLimit / 2, 'b', true},
        {kLimit / 2, 'c', false},
        {kLimit / 2, 'd', false},
        {1, 'e', true}},
       false,
       {kLimit},
       "",
       websocket::error::message_too_big,
       1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // send_fragment's second argument false makes each fragment text, as the Text kind checked
    // below confirms.
    TlsWsServer server([&c](WsPeer& peer) {
      if (!peer.open()) return;
      for (const auto& fragment : c.fragments) {
        if (!peer.send_fragment(std::string(fragment.size, fragment.fill), false, fragment.fin)) return;
      }
      if (c.drop_after) {
        peer.drop();
      } else {
        peer.read_until_closed();
      }
    });
    SessionHarness harness;
    harness.start(server.url("/", "localhost"), quick_options());
    ASSERT_TRUE(harness.wait_closed(60s));
    const auto events = harness.snapshot();
    EXPECT_EQ(events.ec, c.expected) << events.ec.message();
    std::vector<std::size_t> sizes;
    for (const auto& frame : events.frames) {
      EXPECT_EQ(frame.kind, FrameType::Text);
      sizes.push_back(frame.size);
    }
    EXPECT_EQ(sizes, c.delivered);
    // The second case leaves first empty, so its 16 MiB payload is not compared byte by byte.
    if (!c.first.empty() && !events.frames.empty()) {
      EXPECT_EQ(events.frames[0].data, c.first);
    }
    if (c.close_sent != 0) {
      ASSERT_TRUE(wait_until([&] { return server.record(0).count(RecordedFrame::Close) == 1; }));
      for (const auto& frame : server.record(0).frames) {
        if (frame.kind == RecordedFrame::Close) {
          EXPECT_EQ(frame.close_code, c.close_sent);
        }
      }
    }
  }
}

// The peer's close code and reason must reach on_close, and the close also comes through the frame
// hook with the reason as its data.
TEST(WsSessionTraffic, PeerCloseReportsCodeAndReason) {
  TlsWsServer server([](WsPeer& peer) {
    if (peer.open()) peer.send_close(1008, "invalid session token");
  });
  SessionHarness harness;
  harness.start(server.url("/", "localhost"), quick_options());
  ASSERT_TRUE(harness.wait_closed());
  const auto events = harness.snapshot();
  ASSERT_FALSE(events.frames.empty());
  // The Close frame is the last thing the hook sees.
  EXPECT_EQ(events.frames.back().kind, FrameType::Close);
  EXPECT_EQ(events.frames.back().data, "invalid session token");
  EXPECT_EQ(events.ec, websocket::error::closed);
  EXPECT_EQ(events.close_code, 1008);
  EXPECT_EQ(events.close_reason, "invalid session token");
  EXPECT_EQ(events.closes, 1);
}

// A drop without a close frame or TLS shutdown is reported as stream_truncated, after a normal
// open, with no close code.
TEST(WsSessionTraffic, DroppedConnectionIsAnOrdinaryEnd) {
  TlsWsServer server([](WsPeer& peer) {
    if (peer.open()) peer.drop();
  });
  SessionHarness harness;
  harness.start(server.url("/", "localhost"), quick_options());
  ASSERT_TRUE(harness.wait_closed());
  const auto events = harness.snapshot();
  EXPECT_EQ(events.opens, 1);
  // message() in the failure output shows the actual error's text.
  EXPECT_EQ(events.ec, net::ssl::error::stream_truncated) << events.ec.message();
  EXPECT_EQ(events.close_code, 0);
}

// send_close must send one close frame with the code and a reason of at most 123 bytes, then end
// with closed once the peer answers.
TEST(WsSessionTraffic, SendCloseRunsTheClosingHandshake) {
  const std::string accented = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xc3\xa9";  // 200 bytes of two-byte characters
    return s;
  }();
  struct Case {
    std::string reason;
    std::string sent;  // what must reach the peer
  };
  // The 200-byte reason is cut to 123 bytes; cutting there would split a two-byte character, so
  // 122 bytes, 61 whole characters, go out.
  const Case cases[] = {
      {"Connection closed by the user.", "Connection closed by the user."},
      // Over the frame limit: cut to 123 bytes without splitting a character.
      {accented, accented.substr(0, 122)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason.size());
    TlsWsServer server(open_and_read);
    SessionHarness harness;
    harness.start(server.url("/", "localhost"), quick_options());
    ASSERT_TRUE(harness.wait_open());
    // open_and_read answers the close, so the closing handshake completes.
    harness.session->send_close(1000, c.reason);
    ASSERT_TRUE(harness.wait_closed());
    const auto events = harness.snapshot();
    EXPECT_EQ(events.ec, websocket::error::closed) << events.ec.message();
    EXPECT_EQ(events.close_code, 1000);
    const auto record = server.record(0);
    ASSERT_EQ(record.count(RecordedFrame::Close), 1u);
    EXPECT_EQ(record.frames.back().close_code, 1000);
    EXPECT_EQ(record.frames.back().payload, c.sent);
  }
}

// The peer never answers the close, so the session ends with timeout once the closing handshake
// limit runs out, and reports no close code.
TEST(WsSessionTraffic, UnansweredCloseEndsAtTheHandshakeLimit) {
  TlsWsServer server([](WsPeer& peer) {
    if (peer.open()) peer.wait_peer_gone();
  });
  SessionHarness harness;
  auto options = quick_options();
  // connect_timeout_ms also bounds the closing handshake here, so the end comes 300 ms or more
  // after the open.
  options.connect_timeout_ms = 300;
  harness.start(server.url("/", "localhost"), options);
  ASSERT_TRUE(harness.wait_open());
  harness.session->send_close(1000, "bye");
  ASSERT_TRUE(harness.wait_closed());
  const auto events = harness.snapshot();
  EXPECT_EQ(events.ec, boost::beast::error::timeout) << events.ec.message();
  EXPECT_EQ(events.close_code, 0);
  // closed_at minus opened_at covers the wait for the close answer, so at least 300 ms must pass.
  EXPECT_GE(events.closed_at - events.opened_at, 300ms);
}

// A 200-byte ping payload is cut to 125 bytes, the control frame limit, and the session stays open
// and sends the next message after it.
TEST(WsSessionTraffic, OverlongPingPayloadIsCut) {
  TlsWsServer server(open_and_read);
  SessionHarness harness;
  harness.start(server.url("/", "localhost"), quick_options());
  ASSERT_TRUE(harness.wait_open());
  harness.session->send_ping(std::string(200, 'p'));
  harness.session->send("after", false);
  ASSERT_TRUE(wait_until([&] { return server.record(0).frames.size() >= 2; }));
  const auto frames = server.record(0).frames;
  EXPECT_EQ(frames[0].kind, RecordedFrame::Ping);
  // All 125 bytes are 'p': the payload is cut at its end.
  EXPECT_EQ(frames[0].payload, std::string(125, 'p'));
  EXPECT_EQ(frames[1].payload, "after");
  // No close: the over-long payload did not end the session.
  EXPECT_EQ(harness.snapshot().closes, 0);
}

// ---- closing while one of our writes is stuck -----------------------------------

namespace {

// The peer stops reading after the upgrade; with its small receive buffer our
// writes block once a few MiB are in flight.
TlsWsServer::Options stops_reading() {
  // A 64 KiB receive buffer lets far less than one 6 MiB write through before the peer stops
  // reading.
  TlsWsServer::Options options;
  options.receive_buffer_bytes = 64 * 1024;
  return options;
}

// More than the socket buffers on both sides hold: the first write stays in
// flight for as long as the peer does not read.
void queue_stuck_writes(WsSession& session) {
  // Two binary messages of 6 << 20 = 6291456 bytes, 12 MiB in all.
  for (int i = 0; i < 2; ++i) session.send(std::string(std::size_t{6} << 20, 'w'), true);
}

}  // namespace

// Each case ends the session while the first 6 MiB write cannot finish. on_close must come once,
// within the closing limit, the socket must close, and no handler may still hold the session.
TEST(WsSessionClose, EndsWithinTheHandshakeLimitWhileAWriteIsStuck) {
  constexpr std::size_t kLimit = 16u * 1024 * 1024;
  struct Case {
    const char* name;
    bool our_close;                          // the session is asked to close
    std::function<void(WsPeer&)> peer_turn;  // what the peer does, still not reading
    korvane::error_code expected;
    std::uint16_t close_code;  // as reported to on_close
  };
  // Our close finds the write stuck and times out. An oversized message gives message_too_big but
  // no close code. The peer's 1001 close cannot be answered, so the end is timeout, yet 1001 is
  // reported.
  const Case cases[] = {
      {"our close cannot start", true, [](WsPeer&) {}, boost::beast::error::timeout, 0},
      {"message too big", false, [](WsPeer& peer) { peer.send_binary(std::string(kLimit + 1, 'x')); },
       websocket::error::message_too_big, 0},
      {"peer's close cannot be answered", false,
       [](WsPeer& peer) { peer.send_close_frame_only(1001, "going away"); }, boost::beast::error::timeout, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> released{false};
    std::atomic<bool> peer_gone{false};
    // The peer waits until released, then takes its turn, still not reading, and watches for the
    // client to leave.
    TlsWsServer server(
        [&](WsPeer& peer) {
          if (!peer.open()) return;
          while (!released.load() && !peer.stopping()) std::this_thread::sleep_for(5ms);
          c.peer_turn(peer);
          if (peer.wait_peer_gone(10s)) peer_gone = true;
        },
        stops_reading());
    SessionHarness harness;
    auto options = quick_options();
    options.connect_timeout_ms = 300;  // the closing handshake's limit
    harness.start(server.url("/", "localhost"), options);
    ASSERT_TRUE(harness.wait_open());
    queue_stuck_writes(*harness.session);
    // The 100 ms give the first write time to fill the socket buffers before the close or the
    // peer's turn.
    std::this_thread::sleep_for(100ms);
    // The close is requested before the peer is released, while the write is stuck.
    if (c.our_close) harness.session->send_close(1000, "bye");
    released = true;
    // Ten seconds is far above the 300 ms handshake limit.
    ASSERT_TRUE(harness.wait_closed(10s));
    const auto events = harness.snapshot();
    EXPECT_EQ(events.ec, c.expected) << events.ec.message();
    EXPECT_EQ(events.close_code, c.close_code);
    EXPECT_EQ(events.closes, 1);
    // The connection itself is closed too, not just reported ended, and no
    // operation of the session is left pending on the event loop.
    EXPECT_TRUE(wait_until([&] { return peer_gone.load(); }, 10s));
    // on_loop runs the check on the session's event loop; a use_count of 1 means only the harness
    // still holds the session, so no handler is pending.
    EXPECT_TRUE(wait_until([&] {
      long owners = 0;
      harness.on_loop([&] { owners = harness.session.use_count(); });
      return owners == 1;
    }));
  }
}

// ---- heartbeat ---------------------------------------------------------------

TEST(WsSessionHeartbeat, SilentPeerGetsOneIdlePingThenTimesOut) {
  // wait_peer_gone lets the client's ping go unanswered; reading afterwards records the frames it
  // sent.
  TlsWsServer server([](WsPeer& peer) {
    if (!peer.open()) return;
    peer.wait_peer_gone();
    peer.read_until_closed();  // collects what the client sent before it left
  });
  SessionHarness harness;
  auto options = quick_options();
  // Idle ping after 300 ms of silence, then 200 ms for a reply: the earliest timeout is 300 + 200
  // = 500 ms after open.
  options.idle_ping_ms = 300;
  options.ping_reply_ms = 200;
  harness.start(server.url("/", "localhost"), options);
  ASSERT_TRUE(harness.wait_closed());
  const auto events = harness.snapshot();
  EXPECT_EQ(events.ec, net::error::timed_out);
  EXPECT_EQ(events.closes, 1);
  const auto lifetime = ms_between(events.opened_at, events.closed_at);
  // The upper bound of 3000 ms leaves room for a slow machine.
  EXPECT_GE(lifetime, 500ms);
  EXPECT_LT(lifetime, 3000ms);
  ASSERT_EQ(events.logs.size(), 1u);
  // One log line per idle ping; the text includes the idle time and the payload sent.
  EXPECT_EQ(events.logs[0], R"(0:heartbeat: sending idle ping after 300ms idle, payload={"t":"h"})");
  ASSERT_TRUE(wait_until([&] { return server.record(0).closed; }));
  const auto record = server.record(0);
  // The single recorded ping carries that same payload.
  ASSERT_EQ(record.count(RecordedFrame::Ping), 1u);
  EXPECT_EQ(record.frames[0].payload, R"({"t":"h"})");
  // The heartbeat has stopped: nothing more is logged.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(harness.snapshot().logs.size(), 1u);
  EXPECT_EQ(harness.snapshot().closes, 1);
}

// The peer pings every 50 ms yet the session still times out, so incoming pings neither reset the
// idle time nor answer the client's ping.
TEST(WsSessionHeartbeat, PingsFromThePeerDoNotCountAsTraffic) {
  TlsWsServer server([](WsPeer& peer) {
    if (!peer.open()) return;
    // Pings every 50 ms, but never reads, so the client's ping goes unanswered.
    while (!peer.stopping() && peer.send_ping("srv")) std::this_thread::sleep_for(50ms);
  });
  SessionHarness harness;
  auto options = quick_options();
  options.idle_ping_ms = 300;
  options.ping_reply_ms = 200;
  harness.start(server.url("/", "localhost"), options);
  ASSERT_TRUE(harness.wait_closed());
  const auto events = harness.snapshot();
  // The heartbeat timeout is timed_out, a different code from the timeout of connect, TLS, upgrade
  // and close stalls.
  EXPECT_EQ(events.ec, net::error::timed_out);
  std::size_t pings = 0;
  for (const auto& frame : events.frames) {
    if (frame.kind == FrameType::Ping && frame.data == "srv") ++pings;
  }
  // At least 3 pings, well below the roughly 10 the 500 ms before the timeout allow.
  EXPECT_GE(pings, 3u);
}

// Both cases must keep the session open for 1.5 s: an answered ping resets the heartbeat, and a
// peer that sends messages every 50 ms keeps the session from going idle.
TEST(WsSessionHeartbeat, AnsweredOrBusyPeerKeepsTheSessionOpen) {
  struct Case {
    const char* name;
    TlsWsServer::Handler handler;
    bool expect_pings;
  };
  const Case cases[] = {
      {"peer answers pings", open_and_read, true},
      {"peer sends messages and never reads",
       [](WsPeer& peer) {
         if (!peer.open()) return;
         while (!peer.stopping() && peer.send_text("{}")) std::this_thread::sleep_for(50ms);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsWsServer server(c.handler);
    SessionHarness harness;
    auto options = quick_options();
    options.idle_ping_ms = 200;
    options.ping_reply_ms = 200;
    harness.start(server.url("/", "localhost"), options);
    ASSERT_TRUE(harness.wait_open());
    // 1500 ms with a 200 ms idle limit: answered pings give at least 2 log lines and no more than
    // 8.
    std::this_thread::sleep_for(1500ms);
    auto events = harness.snapshot();
    EXPECT_EQ(events.closes, 0) << events.ec.message();
    if (c.expect_pings) {
      // Each answer clears the ping; the next goes only after more silence.
      EXPECT_GE(events.logs.size(), 2u);
      EXPECT_LE(events.logs.size(), 8u);
    } else {
      EXPECT_TRUE(events.logs.empty());
    }
    // force_close ends the session, reported as operation_aborted.
    harness.session->force_close();
    ASSERT_TRUE(harness.wait_closed());
    events = harness.snapshot();
    EXPECT_EQ(events.ec, net::error::operation_aborted) << events.ec.message();
  }
}

TEST(WsSessionHeartbeat, HugeSettingsMeanNoPingAndNoTimeout) {
  // "Never" as a caller counting in seconds writes it: 1e10 s.
  constexpr std::int64_t kNever = 10'000'000'000'000;
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::int64_t idle_ping_ms;
    std::int64_t ping_reply_ms;
    std::size_t pings;
  };
  // A huge idle time sends no ping; the largest int64 value for both sends none either; a huge
  // reply time allows one ping after 200 ms, but no timeout follows.
  const Case cases[] = {
      {"huge idle time", kNever, 200, 0},
      {"largest idle and reply times", kLargest, kLargest, 0},
      {"huge reply time", 200, kNever, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Silent, and never answers a ping.
    TlsWsServer server([](WsPeer& peer) {
      if (peer.open()) peer.wait_peer_gone();
    });
    SessionHarness harness;
    auto options = quick_options();
    options.idle_ping_ms = c.idle_ping_ms;
    options.ping_reply_ms = c.ping_reply_ms;
    harness.start(server.url("/", "localhost"), options);
    ASSERT_TRUE(harness.wait_open());
    // Within 800 ms, a 200 ms idle time allows one ping; no case may close.
    std::this_thread::sleep_for(800ms);
    const auto events = harness.snapshot();
    EXPECT_EQ(events.closes, 0) << events.ec.message();
    EXPECT_EQ(events.logs.size(), c.pings);
  }
}

// ---- force_close -------------------------------------------------------------

TEST(WsSessionForceClose, EndsAnOpenSessionWithEcanceled) {
  // force_close ends an open session once, with operation_aborted, and after that send has no
  // effect on the peer.
  TlsWsServer server(open_and_read);
  SessionHarness harness;
  harness.start(server.url("/", "localhost"), quick_options());
  ASSERT_TRUE(harness.wait_open());
  harness.session->force_close();
  // A second force_close must not produce a second on_close.
  harness.session->force_close();
  ASSERT_TRUE(harness.wait_closed());
  std::this_thread::sleep_for(100ms);
  const auto events = harness.snapshot();
  EXPECT_EQ(events.closes, 1);
  EXPECT_EQ(events.ec, net::error::operation_aborted) << events.ec.message();
  // Queued after the end: nothing goes out.
  harness.session->send("late", false);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server.record(0).frames.empty());
}

// force_close during the TLS handshake ends the session without an open, once the server has seen
// the client's first bytes.
TEST(WsSessionForceClose, EndsATlsHandshakeInProgress) {
  std::atomic<bool> hello_seen{false};
  TlsWsServer server([&](WsPeer& peer) {
    // wait_readable returns when the client's hello arrives; the server never answers it.
    if (peer.wait_readable(10s)) hello_seen = true;
    peer.wait_peer_gone();
  });
  SessionHarness harness;
  harness.start(server.url("/", "localhost"), quick_options());
  ASSERT_TRUE(wait_until([&] { return hello_seen.load(); }));
  harness.session->force_close();
  ASSERT_TRUE(harness.wait_closed());
  const auto events = harness.snapshot();
  EXPECT_EQ(events.opens, 0);
  EXPECT_EQ(events.ec, net::error::operation_aborted) << events.ec.message();
}

// force_close must end a lookup at once, not when the lookup returns 2500 ms later; both values of
// start's third argument are run.
TEST(WsSessionForceClose, EndsALookupInProgressAtOnce) {
  korvane::test::set_fake_host("very-slow.korvane.test", FakeHost{{"127.0.0.1"}, 2500, 0});
  for (bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "pinned path" : "normal path");
    SessionHarness harness;
    auto options = quick_options();
    options.resolve_timeout_ms = 10000;
    // resolve_timeout_ms of 10000 keeps the lookup limit from ending the session first.
    harness.start("wss://very-slow.korvane.test:443/", options, pinned);
    std::this_thread::sleep_for(100ms);
    harness.session->force_close();
    // Well before the lookup returns.
    ASSERT_TRUE(harness.wait_closed(1200ms));
    const auto events = harness.snapshot();
    EXPECT_EQ(events.ec, net::error::operation_aborted);
    EXPECT_EQ(events.closes, 1);
  }
}
