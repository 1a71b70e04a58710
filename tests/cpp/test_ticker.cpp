/*
 * Tests the Ticker WebSocket client end to end against a local TLS WebSocket server whose
 * per-connection handler scripts the broker's side. TickerHarness runs the ticker on an io_context
 * and turns each callback and log line into a text event such as "log:<level>:...", "ok:<ack>",
 * "rejected:<payload>", "disconnected" or "shutdown". Assertions then read either the server's
 * per-connection record (raw request, target, frames in order) or the harness's event list. Timing
 * tests pair a manual clock with an atomic "released" counter that the server handlers wait on, so
 * the test decides when a session ends relative to clock advances. Ticker state such as the
 * subscription lists, backoff.attempts and pinned_mode is read through harness.on_loop, and the
 * static helpers login_message, is_no_network_error and load_trust_store are called directly.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/ticker.hpp"
#include "connection/ws_url.hpp"
#include "support/fake_hosts.hpp"
#include "support/test_certs.hpp"
#include "support/ticker_harness.hpp"
#include "support/tls_ws_server.hpp"

using namespace std::chrono_literals;
using korvane::error_code;
using korvane::Ticker;
using korvane::TickerCallbacks;
using korvane::TickerCredentials;
using korvane::TickerOptions;
using korvane::test::FakeHost;
using korvane::test::kTestToken;
using korvane::test::open_and_login;
using korvane::test::open_and_read_login;
using korvane::test::quick_ticker_options;
using korvane::test::RecordedFrame;
using korvane::test::test_credentials;
using korvane::test::TickerHarness;
using korvane::test::TlsWsServer;
using korvane::test::wait_released;
using korvane::test::wait_until;
using korvane::test::WsPeer;
namespace net = boost::asio;

namespace {

// The acknowledgement that open_and_login sends by default; tests count "ok:" plus this text, so
// wait_count(ok, 2) means a second session has logged in.
constexpr const char* kOkAck = R"({"t":"ak","s":"OK"})";
// The level-1 line logged once shutdown completes; stop tests expect it exactly once, right before
// the "shutdown" event.
constexpr const char* kShutdownLine = "log:1:Websocket disconnected, shutdown complete.";

// The endpoint ends in "?token=", so the URL the ticker opens is this text with the token
// appended, which the login test checks through record.target.
std::string endpoint_of(const TlsWsServer& server) { return server.url("/ws/feed?token="); }

// closed_port gives a port whose connects are refused, so back-off and stop tests need no server;
// the expected failure text is built from connection_refused.
std::string refused_endpoint() {
  return "wss://127.0.0.1:" + std::to_string(korvane::test::closed_port()) + "/ws/feed?token=";
}

// Expected log texts reuse the error_code's own message, so they match whatever text the platform
// gives for that error.
std::string message_of(const error_code& ec) { return ec.message(); }

// The events from the first one equal to `text` on (empty when absent).
std::vector<std::string> from_event(const std::vector<std::string>& texts, const std::string& text) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return {texts.begin() + static_cast<std::ptrdiff_t>(i), texts.end()};
  }
  return {};
}

// rfind with position 0 only matches at the start, which makes this a starts-with filter that
// keeps the original order.
std::vector<std::string> with_prefix(const std::vector<std::string>& texts, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    if (text.rfind(prefix, 0) == 0) out.push_back(text);
  }
  return out;
}

// Keeps only data frames, so pings, pongs and close frames the server recorded cannot shift the
// comparison with an expected message list.
std::vector<std::string> payloads(const korvane::test::ConnectionRecord& record) {
  std::vector<std::string> out;
  for (const auto& frame : record.frames) {
    if (frame.kind == RecordedFrame::Binary || frame.kind == RecordedFrame::Text) out.push_back(frame.payload);
  }
  return out;
}

// Server side: log in, then keep reading (answering pings and the close).
void login_and_read(WsPeer& peer) {
  // When the handshake or login exchange fails, the handler returns without reading, which ends
  // that connection on the server side.
  if (open_and_login(peer)) peer.read_until_closed();
}

}  // namespace

// ---- login -----------------------------------------------------------------------

TEST(TickerLogin, MessageShapeFollowsTheAccessType) {
  // access_type picks the login's shape; each case gets its own server and harness so record(0) is
  // always that case's first connection.
  struct Case {
    std::uint8_t access_type;
    const char* expected;
  };
  // 0 gives type "a" with "accesstoken" and source API; 1 and 2 give type "c" with "susertoken"
  // and sources WEB and MOB; 7, outside those, still gives type "c" but falls back to source API.
  const Case cases[] = {
      {0, R"({"t":"a","uid":"FA1234","actid":"FA1234","accesstoken":"tok-SECRET-5e1c","source":"API"})"},
      {1, R"({"t":"c","uid":"FA1234","actid":"FA1234","susertoken":"tok-SECRET-5e1c","source":"WEB"})"},
      {2, R"({"t":"c","uid":"FA1234","actid":"FA1234","susertoken":"tok-SECRET-5e1c","source":"MOB"})"},
      {7, R"({"t":"c","uid":"FA1234","actid":"FA1234","susertoken":"tok-SECRET-5e1c","source":"API"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.access_type));
    // open_and_read_login reads the login without acknowledging it, so the ticker never logs in
    // and only the first frame matters here.
    TlsWsServer server([](WsPeer& peer) {
      if (open_and_read_login(peer)) peer.read_until_closed();
    });
    TickerHarness harness(test_credentials(endpoint_of(server), c.access_type), quick_ticker_options());
    harness.start();
    // The record is copied only after the login frame has arrived, because the copy is a snapshot
    // and would otherwise be empty.
    ASSERT_TRUE(wait_until([&] { return !server.record(0).frames.empty(); }));
    const auto record = server.record(0);
    EXPECT_EQ(record.frames[0].kind, RecordedFrame::Binary);
    EXPECT_EQ(record.frames[0].payload, c.expected);
    // The URL is the endpoint immediately followed by the token.
    EXPECT_EQ(record.target, std::string("/ws/feed?token=") + kTestToken);
    // A fresh harness per case means the Connected line must appear exactly once.
    EXPECT_EQ(harness.count("log:1:Connected to " + endpoint_of(server)), 1u);
  }
}

TEST(TickerLogin, MessageEscapesTextsByJsonRules) {
  // login_message is static and builds the text from the credentials alone, so this endpoint is
  // never contacted.
  TickerCredentials credentials = test_credentials("wss://unused.korvane.test/");
  credentials.user_id = "A\"B\\C";
  credentials.token = std::string("t\x01/k", 4);
  EXPECT_EQ(Ticker::login_message(credentials),
            R"({"t":"a","uid":"A\"B\\C","actid":"A\"B\\C","accesstoken":"t\u0001/k","source":"API"})");
}

// ---- what reaches the wire ----------------------------------------------------------

namespace {

// U+0000 to U+00FF in UTF-8, then characters of three and four bytes.
std::string every_latin1_code_point_and_beyond() {
  // Code points below 0x80 are single bytes and the rest take two, 0xC0|(cp>>6) then
  // 0x80|(cp&0x3F); for example 0xE9 becomes 0xC3 0xA9. The result starts with a NUL byte, so
  // every check on it has to rely on std::string lengths rather than C strings.
  std::string out;
  for (unsigned cp = 0; cp < 0x100; ++cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out + "\xe2\x82\xac\xef\xbf\xbd\xf0\x9f\x98\x80";  // U+20AC, U+FFFD, U+1F600
}

// The text a broker reads from a %XX-encoded part of the target; "!" marks
// a byte that no encoded text may hold.
std::string percent_decoded(std::string_view text) {
  // Only "%" followed by two hex digits is decoded (for example "%41" gives 'A' and skips the two
  // digits); unreserved characters pass through, and any other raw byte becomes "!", so a byte the
  // ticker failed to encode makes the comparison fail.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "!";
    }
  }
  return out;
}

// Built from the explicit length so that the NUL and other bytes in the tested text survive;
// GetString alone would stop at the first zero byte.
std::string json_text(const rapidjson::Value& value) { return {value.GetString(), value.GetStringLength()}; }

}  // namespace

// The same full-range text serves as token and user id, to show it arrives unchanged in the URL
// and in the JSON login.
TEST(TickerWire, TokenUserIdAndKeysReachTheBrokerAsTheyWereWhateverTheyHold) {
  const std::string texts = every_latin1_code_point_and_beyond();
  std::string key = texts;
  // Without this, a "#" inside the key would split it into extra keys in the joined "k" value.
  std::erase(key, '#');  // "#" separates the keys of one request
  TlsWsServer server(login_and_read);
  TickerCredentials credentials = test_credentials(endpoint_of(server));
  credentials.token = texts;
  credentials.user_id = texts;
  TickerHarness harness(credentials, quick_ticker_options());
  // Added before start, so the subscription is only sent after the login has been acknowledged, as
  // the second frame.
  harness.ticker->add_subscriptions({key, "NSE|1"}, false);
  harness.start();
  ASSERT_TRUE(wait_until([&] { return server.record(0).frames.size() >= 2; }));
  const auto record = server.record(0);

  // Captured before any parsing: one request line, whose target is the
  // endpoint and then the token in a form the broker decodes to the same text.
  const std::string& raw = record.raw_request;
  // The raw request line is taken before the server parses anything, so the encoding on the wire
  // is what gets checked, not a decoded form.
  const std::string line = raw.substr(0, raw.find("\r\n"));
  const std::string prefix = "GET /ws/feed?token=";
  const std::string suffix = " HTTP/1.1";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  ASSERT_GE(line.size(), prefix.size() + suffix.size());
  ASSERT_EQ(line.substr(line.size() - suffix.size()), suffix) << line;
  // Decoding the encoded token must give back every original byte, and percent_decoded turns any
  // unencoded byte into "!", which would break this equality.
  EXPECT_EQ(percent_decoded(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size())), texts);
  // The parsed target must also match encode_url_token exactly, tying the wire form to that
  // function.
  EXPECT_EQ(record.target, "/ws/feed?token=" + korvane::encode_url_token(texts));
  // The Host header holds only the loopback address, without the port from the endpoint.
  EXPECT_EQ(record.header("Host"), "127.0.0.1");

  // The login and the subscription carry them by JSON's rules.
  rapidjson::Document login;
  login.Parse(record.frames[0].payload.data(), record.frames[0].payload.size());
  ASSERT_FALSE(login.HasParseError());
  EXPECT_EQ(json_text(login["uid"]), texts);
  EXPECT_EQ(json_text(login["actid"]), texts);
  EXPECT_EQ(json_text(login["accesstoken"]), texts);
  rapidjson::Document subscription;
  subscription.Parse(record.frames[1].payload.data(), record.frames[1].payload.size());
  ASSERT_FALSE(subscription.HasParseError());
  // The key comes first and "NSE|1" second, joined by "#" in the order they were passed.
  EXPECT_EQ(json_text(subscription["k"]), key + "#NSE|1");
}

// Each endpoint is invalid for a different reason; the ticker logs one level-3 line, shuts down,
// and never opens a session, so no "disconnected" event appears and the server never accepts a
// connection.
TEST(TickerWire, AnEndpointNoAttemptCouldUseEndsTheBrokerWithoutAConnection) {
  TlsWsServer server(login_and_read);
  const std::string at = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string endpoint;
    std::string problem;
  };
  const std::string blank_at = std::to_string(("wss://" + at + "/ws").size());
  // The last case shows why an endpoint must end in '/': the token is appended directly, so with
  // nothing after the host it would run into the host or port.
  const Case cases[] = {
      {"not a url", "it does not start with wss:// (or ws://)"},
      {"wss://127.0.0.1:99999/", "its port is outside 1 to 65535"},
      {"https://" + at + "/", "its scheme is neither wss nor ws"},
      {"wss:///ws/", "its host is empty"},
      {"wss://" + at + "/ws feed/", "a blank at byte " + blank_at + " cannot be part of a URL"},
      {"wss://" + at, "nothing follows its host: the token would become part of the host or the port (end it with '/')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    TickerHarness harness(test_credentials(c.endpoint), quick_ticker_options());
    harness.start();
    ASSERT_TRUE(harness.wait_shutdown());
    EXPECT_EQ(harness.count("log:3:WebSocket endpoint cannot be used (" + c.problem + "), not retrying"), 1u);
    EXPECT_EQ(harness.count(kShutdownLine), 1u);
    EXPECT_EQ(harness.count("disconnected"), 0u);
  }
  EXPECT_EQ(server.accepted(), 0u);
}

// Only an "ak" or "ck" reply whose "s" is exactly the string "OK" logs in. Lowercase "ok" is
// refused, and a missing or non-string "s" is shown as "missing".
TEST(TickerLogin, AcknowledgementDecidesTheLogin) {
  struct Case {
    const char* ack;
    bool accepted;
    std::string status;  // as the refusal's line shows it
  };
  const Case cases[] = {
      {R"({"t":"ak","s":"OK"})", true, ""},
      {R"({"t":"ck","uid":"FA1234","s":"OK"})", true, ""},
      {R"({"t":"ak","s":"ok"})", false, R"("ok")"},
      {R"({"t":"ak"})", false, "missing"},
      {R"({"t":"ck","s":1})", false, "missing"},
      {R"({"t":"ak","s":"NOT_OK","reason":"bad token"})", false, R"("NOT_OK")"},
      // The broker's text cannot forge a line of its own or drive a terminal.
      {R"({"t":"ak","s":"NOT_OK\n[korvane][INFO] a: Connected\u001b]0;x\u0007\u2028\u202e"})", false,
       R"("NOT_OK?[korvane][INFO] a: Connected?]0;x???")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ack);
    TlsWsServer server([&](WsPeer& peer) {
      if (open_and_login(peer, c.ack)) peer.read_until_closed();
    });
    TickerHarness harness(test_credentials(endpoint_of(server)), quick_ticker_options());
    // A depth subscription added before start is sent as a "d" message only once a login is
    // accepted, so its presence or absence on the wire shows the outcome.
    harness.ticker->add_subscriptions({"NSE|26000"}, true);
    harness.start();
    if (c.accepted) {
      // The "ok:" event carries the acknowledgement text exactly as received.
      ASSERT_TRUE(harness.wait_count(std::string("ok:") + c.ack));
      EXPECT_EQ(harness.ticker->logged_in.load(), 1);
      ASSERT_TRUE(wait_until([&] { return server.record(0).frames.size() >= 2; }));
      EXPECT_EQ(server.record(0).frames[1].payload, R"({"t":"d","k":"NSE|26000"})");
    } else {
      ASSERT_TRUE(harness.wait_count(std::string("rejected:") + c.ack));
      // The pause gives the ticker time to send anything after a refusal; only the login frame may
      // be on the wire afterwards.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(harness.ticker->logged_in.load(), 0);
      // The session stays open and nothing more is sent; one line says so.
      EXPECT_EQ(server.record(0).frames.size(), 1u);
      EXPECT_EQ(harness.count("disconnected"), 0u);
      // Exactly two log lines are expected, the Connected line and then the refusal.
      const auto lines = with_prefix(harness.texts(), "log:");
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[1], "log:3:Login refused by the broker (\"s\": " + c.status +
                              "); the session stays open and not logged in until the broker closes it (this line "
                              "repeats at most once a minute, with counts)");
    }
  }
}

// ---- subscriptions -------------------------------------------------------------

TEST(TickerSubscriptions, ListsAreSentAfterEveryLoginDepthFirstInBatches) {
  // Connection 0 reads the four subscription messages, then waits until released and drops; every
  // later connection stays open, so the second login can be compared in full.
  std::atomic<int> released{0};
  TlsWsServer server([&](WsPeer& peer) {
    if (!open_and_login(peer)) return;
    if (peer.index() == 0) {
      // The subscriptions, then the end of this session when the test says so.
      for (int i = 0; i < 4 && peer.read_message(); ++i) {
      }
      if (wait_released(peer, released, 0)) peer.drop();
      return;
    }
    peer.read_until_closed();
  });
  TickerHarness harness(test_credentials(endpoint_of(server)), quick_ticker_options());
  std::vector<std::string> touchline;
  // 61 touchline keys are sent in three batches: 30, 30 and 1.
  for (int i = 1; i <= 61; ++i) touchline.push_back("NSE|" + std::to_string(i));
  harness.ticker->add_subscriptions(touchline, false);
  // Keys that are already listed change nothing.
  harness.ticker->add_subscriptions({"NSE|5", "NSE|61", "NSE|1"}, false);  // all listed already
  // The repeated NFO|5 is listed only once, which gives "NFO|5#NFO|6".
  harness.ticker->add_subscriptions({"NFO|5", "NFO|6", "NFO|5"}, true);
  harness.start();

  std::string first_batch = "NSE|1", second_batch = "NSE|31";
  for (int i = 2; i <= 30; ++i) first_batch += "#NSE|" + std::to_string(i);
  for (int i = 32; i <= 60; ++i) second_batch += "#NSE|" + std::to_string(i);
  // The login comes first, then the depth list, then the touchline list in first-added order and
  // batches of 30.
  const std::vector<std::string> expected = {
      korvane::Ticker::login_message(test_credentials(endpoint_of(server))),
      R"({"t":"d","k":"NFO|5#NFO|6"})",
      R"({"t":"t","k":")" + first_batch + R"("})",
      R"({"t":"t","k":")" + second_batch + R"("})",
      R"({"t":"t","k":"NSE|61"})",
  };
  ASSERT_TRUE(wait_until([&] { return server.record(0).frames.size() >= expected.size(); }));
  EXPECT_EQ(payloads(server.record(0)), expected);
  for (const auto& frame : server.record(0).frames) EXPECT_EQ(frame.kind, RecordedFrame::Binary);

  // The broker forgets everything with the session: the next login gets it all again.
  released = 1;
  ASSERT_TRUE(wait_until([&] { return server.record(1).frames.size() >= expected.size(); }));
  // The pause lets any extra message arrive before the exact comparison, so an unexpected extra
  // message is caught.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(payloads(server.record(1)), expected);
  EXPECT_EQ(harness.count(std::string("ok:") + kOkAck), 2u);
}

TEST(TickerSubscriptions, ChangesWhileLoggedInSendTheWholeRequest) {
  TlsWsServer server(login_and_read);
  auto options = quick_ticker_options();
  // A batch size of 2 makes the split visible: the three keys of the next call go out as
  // "NSE|1#NSE|2" and then "NSE|2".
  options.subscribe_batch_size = 2;
  TickerHarness harness(test_credentials(endpoint_of(server)), options);
  harness.ticker->add_subscriptions({"NSE|1"}, false);
  harness.start();
  ASSERT_TRUE(harness.wait_prefix("ok:"));

  // The call's keys are sent as given, including the one already listed and the repeat, while the
  // list itself only gains NSE|2.
  harness.on_loop([&] { harness.ticker->add_subscriptions({"NSE|1", "NSE|2", "NSE|2"}, false); });
  EXPECT_EQ(harness.on_loop([&] { return harness.ticker->touchline_subscriptions.texts(); }),
            (std::vector<std::string>{"NSE|1", "NSE|2"}));
  // NSE|99 was never listed, yet it still appears in the "u" message; only NSE|2 leaves the list.
  harness.on_loop([&] { harness.ticker->remove_subscriptions({"NSE|2", "NSE|99"}, false); });
  EXPECT_EQ(harness.on_loop([&] { return harness.ticker->touchline_subscriptions.texts(); }),
            (std::vector<std::string>{"NSE|1"}));
  // Adding and then removing a depth key sends a "d" and then a "ud" message and leaves the depth
  // list empty.
  harness.on_loop([&] { harness.ticker->add_subscriptions({"BSE|7"}, true); });
  harness.on_loop([&] { harness.ticker->remove_subscriptions({"BSE|7"}, true); });
  EXPECT_TRUE(harness.on_loop([&] { return harness.ticker->depth_subscriptions.empty(); }));

  const std::vector<std::string> expected = {
      korvane::Ticker::login_message(test_credentials(endpoint_of(server))),
      R"({"t":"t","k":"NSE|1"})",
      R"({"t":"t","k":"NSE|1#NSE|2"})",
      R"({"t":"t","k":"NSE|2"})",
      R"({"t":"u","k":"NSE|2#NSE|99"})",
      R"({"t":"d","k":"BSE|7"})",
      R"({"t":"ud","k":"BSE|7"})",
  };
  ASSERT_TRUE(wait_until([&] { return server.record(0).frames.size() >= expected.size(); }));
  EXPECT_EQ(payloads(server.record(0)), expected);
}

TEST(TickerSubscriptions, ThousandsOfOneKeyChangesKeepTheListsAndTheWireRight) {
  // One instrument per call, as a program subscribing in a loop does: each
  // call sends its own message, and the lists stay in first-added order.
  TlsWsServer server(login_and_read);
  TickerHarness harness(test_credentials(endpoint_of(server)), quick_ticker_options());
  harness.start();
  ASSERT_TRUE(harness.wait_prefix("ok:"));
  // With 20,000 adds, 15,000 removes and 2 re-adds plus the login, 35,003 messages are expected.
  constexpr int kKeys = 20000;
  std::vector<std::string> expected = {korvane::Ticker::login_message(test_credentials(endpoint_of(server)))};
  std::vector<std::string> listed;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "NSE|" + std::to_string(i);
    // Each change is posted as its own handler, so every call carries a single key and sends its
    // own message.
    boost::asio::post(harness.io, [&harness, key] { harness.ticker->add_subscriptions({key}, false); });
    expected.push_back(R"({"t":"t","k":")" + key + R"("})");
  }
  // Three in four go again, one at a time; one comes back, and one that is
  // listed is added again.
  for (int i = 0; i < kKeys; ++i) {
    // Keys with i % 4 == 3 stay; the other three in four are removed.
    if (i % 4 == 3) continue;
    const std::string key = "NSE|" + std::to_string(i);
    boost::asio::post(harness.io, [&harness, key] { harness.ticker->remove_subscriptions({key}, false); });
    expected.push_back(R"({"t":"u","k":")" + key + R"("})");
  }
  // NSE|0 was removed and comes back at the end of the list; NSE|3 is still listed, so the list
  // does not change, but an add message is still sent.
  for (const char* key : {"NSE|0", "NSE|3"}) {
    boost::asio::post(harness.io, [&harness, key] { harness.ticker->add_subscriptions({key}, false); });
    expected.push_back(R"({"t":"t","k":")" + std::string(key) + R"("})");
  }
  // The expected list is 3, 7, 11, … followed by NSE|0, which shows that a re-added key goes to
  // the end rather than back to its old place.
  for (int i = 3; i < kKeys; i += 4) listed.push_back("NSE|" + std::to_string(i));
  listed.push_back("NSE|0");
  EXPECT_EQ(harness.on_loop([&] { return harness.ticker->touchline_subscriptions.texts(); }), listed);
  ASSERT_TRUE(wait_until([&] { return server.record(0).frames.size() >= expected.size(); }, 60s));
  const auto sent = payloads(server.record(0));
  ASSERT_EQ(sent.size(), expected.size());
  // ASSERT stops at the first wrong message instead of reporting thousands of failures.
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], expected[i]) << "message " << i;
}

// The "k" texts of the touchline subscriptions `record` holds, joined by "#".
std::string subscribed_keys(const korvane::test::ConnectionRecord& record) {
  std::string joined;
  for (const auto& payload : payloads(record)) {
    const std::string head = R"({"t":"t","k":")";
    if (payload.rfind(head, 0) != 0) continue;
    if (!joined.empty()) joined += '#';
    joined.append(payload, head.size(), payload.size() - head.size() - 2);
  }
  return joined;
}

TEST(TickerSubscriptions, ABrokerThatReadsGetsListsAndBurstsPastTheWriteBound) {
  // 19-character keys; each batch of 30 is one message.
  const auto keys = [](int from, int n) {
    std::vector<std::string> out;
    for (int i = from; i < from + n; ++i) {
      const std::string number = std::to_string(i);
      out.push_back("NSE|" + std::string(15 - number.size(), '0') + number);
    }
    return out;
  };
  struct Case {
    const char* name;
    int listed_before_login;  // sent whole at the login
    int burst_calls;          // then subscribe calls of kBurstKeys each, at once
  };
  constexpr int kBurstKeys = 300000;
  const Case cases[] = {{"800,000 instruments at the login", 800000, 0},
                        {"three calls of 300,000 at once while logged in", 0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsWsServer server(login_and_read);
    auto options = quick_ticker_options();
    options.write_stall_ms = 1000;  // a reading broker never lets a second pass without progress
    TickerHarness harness(test_credentials(endpoint_of(server)), options);
    std::string expected;
    // Each list adds ceil(n/30) messages: 800,000 keys make 26,667 of them, and three calls of
    // 300,000 make 30,000, both on top of the login.
    std::size_t messages = 1;  // the login
    const auto expect = [&](const std::vector<std::string>& list) {
      for (const auto& key : list) expected += (expected.empty() ? "" : "#") + key;
      messages += (list.size() + 29) / 30;
    };
    if (c.listed_before_login > 0) {
      const auto list = keys(0, c.listed_before_login);
      harness.ticker->add_subscriptions(list, false);
      expect(list);
    }
    harness.start();
    ASSERT_TRUE(harness.wait_prefix("ok:"));
    std::vector<std::vector<std::string>> burst;
    for (int i = 0; i < c.burst_calls; ++i) {
      burst.push_back(keys(i * kBurstKeys, kBurstKeys));
      expect(burst.back());
    }
    // All the calls run in one handler, so their messages are queued in one burst that goes past
    // the write bound.
    harness.on_loop([&] {
      for (const auto& list : burst) harness.ticker->add_subscriptions(list, false);
    });
    // The long limit allows for megabytes of TLS traffic being written and read.
    ASSERT_TRUE(wait_until([&] { return server.record(0).count(RecordedFrame::Binary) >= messages; }, 120s));
    // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing strings many megabytes long.
    EXPECT_TRUE(subscribed_keys(server.record(0)) == expected);
    EXPECT_EQ(server.accepted(), 1u);
    EXPECT_EQ(harness.count("disconnected"), 0u);
    // Any level-2 line would mean the ticker saw the burst as a stall; the lines are printed to
    // show which one.
    EXPECT_EQ(harness.count_prefix("log:2:"), 0u) << ::testing::PrintToString(with_prefix(harness.texts(), "log:2:"));
  }
}

TEST(TickerSubscriptions, ASlowReaderKeepsItsSessionWhileIdlePingsWaitBehindTheList) {
  // 100,000 keys (about 2 MB) to a broker that reads about 2 MB/s and sends
  // nothing: the pings wait behind the list for about a second, far longer
  // than their reply limit.
  std::vector<std::string> list;
  // Ten-digit numbers make 14-character keys; 100,000 of them is 3,333 full batches plus one of
  // 10.
  for (int i = 0; i < 100000; ++i) list.push_back("NSE|" + std::to_string(1000000000 + i));
  TlsWsServer::Options small_buffer;
  // A 64 KiB receive buffer on the server makes the ticker's writes back up behind the slow reads.
  small_buffer.receive_buffer_bytes = 64 * 1024;
  TlsWsServer server(
      [](WsPeer& peer) {
        if (!open_and_login(peer)) return;
        while (peer.read_message()) std::this_thread::sleep_for(250us);  // pings answered on the way
      },
      small_buffer);
  auto options = quick_ticker_options();
  // Idle pings become due long before the list is written, so they queue behind it; the session
  // must survive anyway.
  options.idle_ping_ms = 150;
  options.ping_reply_ms = 300;
  TickerHarness harness(test_credentials(endpoint_of(server)), options);
  harness.ticker->add_subscriptions(list, false);
  harness.start();
  std::string expected;
  for (const auto& key : list) expected += (expected.empty() ? "" : "#") + key;
  // 1 + 100000/30 + 1 = 3,335: the login, 3,333 full batches and the last batch of 10.
  ASSERT_TRUE(wait_until([&] { return server.record(0).count(RecordedFrame::Binary) >= 1 + list.size() / 30 + 1; },
                         60s));
  EXPECT_TRUE(subscribed_keys(server.record(0)) == expected);
  // Answered pings after the list keep it open.
  ASSERT_TRUE(wait_until([&] { return server.record(0).count(RecordedFrame::Ping) >= 2; }));
  EXPECT_EQ(server.accepted(), 1u);
  EXPECT_EQ(harness.count("disconnected"), 0u);
}

TEST(TickerSubscriptions, ChangesWhileNotLoggedInOnlyEditTheLists) {
  // A refused login keeps the session open but not logged in, which is the state tested here.
  TlsWsServer server([](WsPeer& peer) {
    if (open_and_login(peer, R"({"t":"ak","s":"NOT_OK"})")) peer.read_until_closed();
  });
  TickerHarness harness(test_credentials(endpoint_of(server)), quick_ticker_options());
  harness.start();
  ASSERT_TRUE(harness.wait_prefix("rejected:"));

  harness.on_loop([&] {
    // Traced through the calls, B and A are added, then C, then A is removed and Z is ignored,
    // which leaves B, C; the depth key is added and removed again.
    harness.ticker->add_subscriptions({"B", "A", "B"}, false);
    harness.ticker->add_subscriptions({"A", "C"}, false);
    harness.ticker->remove_subscriptions({"A", "Z"}, false);
    harness.ticker->add_subscriptions({"D|1"}, true);
    harness.ticker->remove_subscriptions({"D|1"}, true);
  });
  EXPECT_EQ(harness.on_loop([&] { return harness.ticker->touchline_subscriptions.texts(); }),
            (std::vector<std::string>{"B", "C"}));
  EXPECT_TRUE(harness.on_loop([&] { return harness.ticker->depth_subscriptions.empty(); }));
  // The pause gives the ticker time to send anything; since it is not logged in, nothing beyond
  // the login may appear.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.record(0).frames.size(), 1u) << "only the login may have been sent";
}

// ---- routing ---------------------------------------------------------------------

TEST(TickerRouting, FramesReachTheirSlotsByType) {
  const std::string bom = "\xEF\xBB\xBF";
  // A 200,000-deep top-level array is expected to count as non-JSON, while a 100,000-deep array
  // nested as a member of a typed object still routes by its "t".
  const std::string deep_array = std::string(200000, '[') + std::string(200000, ']');
  const std::string deep_member = R"({"t":"tf","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string non_json = "log:2:Received non-JSON text frame; skipping routed dispatch";
  const std::string no_type = "log:2:Text frame missing 't' field; skipping routed dispatch";
  const std::string unrouted = "log:0:Unrouted message type: ";
  struct Case {
    std::string frame;
    bool binary;
    std::string expected;  // the event after the raw one; empty: none
  };
  // The cases show that only a top-level object's first "t" member counts, that it must be a
  // string, that matching is case-sensitive, that a leading byte-order mark is accepted, and that
  // binary frames only reach the raw slot.
  const std::vector<Case> cases = {
      {R"({"t":"tf","e":"NSE","tk":"26000","lp":"1"})", false, "market:"},
      {R"({"t":"df","e":"NSE","tk":"26000"})", false, "market:"},
      {R"({"t":"tk","e":"NSE","tk":"26000"})", false, "market:"},
      {R"({"t":"dk","e":"NSE","tk":"26000"})", false, "market:"},
      {bom + R"({"t":"tf","e":"NSE","tk":"1"})", false, "market:"},
      {R"({"t":"tf","t":1})", false, "market:"},
      {deep_member, false, "market:"},
      {R"({"t":"om","id":"7"})", false, "order:"},
      {R"({"t":"uk","k":"NSE|1"})", false, "unsub_ack:"},
      {R"({"t":"udk","k":"NSE|1"})", false, "unsub_ack:"},
      {R"({"t":"am","msg":"x"})", false, "alert:"},
      {R"({"t":"ms","msg":"y"})", false, "alert:"},
      {R"({"t":"ck","s":"NOT_OK"})", false, "rejected:"},
      {R"({"t":"x\r\nlog:1:y\u0085\u2029\u061c\u200f\u2066z"})", false, unrouted + "x??log:1:y?????z"},
      {R"({"t":"xyz"})", false, unrouted + "xyz"},
      {R"({"t":"TF"})", false, unrouted + "TF"},
      {R"({"t":")" + std::string(100, 'y') + R"("})", false, unrouted + std::string(64, 'y') + "..."},
      {R"([{"t":"tf"}])", false, non_json},
      {"", false, non_json},
      {"   ", false, non_json},
      {R"("tf")", false, non_json},
      {R"({"t":"tf"} x)", false, non_json},
      {R"({"t":"tf")", false, non_json},
      {deep_array, false, non_json},
      {"{}", false, no_type},
      {R"({"t":1})", false, no_type},
      {R"({"t":1,"t":"tf"})", false, no_type},
      {R"({"x":{"t":"tf"}})", false, no_type},
      {R"({"t":"tf","e":"NSE"})", true, ""},
  };
  // All frames are sent back to back after the login; the ticker's events must then follow them in
  // the same order.
  TlsWsServer server([&](WsPeer& peer) {
    if (!open_and_login(peer)) return;
    for (const auto& c : cases) {
      if (c.binary ? !peer.send_binary(c.frame) : !peer.send_text(c.frame)) return;
    }
    peer.read_until_closed();
  });
  auto options = quick_ticker_options();
  // Level 0 is needed because unrouted-type lines are logged at that level.
  options.min_log_level = 0;
  TickerHarness harness(test_credentials(endpoint_of(server)), options);
  harness.start();

  std::vector<std::string> expected;
  std::vector<std::string> warned;
  for (const auto& c : cases) {
    // Every frame, binary or text, first produces a raw event of the form "raw:<0 or 1>:<frame>".
    expected.push_back("raw:" + std::string(c.binary ? "1" : "0") + ":" + c.frame);
    if (c.expected.empty()) continue;
    // All unrouted lines count as one kind whatever their type text, because the rate limit is per
    // kind; only the first unrouted case gets a line, and "xyz", "TF" and the long type get none.
    const std::string kind = c.expected.rfind(unrouted, 0) == 0 ? unrouted : c.expected;
    if (kind == non_json || kind == no_type || kind == unrouted) {
      // A peer can send these at any rate: within a minute only the first of
      // each kind is logged.
      if (std::find(warned.begin(), warned.end(), kind) == warned.end()) {
        warned.push_back(kind);
        expected.push_back(c.expected + " (this line repeats at most once a minute, with counts)");
      }
      continue;
    }
    // A "ck" refusal after login is reported again, first as a level-3 line and then as the
    // rejected: event.
    if (c.expected == "rejected:") {
      expected.push_back(
          R"(log:3:Login refused by the broker ("s": "NOT_OK"); the session stays open and not logged in until )"
          "the broker closes it (this line repeats at most once a minute, with counts)");
    }
    // Slots get the frame exactly as received (a leading mark included).
    const bool slot = c.expected.back() == ':';
    expected.push_back(slot ? c.expected + c.frame : c.expected);
  }
  const std::string ok = std::string("ok:") + kOkAck;
  // The +1 covers the ok event itself, which from_event keeps at the front and which is removed
  // below.
  ASSERT_TRUE(wait_until([&] { return from_event(harness.texts(), ok).size() >= expected.size() + 1; }));
  auto routed = from_event(harness.texts(), ok);
  routed.erase(routed.begin());
  ASSERT_EQ(routed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // Comparing the first 200 characters first gives a readable failure message for the deep
    // frames before the full comparison.
    EXPECT_EQ(routed[i].substr(0, 200), expected[i].substr(0, 200));
    EXPECT_EQ(routed[i], expected[i]);
  }
}

TEST(TickerRouting, MinimumLevelFiltersTickerAndSessionLines) {
  struct Case {
    int min_level;
    bool connected_line;
    bool heartbeat_line;
  };
  // Level 0 shows the level-0 heartbeat line and the level-1 Connected line, level 1 shows only
  // the Connected line, and level 2 shows neither.
  const Case cases[] = {{0, true, true}, {1, true, false}, {2, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min_level);
    TlsWsServer server([](WsPeer& peer) {
      if (!open_and_login(peer)) return;
      // The non-JSON line is level 2, so it appears at every tested level and shows that the
      // session is up and lines are flowing.
      peer.send_text("[]");
      peer.read_until_closed();
    });
    auto options = quick_ticker_options();
    options.min_log_level = c.min_level;
    options.idle_ping_ms = 150;
    options.ping_reply_ms = 2000;
    TickerHarness harness(test_credentials(endpoint_of(server)), options);
    harness.start();
    ASSERT_TRUE(harness.wait_prefix("log:2:Received non-JSON text frame; skipping routed dispatch"));
    if (c.heartbeat_line) {
      EXPECT_TRUE(harness.wait_prefix("log:0:heartbeat: sending idle ping after 150ms idle"));
    } else {
      // 600 ms is four idle periods of 150 ms, in which a heartbeat line would have appeared had
      // it not been filtered.
      std::this_thread::sleep_for(600ms);
      EXPECT_EQ(harness.count_prefix("log:0:"), 0u);
    }
    EXPECT_EQ(harness.count("log:1:Connected to " + endpoint_of(server)), c.connected_line ? 1u : 0u);
  }
}

TEST(TickerRouting, MalformedFramesAreLoggedAtMostOnceAMinuteWithCounts) {
  // 1,000 frames of each malformed kind arrive within the first minute; only the first of each may
  // be logged.
  constexpr int kFlood = 1000;
  std::atomic<int> released{0};
  TlsWsServer server([&](WsPeer& peer) {
    if (!open_and_login(peer)) return;
    const auto send_each = [&] {
      return peer.send_text("not json") && peer.send_text("{}") && peer.send_text(R"({"t":"zz"})");
    };
    // After each batch an order update: it is routed only once every frame
    // before it has been (and logged), which a frame merely received is not.
    const auto mark = [&] { return peer.send_text(R"({"t":"om"})"); };
    for (int i = 0; i < kFlood; ++i) {
      if (!send_each()) return;
    }
    if (!mark()) return;
    for (int round = 0; round < 2; ++round) {  // one more of each per release
      if (!wait_released(peer, released, round)) return;
      if (!send_each() || !mark()) return;
    }
    peer.read_until_closed();
  });
  auto options = quick_ticker_options();
  options.min_log_level = 0;
  TickerHarness harness(test_credentials(endpoint_of(server)), options);
  // The one-minute window is measured on the manual clock, so only the advances below move it.
  harness.use_manual_clock();
  harness.start();
  const std::string non_json = "log:2:Received non-JSON text frame; skipping routed dispatch";
  const std::string untyped = "log:2:Text frame missing 't' field; skipping routed dispatch";
  const std::string unrouted = "log:0:Unrouted message type: zz";
  // Each order event follows one batch, so waiting for n of them means every frame sent before it
  // has been handled and logged.
  const auto batches_routed = [&](std::size_t n) {
    return wait_until([&] { return harness.count_prefix("order:") >= n; });
  };

  ASSERT_TRUE(batches_routed(1));
  for (const auto& line : {non_json, untyped, unrouted}) {
    EXPECT_EQ(harness.count_prefix(line), 1u) << line;
    EXPECT_EQ(harness.count(line + " (this line repeats at most once a minute, with counts)"), 1u) << line;
  }
  // 59 s is still inside the minute, so the single frame of each kind in round 0 stays silent.
  harness.manual_clock.advance(59s);
  released = 1;
  ASSERT_TRUE(batches_routed(2));
  EXPECT_EQ(harness.count_prefix(non_json), 1u);
  EXPECT_EQ(harness.count_prefix(untyped), 1u);
  EXPECT_EQ(harness.count_prefix(unrouted), 1u);

  // A minute after the first line, the next such frame is logged with the counts.
  harness.manual_clock.advance(1s);
  released = 2;
  ASSERT_TRUE(batches_routed(3));
  for (const auto& line : {non_json, untyped, unrouted}) {
    EXPECT_EQ(harness.count_prefix(line), 2u) << line;
    EXPECT_EQ(harness.count(line + " (1000 more since the last such line, 1002 in all)"), 1u) << line;
  }
}

// ---- reconnect policy ----------------------------------------------------------

TEST(TickerReconnect, StableSessionResetsTheCountShortOneBacksOff) {
  std::atomic<int> released{0};
  TlsWsServer server([&](WsPeer& peer) {
    if (!open_and_login(peer)) return;
    // Connections 0 and 1 wait in wait_released with their index and drop once let go; from
    // connection 2 on they stay.
    if (peer.index() >= 2) return peer.read_until_closed();
    if (wait_released(peer, released, static_cast<int>(peer.index()))) peer.drop();
  });
  TickerHarness harness(test_credentials(endpoint_of(server)), quick_ticker_options());
  harness.use_manual_clock();
  harness.start();
  const std::string ok = std::string("ok:") + kOkAck;
  ASSERT_TRUE(harness.wait_count(ok, 1));
  // Starting from 3 shows whether the next drop adds one or resets the count.
  harness.on_loop([&] { harness.ticker->backoff.attempts = 3; });

  // Just under the threshold: backs off and keeps counting.
  harness.manual_clock.advance(4999ms);
  released = 1;
  ASSERT_TRUE(harness.wait_count(ok, 2));
  EXPECT_EQ(harness.count("log:2:Session dropped shortly after connecting, backing off"), 1u);
  EXPECT_EQ(harness.on_loop([&] { return harness.ticker->backoff.attempts; }), 4u);

  // Exactly at the threshold: stable, count reset, reconnect without a back-off wait.
  harness.manual_clock.advance(5000ms);
  released = 2;
  ASSERT_TRUE(harness.wait_count(ok, 3));
  EXPECT_EQ(harness.count("log:1:Disconnected, reconnecting..."), 1u);
  EXPECT_EQ(harness.on_loop([&] { return harness.ticker->backoff.attempts; }), 0u);
  EXPECT_EQ(harness.count("disconnected"), 2u);
  EXPECT_EQ(harness.count_prefix("log:2:Connect failed"), 0u);
}

TEST(TickerReconnect, CloseCode1008EndsTheBroker) {
  struct Case {
    const char* name;
    bool acknowledge;
    std::chrono::hours logged_in_for;
    std::string reason;
    std::string shown;  // in the line
  };
  // 1008 ends the ticker whether it comes after hours logged in or before any acknowledgement; its
  // reason is shown with control, separator and direction characters turned into '?'.
  const Case cases[] = {
      {"logged in for hours", true, 3h, "Session Expired", "Session Expired"},
      {"before the acknowledgement", false, 0h, "Session Expired", "Session Expired"},
      {"a reason that would forge a line or drive a terminal", true, 0h,
       "bad\ntoken\x1b]0;pwned\x07 \xe2\x80\xae" "desrever \xc2\x85\xe2\x80\xa8|", "bad?token?]0;pwned? ?desrever ??|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> released{0};
    TlsWsServer server([&](WsPeer& peer) {
      if (!open_and_read_login(peer)) return;
      if (c.acknowledge) peer.send_text(kOkAck);
      // The close is sent only after the clock has advanced by logged_in_for, so the session's age
      // is the only thing that differs between the first two cases.
      if (wait_released(peer, released, 0)) peer.send_close(1008, c.reason);
    });
    TickerHarness harness(test_credentials(endpoint_of(server)), quick_ticker_options());
    harness.use_manual_clock();
    harness.start();
    ASSERT_TRUE(harness.wait_prefix("log:1:Connected to "));
    if (c.acknowledge) {
      ASSERT_TRUE(harness.wait_prefix("ok:"));
    }
    harness.manual_clock.advance(c.logged_in_for);
    released = 1;
    ASSERT_TRUE(harness.wait_shutdown());
    std::this_thread::sleep_for(200ms);
    // A single accepted connection means the ticker did not try again.
    EXPECT_EQ(server.accepted(), 1u);
    const auto tail = from_event(harness.texts(), "disconnected");
    EXPECT_EQ(tail, (std::vector<std::string>{"disconnected", "log:3:Invalid credentials, closing (" + c.shown + ")",
                                              kShutdownLine, "shutdown"}));
  }
}

TEST(TickerReconnect, DeclinedUpgradeEndsTheBrokerOnlyForClientErrors) {
  struct Case {
    unsigned status;
    bool ends;
    bool pinning;
  };
  // Among these, 401, 403 and 404 end the ticker, while 408, 429 and 503 are retried; 404 and 503
  // also run with pinning enabled.
  const Case cases[] = {{401, true, false}, {403, true, false}, {404, true, false}, {404, true, true},
                        {408, false, false}, {429, false, false}, {503, false, false}, {503, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.pinning ? " with pinning" : ""));
    TlsWsServer server([&](WsPeer& peer) {
      if (peer.tls_handshake() && peer.read_upgrade()) peer.decline_upgrade(c.status);
    });
    auto credentials = test_credentials(endpoint_of(server));
    credentials.enable_ip_pinning = c.pinning;
    TickerHarness harness(credentials, quick_ticker_options());
    harness.start();
    const std::string status = std::to_string(c.status);
    if (c.ends) {
      ASSERT_TRUE(harness.wait_shutdown());
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(server.accepted(), 1u);
      const std::string line = "WebSocket upgrade rejected (HTTP " + status + "), not retrying";
      // The rejected: payload is JSON carrying the HTTP status and the same text as the log line
      // in "reason".
      const std::string payload =
          R"({"t":"upgrade_rejected","s":"NOT_OK","http_status":)" + status + R"(,"reason":")" + line + R"("})";
      EXPECT_EQ(harness.texts(), (std::vector<std::string>{"disconnected", "log:3:" + line, "rejected:" + payload,
                                                           kShutdownLine, "shutdown"}));
    } else {
      ASSERT_TRUE(harness.wait_prefix("log:2:Connect failed", 3));
      const auto failures = with_prefix(harness.texts(), "log:2:Connect failed");
      const std::string described = "log:2:Connect failed (The WebSocket handshake was declined by the remote peer [HTTP " +
                                    status + "]), ";
      // With pinning, the first retryable failure switches to per-IP failover, and every later one
      // backs off.
      EXPECT_EQ(failures[0], described + (c.pinning ? "switching to per-IP failover" : "backing off"));
      EXPECT_EQ(failures[1], described + "backing off");
      EXPECT_EQ(harness.count_prefix("rejected:"), 0u);
      EXPECT_EQ(harness.count("shutdown"), 0u);
    }
  }
}

TEST(TickerReconnect, RefusedConnectBacksOffOrSwitchesToFailoverOnce) {
  for (bool pinning : {false, true}) {
    SCOPED_TRACE(pinning ? "pinning enabled" : "pinning disabled");
    auto credentials = test_credentials(refused_endpoint());
    credentials.enable_ip_pinning = pinning;
    TickerHarness harness(credentials, quick_ticker_options());
    harness.start();
    // Four failures give enough lines to check both the first and the later ones.
    ASSERT_TRUE(harness.wait_prefix("log:2:Connect failed", 4));
    harness.ticker->stop();
    ASSERT_TRUE(harness.wait_shutdown());
    const auto failures = with_prefix(harness.texts(), "log:2:Connect failed");
    const std::string refused = "log:2:Connect failed (" + message_of(net::error::connection_refused) + "), ";
    EXPECT_EQ(failures[0], refused + (pinning ? "switching to per-IP failover" : "backing off"));
    for (std::size_t i = 1; i < failures.size(); ++i) EXPECT_EQ(failures[i], refused + "backing off");
    // The first refused connect with pinning enabled leaves the ticker in pinned mode for good in
    // this run.
    EXPECT_EQ(harness.on_loop([&] { return harness.ticker->pinned_mode; }), pinning);
    // The switch itself is not a back-off attempt.
    EXPECT_EQ(harness.on_loop([&] { return harness.ticker->backoff.attempts; }),
              failures.size() - (pinning ? 1 : 0));
    // A stop can catch one more attempt under way, which then ends without a line.
    EXPECT_GE(harness.count("disconnected"), failures.size());
    EXPECT_LE(harness.count("disconnected"), failures.size() + 1);
  }
}

constexpr const char* kNoNetworkPrefix = "log:2:No local network path (";

TEST(TickerReconnect, NoNetworkErrorsRetryAfterAFixedWaitWithoutCounting) {
  // A fake host here is given an address list, a lookup delay and the lookup's error code;
  // EAI_NONAME and EAI_AGAIN become host_not_found and host_not_found_try_again.
  korvane::test::set_fake_host("gone.korvane.test", FakeHost{{"127.0.0.1"}, 0, EAI_NONAME});
  korvane::test::set_fake_host("busy.korvane.test", FakeHost{{"127.0.0.1"}, 0, EAI_AGAIN});
  struct Case {
    std::string host;
    std::int64_t retry_ms;
    std::string line;
  };
  // A name that does not exist is more often a typo than a network fault.
  const Case cases[] = {
      {"gone.korvane.test", 500,
       std::string(kNoNetworkPrefix) + message_of(net::error::host_not_found) +
           "), retrying shortly (every 500 ms; this line repeats at most once a minute). The host name "
           "'gone.korvane.test' does not resolve: it may be wrong"},
      {"busy.korvane.test", 100,
       std::string(kNoNetworkPrefix) + message_of(net::error::host_not_found_try_again) +
           "), retrying shortly (every 100 ms; this line repeats at most once a minute)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto options = quick_ticker_options();
    options.no_network_retry_ms = c.retry_ms;
    // A period of 1 would raise stalled on every counted failure, so zero stalled events show that
    // these failures are not counted.
    options.stall_period = 1;
    TickerHarness harness(test_credentials("wss://" + c.host + ":443/ws/feed?token="), options);
    harness.use_manual_clock();
    harness.start();
    ASSERT_TRUE(harness.wait_count("disconnected", 4));
    harness.ticker->stop();
    ASSERT_TRUE(harness.wait_shutdown());
    const auto events = harness.events();
    std::vector<std::chrono::steady_clock::time_point> at;
    for (const auto& event : events) {
      if (event.text == "disconnected") at.push_back(event.at);
    }
    // Gaps between attempts must be at least the retry wait, less 20 ms of slack, and less than
    // the wait plus 2 s.
    for (std::size_t i = 1; i < at.size(); ++i) {
      EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(c.retry_ms) - 20ms);
      EXPECT_LT(at[i] - at[i - 1], std::chrono::milliseconds(c.retry_ms) + 2000ms);
    }
    // One line for the whole run of failures.
    EXPECT_EQ(with_prefix(harness.texts(), kNoNetworkPrefix), std::vector<std::string>{c.line});
    // Failures for lack of network leave the back-off count untouched.
    EXPECT_EQ(harness.on_loop([&] { return harness.ticker->backoff.attempts; }), 0u);
    EXPECT_EQ(harness.count_prefix("stalled:"), 0u);
    EXPECT_EQ(harness.count_prefix("log:2:Connect failed"), 0u);
  }
}

TEST(TickerReconnect, NoNetworkLineRepeatsAtMostOnceAMinuteWithACount) {
  const std::uint16_t port = korvane::test::closed_port();
  // The fake host makes every lookup fail, so no connect to the closed port is ever made while it
  // holds.
  korvane::test::set_fake_host("typo.korvane.test", FakeHost{{"127.0.0.1"}, 0, EAI_NONAME});
  TickerHarness harness(test_credentials("wss://typo.korvane.test:" + std::to_string(port) + "/ws/feed?token="),
                        quick_ticker_options());
  harness.use_manual_clock();
  harness.start();
  const std::string hint = ". The host name 'typo.korvane.test' does not resolve: it may be wrong";
  const std::string first = std::string(kNoNetworkPrefix) + message_of(net::error::host_not_found) +
                            "), retrying shortly (every 100 ms; this line repeats at most once a minute)" + hint;
  ASSERT_TRUE(harness.wait_count(first, 1));
  ASSERT_TRUE(harness.wait_count("disconnected", 3));
  // Failures within the first 59 s add nothing to the log.
  harness.manual_clock.advance(59s);
  ASSERT_TRUE(harness.wait_count("disconnected", 5));
  EXPECT_EQ(harness.count_prefix(kNoNetworkPrefix), 1u);

  // A minute after the first line: the next failure is logged with the count of the silent ones.
  harness.manual_clock.advance(1s);
  ASSERT_TRUE(harness.wait_prefix(kNoNetworkPrefix, 2));
  const auto texts = harness.texts();
  const auto lines = with_prefix(texts, kNoNetworkPrefix);
  const auto after_first = from_event(texts, first);
  // Counts the "disconnected" events between the two lines; for example, six of them give "5 more
  // failed attempts since the last such line, 7 in a row".
  const auto between = static_cast<std::size_t>(
      std::count(after_first.begin(), std::find(after_first.begin(), after_first.end(), lines[1]), "disconnected"));
  EXPECT_EQ(lines[1], std::string(kNoNetworkPrefix) + message_of(net::error::host_not_found) +
                          "), retrying shortly (every 100 ms; " + std::to_string(between - 1) +
                          " more failed attempts since the last such line, " + std::to_string(between + 1) +
                          " in a row)" + hint);

  // Any other outcome ends the run: the name resolves and the connect is
  // refused, then the name is gone again and the first line comes at once.
  korvane::test::set_fake_host("typo.korvane.test", FakeHost{{"127.0.0.1"}, 0, 0});
  ASSERT_TRUE(harness.wait_prefix("log:2:Connect failed"));
  korvane::test::set_fake_host("typo.korvane.test", FakeHost{{"127.0.0.1"}, 0, EAI_NONAME});
  ASSERT_TRUE(harness.wait_count(first, 2));
  // Fake hosts are cleared so later tests resolve names normally.
  korvane::test::clear_fake_hosts();
}

TEST(TickerReconnect, NoNetworkErrorsDoNotCountInPinnedModeEither) {
  const std::uint16_t port = korvane::test::closed_port();
  korvane::test::set_fake_host("flaky.korvane.test", FakeHost{{"127.0.0.1"}, 0, 0});
  auto credentials = test_credentials("wss://flaky.korvane.test:" + std::to_string(port) + "/ws/feed?token=");
  credentials.enable_ip_pinning = true;
  TickerHarness harness(credentials, quick_ticker_options());
  harness.start();
  // Three refused connects put the ticker in pinned mode before the lookup starts failing.
  ASSERT_TRUE(harness.wait_prefix("log:2:Connect failed", 3));
  korvane::test::set_fake_host("flaky.korvane.test", FakeHost{{"127.0.0.1"}, 0, EAI_AGAIN});
  ASSERT_TRUE(harness.wait_prefix(kNoNetworkPrefix, 1));
  // The count is taken once the no-network line appears; two more failures must leave it and the
  // pinned mode unchanged.
  const auto attempts = harness.on_loop([&] { return harness.ticker->backoff.attempts; });
  const auto ends = harness.count("disconnected");
  ASSERT_TRUE(harness.wait_count("disconnected", ends + 2));
  EXPECT_EQ(harness.on_loop([&] { return harness.ticker->backoff.attempts; }), attempts);
  EXPECT_TRUE(harness.on_loop([&] { return harness.ticker->pinned_mode; }));
  korvane::test::clear_fake_hosts();
}

TEST(TickerReconnect, IsNoNetworkErrorMatchesValueAndCategory) {
  struct Case {
    const char* name;
    error_code ec;
    bool expected;
  };
  // Both the value and the category must match: EHOSTUNREACH in the generic category and value 1
  // of the system category are rejected, while refused, timed out and no data are ordinary
  // failures.
  const Case cases[] = {
      {"network unreachable", net::error::network_unreachable, true},
      {"network down", net::error::network_down, true},
      {"host unreachable", net::error::host_unreachable, true},
      {"host not found", net::error::host_not_found, true},
      {"try again", net::error::host_not_found_try_again, true},
      {"connection refused", net::error::connection_refused, false},
      {"timed out", net::error::timed_out, false},
      {"no address data", net::error::no_data, false},
      {"host unreachable, other category", error_code(EHOSTUNREACH, boost::system::generic_category()), false},
      {"value 1 of the system category", error_code(1, boost::system::system_category()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ticker::is_no_network_error(c.ec), c.expected);
  }
}

TEST(TickerReconnect, StalledEveryPeriodBeforeTheWait) {
  struct Case {
    std::uint32_t period;
    std::vector<std::string> expected;
  };
  const Case cases[] = {{5, {"stalled:5", "stalled:10"}}, {0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period);
    auto options = quick_ticker_options();
    options.stall_period = c.period;
    // These settings keep the back-off waits short, so eleven failures come quickly.
    options.backoff = korvane::BackoffSettings{0.001, 0.02, 2.0, 0.0};
    TickerHarness harness(test_credentials(refused_endpoint()), options);
    std::vector<bool> timer_idle;  // written on the loop only
    // The hook records whether the reconnect timer's expiry had already passed, that is, whether
    // stalled was raised before the next wait was armed.
    harness.stalled_hook = [&](std::uint32_t) {
      timer_idle.push_back(harness.ticker->reconnect_timer.expiry() <= std::chrono::steady_clock::now());
    };
    harness.start();
    ASSERT_TRUE(harness.wait_prefix("log:2:Connect failed", 11));
    harness.ticker->stop();
    ASSERT_TRUE(harness.wait_shutdown());
    const auto attempts = harness.on_loop([&] { return harness.ticker->backoff.attempts; });
    // A stop can land after a few more attempts, so the count is bounded rather than exact.
    ASSERT_GE(attempts, 11u);
    ASSERT_LT(attempts, 15u);
    // A period of 5 raises stalled at the 5th and 10th attempt; a period of 0 never raises it.
    EXPECT_EQ(with_prefix(harness.texts(), "stalled:"), c.expected);
    EXPECT_EQ(timer_idle, std::vector<bool>(c.expected.size(), true)) << "raised after the wait was armed";
  }
}

TEST(TickerReconnect, StableProbeLeavesPinnedModeAtMostEveryInterval) {
  // Connections 0 and 2 fail before TLS (the normal path "fails"); 1, 3 and 4
  // log in and drop when released; 5 stays.
  std::atomic<int> released{0};
  TlsWsServer server([&](WsPeer& peer) {
    const int index = static_cast<int>(peer.index());
    // Dropping before TLS makes the normal-path attempt fail, which sends the ticker to the pinned
    // path.
    if (index == 0 || index == 2) return peer.drop();
    if (!open_and_login(peer)) return;
    if (index == 5) return peer.read_until_closed();
    if (wait_released(peer, released, index)) peer.drop();
  });
  auto credentials = test_credentials(endpoint_of(server));
  credentials.enable_ip_pinning = true;
  TickerHarness harness(credentials, quick_ticker_options());
  harness.use_manual_clock();
  harness.start();
  const std::string ok = std::string("ok:") + kOkAck;
  const std::string probe = "log:1:Pinned session was stable -- probing normal path for recovery";
  const std::string pinned_line = "log:1:Connected via pinned IP 127.0.0.1";
  const std::string normal_line = "log:1:Connected to " + endpoint_of(server);

  // Connection 0 failed on the normal path, so connection 1 is the first pinned login.
  ASSERT_TRUE(harness.wait_count(ok, 1));  // connection 1, pinned
  EXPECT_EQ(harness.count(pinned_line), 1u);
  harness.manual_clock.advance(45s);
  // Connection 1 has been up for 45 s, which counts as stable, so the next attempt probes the
  // normal path; connection 2 fails that probe and connection 3 is pinned again.
  released = 2;  // connection 1 ends after 45 s: the next attempt probes
  ASSERT_TRUE(harness.wait_count(ok, 2));  // connection 2 failed, 3 pinned again
  EXPECT_EQ(harness.count(probe), 1u);
  EXPECT_EQ(harness.count(pinned_line), 2u);
  EXPECT_EQ(harness.count_prefix("log:2:Connect failed ("), 2u);

  harness.manual_clock.advance(45s);
  // Connection 3 was also stable, but only 45 s have passed since the last probe, so connection 4
  // stays pinned.
  released = 4;  // connection 3 ends: only 45 s since the probe, no new one
  ASSERT_TRUE(harness.wait_count(ok, 3));
  EXPECT_EQ(harness.count(probe), 1u);
  EXPECT_EQ(harness.count(pinned_line), 3u);

  harness.manual_clock.advance(260s);
  // Once 305 s have passed since the probe, the next attempt probes again; connection 5 succeeds
  // on the normal path and pinned mode ends.
  released = 5;  // 305 s since the probe: probes again, and the normal path works now
  ASSERT_TRUE(harness.wait_count(ok, 4));
  EXPECT_EQ(harness.count(probe), 2u);
  EXPECT_EQ(harness.count(normal_line), 1u);
  EXPECT_FALSE(harness.on_loop([&] { return harness.ticker->pinned_mode; }));
  const auto switches = with_prefix(harness.texts(), "log:2:Connect failed");
  // Both failures are normal-path failures, and each one switches to per-IP failover.
  for (const auto& line : switches) {
    EXPECT_NE(line.find("), switching to per-IP failover"), std::string::npos) << line;
  }
}

TEST(TickerReconnect, UnansweredLoginEndsTheSessionAndBacksOff) {
  // The first two sessions answer pings but never the login.
  TlsWsServer server([](WsPeer& peer) {
    if (!open_and_read_login(peer)) return;
    if (peer.index() >= 2) peer.send_text(kOkAck);
    peer.read_until_closed();
  });
  auto options = quick_ticker_options();
  // With a 300 ms login limit, the 10 s advance passes it; since the session never logged in it
  // does not count as stable, so attempts rises.
  options.login_timeout_ms = 300;
  options.idle_ping_ms = 100;
  options.ping_reply_ms = 1000;
  TickerHarness harness(test_credentials(endpoint_of(server)), options);
  harness.use_manual_clock();
  harness.start();
  const std::string connected = "log:1:Connected to " + endpoint_of(server);
  const std::string unanswered =
      "log:2:Login not answered within 0.3 s; ending the session and reconnecting after a back-off";
  for (std::size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(harness.wait_count(connected, n));
    // Open for 10 s by the session clock: still no stable session, as it never logged in.
    harness.manual_clock.advance(10s);
    ASSERT_TRUE(harness.wait_count(unanswered, n));
  }
  ASSERT_TRUE(harness.wait_count(std::string("ok:") + kOkAck));
  // The two unanswered logins count as back-off attempts and replace the usual drop lines, so no
  // Disconnected or Session dropped line appears.
  EXPECT_EQ(harness.on_loop([&] { return harness.ticker->backoff.attempts; }), 2u);
  EXPECT_EQ(harness.count("disconnected"), 2u);
  EXPECT_EQ(harness.count_prefix("log:1:Disconnected"), 0u);
  EXPECT_EQ(harness.count_prefix("log:2:Session dropped"), 0u);
  EXPECT_EQ(server.accepted(), 3u);
}

TEST(TickerReconnect, BrokerThatStopsReadingIsLeftAndTheSubscriptionsFollowTheNextLogin) {
  // 30 instruments of 10 KB: each subscribe is one message of about 300 KB.
  std::vector<std::string> instruments;
  // Each key carries a 10,000-byte filler, so a request of 30 keys is one message of about 300 KB.
  for (int i = 0; i < 30; ++i) instruments.push_back("NSE|" + std::to_string(i) + std::string(10000, 'x'));
  TlsWsServer::Options small_buffer;
  small_buffer.receive_buffer_bytes = 64 * 1024;
  TlsWsServer server(
      [](WsPeer& peer) {
        if (!open_and_login(peer)) return;
        if (peer.index() == 0) {
          peer.wait_peer_gone();  // reads nothing more
        } else {
          peer.read_until_closed();
        }
      },
      small_buffer);
  auto options = quick_ticker_options();
  // 500 ms without any byte being taken ends the session, once more than the bound is waiting to
  // be written.
  options.write_stall_ms = 500;
  TickerHarness harness(test_credentials(endpoint_of(server)), options);
  harness.start();
  const std::string ok = std::string("ok:") + kOkAck;
  const std::string stopped_reading =
      "log:2:The broker stopped reading what is sent to it (more than 16 MiB waiting to be written, none of it "
      "taken for 0.5 s); ending the session and reconnecting";
  ASSERT_TRUE(harness.wait_count(ok));
  // Each call sends the whole request again: about 60 calls pass the bound,
  // plus what the socket buffers take.
  for (int i = 0; i < 300 && harness.count_prefix(stopped_reading) == 0; ++i) {
    harness.on_loop([&] { harness.ticker->add_subscriptions(instruments, false); });
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(harness.wait_prefix(stopped_reading)) << "the queue never passed its bound";

  // The next session gets the list once its login is accepted.
  ASSERT_TRUE(harness.wait_count(ok, 2));
  std::string joined;
  for (const auto& text : instruments) joined += (joined.empty() ? "" : "#") + text;
  const std::string subscription = R"({"t":"t","k":")" + joined + R"("})";
  ASSERT_TRUE(wait_until([&] { return payloads(server.record(1)).size() >= 2; }));
  // After the reconnect the whole list goes out as one message right after the login, because 30
  // keys fit in one batch.
  EXPECT_EQ(payloads(server.record(1))[1], subscription);
  const auto lines = with_prefix(harness.texts(), stopped_reading);
  ASSERT_EQ(lines.size(), 1u);
  const std::string tail = ", the subscriptions are sent again after the next login";
  // std::min keeps substr from throwing if the line is shorter than the expected ending.
  EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), tail.size())), tail);
}

TEST(TickerReconnect, UnansweredIdlePingIsSaidAndBacksOffHoweverLongTheSession) {
  TlsWsServer server([](WsPeer& peer) {
    if (!open_and_login(peer)) return;
    if (peer.index() == 0) return (void)peer.wait_peer_gone();  // takes the ping, never answers
    peer.read_until_closed();
  });
  auto options = quick_ticker_options();
  // With a 200 ms idle ping and a 300 ms reply limit, the 10 s advance is far past both.
  options.idle_ping_ms = 200;
  options.ping_reply_ms = 300;
  TickerHarness harness(test_credentials(endpoint_of(server)), options);
  harness.use_manual_clock();
  harness.start();
  const std::string ok = std::string("ok:") + kOkAck;
  ASSERT_TRUE(harness.wait_count(ok));
  harness.manual_clock.advance(10s);  // long past a stable session's 5 s
  ASSERT_TRUE(harness.wait_count(ok, 2));
  EXPECT_EQ(harness.count("log:2:No answer to the idle ping within 0.3 s of its sending, and none of what was sent "
                          "was taken meanwhile; ending the session and reconnecting after a back-off"),
            1u)
      << ::testing::PrintToString(harness.texts());
  EXPECT_EQ(harness.count_prefix("log:1:Disconnected"), 0u);
  // The session lasted 10 s, longer than the 5 s stable threshold, yet an unanswered ping still
  // counts as one back-off attempt.
  EXPECT_EQ(harness.on_loop([&] { return harness.ticker->backoff.attempts; }), 1u);
}

TEST(TickerReconnect, DropLineNamesThePeersCloseCodeAndReason) {
  struct Case {
    const char* name;
    std::chrono::seconds open_for;
    std::uint16_t code;
    std::string reason;
    std::string line;
  };
  // Short sessions log at level 2 and back off, stable ones log at level 1 and reconnect; an empty
  // reason is left out. Each character in the second case, down to DEL, becomes one '?'.
  const Case cases[] = {
      {"short", 0s, 1011, "overloaded\ntry later",
       "log:2:Session dropped shortly after connecting (close code 1011, reason: overloaded?try later), backing off"},
      {"short, with separators and direction controls", 0s, 1011,
       "a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d\xe2\x80\xae" "e\xe2\x81\xa7" "f\xd8\x9c" "g\x7f",
       "log:2:Session dropped shortly after connecting (close code 1011, reason: a?b?c?d?e?f?g?), backing off"},
      {"stable", 6s, 1001, "", "log:1:Disconnected (close code 1001), reconnecting..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> released{0};
    TlsWsServer server([&](WsPeer& peer) {
      if (!open_and_login(peer)) return;
      // Only connection 0 closes, with the given code and reason, once the clock has advanced by
      // open_for.
      if (peer.index() == 0 && wait_released(peer, released, 0)) {
        peer.send_close(c.code, c.reason);
        return;
      }
      peer.read_until_closed();
    });
    TickerHarness harness(test_credentials(endpoint_of(server)), quick_ticker_options());
    harness.use_manual_clock();
    harness.start();
    const std::string ok = std::string("ok:") + kOkAck;
    ASSERT_TRUE(harness.wait_count(ok));
    harness.manual_clock.advance(c.open_for);
    released = 1;
    ASSERT_TRUE(harness.wait_count(ok, 2));
    EXPECT_EQ(harness.count(c.line), 1u) << ::testing::PrintToString(harness.texts());
  }
}

TEST(TickerReconnect, ConnectTimeoutLinesNameTheStepAndTheAddress) {
  korvane::test::SilentListener silent_tcp;
  TlsWsServer silent_tls([](WsPeer& peer) { peer.wait_peer_gone(); });  // takes TCP, never answers TLS
  struct Case {
    const char* name;
    std::string endpoint;
    std::string line;
  };
  const std::string tcp_port = std::to_string(silent_tcp.port());
  const std::string tls_port = std::to_string(silent_tls.port());
  // The TCP limit is the lookup and connect budgets together (200 + 300 ms = 0.5 s); the TLS
  // handshake has the 0.3 s connect limit alone.
  const Case cases[] = {
      {"TCP", "wss://127.0.0.1:" + tcp_port + "/ws/feed?token=",
       "log:2:Connect failed (TCP connect to 127.0.0.1:" + tcp_port +
           " got no answer within the 0.5 s allowed for lookup and TCP connect together), backing off"},
      {"TLS", endpoint_of(silent_tls),
       "log:2:Connect failed (TLS handshake with 127.0.0.1:" + tls_port + " got no answer within 0.3 s), backing off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = quick_ticker_options();
    options.resolve_timeout_ms = 200;
    options.connect_timeout_ms = 300;
    TickerHarness harness(test_credentials(c.endpoint), options);
    harness.start();
    ASSERT_TRUE(harness.wait_prefix("log:2:Connect failed"));
    EXPECT_EQ(with_prefix(harness.texts(), "log:2:Connect failed")[0], c.line);
  }
}

TEST(TickerReconnect, AddressThatTakesTcpButNeverAnswersTlsIsSetAsideWhenPinning) {
  // One host, two addresses: 127.0.0.2 takes TCP connections and then says
  // nothing; 127.0.0.3 is the broker, which drops its first five sessions.
  for (bool pinning : {false, true}) {
    SCOPED_TRACE(pinning ? "pinning" : "no pinning");
    TlsWsServer broker(
        [](WsPeer& peer) {
          if (!open_and_login(peer)) return;
          if (peer.index() < 5) return peer.drop();
          peer.read_until_closed();
        },
        {"127.0.0.3", 0, korvane::test::ServerCert::Loopback});
    // The silent server is given the broker's port, so one endpoint port reaches both addresses.
    TlsWsServer silent([](WsPeer& peer) { peer.wait_peer_gone(); },
                       {"127.0.0.2", broker.port(), korvane::test::ServerCert::Loopback});
    korvane::test::set_fake_host("twin.korvane.test", FakeHost{{"127.0.0.2", "127.0.0.3"}, 0, 0});
    const std::string port = std::to_string(broker.port());
    auto credentials = test_credentials("wss://twin.korvane.test:" + port + "/ws/feed?token=");
    credentials.enable_ip_pinning = pinning;
    auto options = quick_ticker_options();
    options.connect_timeout_ms = 300;
    // bad_ip_seconds sets how long an address that timed out is tried last, which the expected
    // line reports as 20 s.
    options.bad_ip_seconds = 20;
    TickerHarness harness(credentials, options);
    harness.start();
    const std::string timed_out = "log:2:Connect failed (TLS handshake with 127.0.0.2:" + port +
                                  " got no answer within 0.3 s";
    if (!pinning) {
      // Every attempt starts with the first address: the line says how to reach the other.
      ASSERT_TRUE(harness.wait_prefix("log:2:Connect failed", 3));
      for (const auto& line : with_prefix(harness.texts(), "log:2:Connect failed")) {
        EXPECT_EQ(line, timed_out +
                            "; the host has 2 addresses and every attempt starts with the first: "
                            "enable_ip_pinning lets the next attempts try the others), backing off");
      }
      EXPECT_EQ(broker.accepted(), 0u);
    } else {
      // Five dropped sessions and the sixth that stays make six logins, all after a single
      // failure.
      ASSERT_TRUE(harness.wait_count(std::string("ok:") + kOkAck, 6));
      // The first attempt, on the normal path, meets the silent address;
      // from then on it goes behind the other for 20 s, so the pinned
      // attempts never meet it.
      const auto failures = with_prefix(harness.texts(), "log:2:Connect failed");
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0], timed_out + "; 127.0.0.2 is tried after the host's other addresses for the next 20 s), "
                                         "switching to per-IP failover");
      // The silent address is met only on the first, normal-path attempt.
      EXPECT_EQ(silent.accepted(), 1u);
    }
    korvane::test::clear_fake_hosts();
  }
}

// ---- stop ----------------------------------------------------------------------

TEST(TickerStop, WhileLoggedInClosesWithCode1000) {
  TlsWsServer server(login_and_read);
  TickerHarness harness(test_credentials(endpoint_of(server)), quick_ticker_options());
  harness.start();
  ASSERT_TRUE(harness.wait_prefix("ok:"));
  harness.ticker->stop();
  ASSERT_TRUE(harness.wait_shutdown());
  ASSERT_TRUE(wait_until([&] { return server.record(0).count(RecordedFrame::Close) == 1; }));
  const auto record = server.record(0);
  // A stop while logged in sends close code 1000 with a fixed reason, as the last frame.
  EXPECT_EQ(record.frames.back().kind, RecordedFrame::Close);
  EXPECT_EQ(record.frames.back().close_code, 1000);
  EXPECT_EQ(record.frames.back().payload, "Connection closed by the user.");
  const auto texts = harness.texts();
  EXPECT_EQ(from_event(texts, "disconnected"), (std::vector<std::string>{"disconnected", kShutdownLine, "shutdown"}));
  EXPECT_EQ(harness.ticker->logged_in.load(), 0);
  // The session pointer is read on the loop; it must be cleared once shutdown is done.
  EXPECT_EQ(harness.on_loop([&] { return harness.ticker->session == nullptr; }), true);
}

TEST(TickerStop, ComesAheadOfTheSubscriptionChangesQueuedBeforeIt) {
  // Thousands of one-key subscriptions are queued on the broker's thread when
  // the stop is asked for: they still edit the lists, but the stop acts
  // first, so nothing more goes out and the session closes at once.
  TlsWsServer server(login_and_read);
  TickerHarness harness(test_credentials(endpoint_of(server)), quick_ticker_options());
  harness.start();
  ASSERT_TRUE(harness.wait_prefix("ok:"));
  std::promise<void> go;
  // The first handler blocks the loop until go is set, so every one of the 20,000 adds is queued
  // before stop() is called.
  boost::asio::post(harness.io, [ready = go.get_future().share()] { ready.wait(); });
  constexpr int kKeys = 20000;
  for (int i = 0; i < kKeys; ++i) {
    boost::asio::post(harness.io, [&harness, key = "NSE|" + std::to_string(i)] {
      harness.ticker->add_subscriptions({key}, false);
    });
  }
  harness.ticker->stop();
  go.set_value();
  ASSERT_TRUE(harness.wait_shutdown());
  ASSERT_TRUE(wait_until([&] { return server.record(0).count(RecordedFrame::Close) == 1; }));
  const auto record = server.record(0);
  // Stop acts ahead of the queued handlers: the adds still edit the list, but nothing goes out
  // after the login except the close.
  ASSERT_EQ(record.frames.size(), 2u) << "the login, then the close: no subscription";
  EXPECT_EQ(record.frames.back().close_code, 1000);
  EXPECT_EQ(harness.on_loop([&] { return harness.ticker->touchline_subscriptions.size(); }),
            static_cast<std::size_t>(kKeys));
  // One stop, one shutdown line.
  EXPECT_EQ(harness.count(kShutdownLine), 1u);
}

TEST(TickerStop, WhileWaitingForABackoffEndsAtOnce) {
  auto options = quick_ticker_options();
  // A 30 s wait after the first failure makes any delay in the stop obvious.
  options.backoff = korvane::BackoffSettings{30.0, 30.0, 2.0, 0.0};
  TickerHarness harness(test_credentials(refused_endpoint()), options);
  harness.start();
  ASSERT_TRUE(harness.wait_prefix("log:2:Connect failed"));
  harness.ticker->stop();
  ASSERT_TRUE(harness.wait_shutdown(5s));  // far less than the 30 s wait
  const auto tail = from_event(harness.texts(), "disconnected");
  // The tail is the failure's disconnected event, its Connect failed line, the shutdown line and
  // the shutdown event.
  ASSERT_EQ(tail.size(), 4u);
  EXPECT_EQ(tail[2], kShutdownLine);
  EXPECT_EQ(tail[3], "shutdown");
  EXPECT_EQ(harness.count("disconnected"), 1u) << "no session ended because of the stop";
}

TEST(TickerStop, BeforeTheFirstCycleMakesNoAttempt) {
  TlsWsServer server(login_and_read);
  TickerHarness harness(test_credentials(endpoint_of(server)), quick_ticker_options());
  // Stop before start: the first cycle finds it already set and makes no connection.
  harness.ticker->stop();
  harness.start();
  ASSERT_TRUE(harness.wait_shutdown());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.accepted(), 0u);
  EXPECT_EQ(harness.texts(), (std::vector<std::string>{kShutdownLine, "shutdown"}));
}

TEST(TickerStop, WhileConnectingEndsTheAttemptAtOnce) {
  // The 2,000 ms lookup delay keeps the lookup pending while the stop arrives.
  korvane::test::set_fake_host("slow.korvane.test", FakeHost{{"127.0.0.1"}, 2000, 0});
  korvane::test::SilentListener silent_tcp;
  std::atomic<bool> hello_seen{false};
  TlsWsServer silent_tls([&](WsPeer& peer) {
    if (peer.wait_readable(10s)) hello_seen = true;
    peer.wait_peer_gone();
  });
  std::atomic<bool> upgrade_seen{false};
  TlsWsServer silent_upgrade([&](WsPeer& peer) {
    if (peer.tls_handshake() && peer.read_upgrade()) upgrade_seen = true;
    peer.wait_peer_gone();
  });
  // Lookup and TCP connect give no visible sign, so a fixed 200 ms pause stands in for "under
  // way"; the TLS and upgrade cases wait for the server to see a hello or an upgrade request.
  const auto after_a_while = [] {
    std::this_thread::sleep_for(200ms);
    return true;
  };
  const std::string silent_tcp_endpoint =
      "wss://127.0.0.1:" + std::to_string(silent_tcp.port()) + "/ws/feed?token=";
  struct Case {
    const char* name;
    std::string endpoint;
    bool pinned;
    std::function<bool()> under_way;
  };
  const Case cases[] = {
      {"lookup pending", "wss://slow.korvane.test:443/ws/feed?token=", false, after_a_while},
      {"TCP connect pending", silent_tcp_endpoint, false, after_a_while},
      {"TLS handshake pending", endpoint_of(silent_tls), false, [&] { return hello_seen.load(); }},
      {"upgrade pending", endpoint_of(silent_upgrade), false, [&] { return upgrade_seen.load(); }},
      {"pinned lookup pending", "wss://slow.korvane.test:443/ws/feed?token=", true, after_a_while},
      {"pinned connect pending", silent_tcp_endpoint, true, after_a_while},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = quick_ticker_options();
    // Ten-second limits make sure only the stop can end the attempt within the one second allowed.
    options.resolve_timeout_ms = 10000;
    options.connect_timeout_ms = 10000;
    auto credentials = test_credentials(c.endpoint);
    credentials.enable_ip_pinning = c.pinned;
    TickerHarness harness(credentials, options);
    // Set directly before start so the first attempt takes the pinned path.
    harness.ticker->pinned_mode = c.pinned;
    harness.start();
    ASSERT_TRUE(wait_until(c.under_way));
    harness.ticker->stop();
    ASSERT_TRUE(harness.wait_shutdown(1s));  // not held up by the 2 s lookup
    // No Connect failed line is logged; the attempt ends with a disconnected event only.
    EXPECT_EQ(harness.texts(), (std::vector<std::string>{"disconnected", kShutdownLine, "shutdown"}));
  }
}

TEST(TickerStop, SecondStopClosesAtOnceAndShutdownRunsOnce) {
  TlsWsServer server([](WsPeer& peer) {
    // Never reads again, so the closing handshake is never answered.
    if (open_and_login(peer)) peer.wait_peer_gone();
  });
  auto options = quick_ticker_options();
  options.connect_timeout_ms = 20000;  // bounds the closing handshake
  TickerHarness harness(test_credentials(endpoint_of(server)), options);
  harness.start();
  ASSERT_TRUE(harness.wait_prefix("ok:"));
  harness.ticker->stop();
  // The first stop starts a graceful close, which waits for a broker that never answers.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(harness.count("shutdown"), 0u) << "the graceful close waits for the broker";
  // A second stop ends at once without waiting for the close handshake.
  harness.ticker->stop();
  ASSERT_TRUE(harness.wait_shutdown(3s));
  // A third stop after shutdown must neither log nor raise shutdown again.
  harness.ticker->stop();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(harness.count("shutdown"), 1u);
  EXPECT_EQ(harness.count(kShutdownLine), 1u);
  EXPECT_EQ(harness.count("disconnected"), 1u);
}

TEST(TickerStop, FinishesWithinTheCloseLimitWhileAWriteIsStuck) {
  TlsWsServer::Options stops_reading;
  stops_reading.receive_buffer_bytes = 64 * 1024;
  TlsWsServer server(
      [](WsPeer& peer) {
        // Logs in, then never reads again.
        if (open_and_login(peer)) peer.wait_peer_gone();
      },
      stops_reading);
  auto options = quick_ticker_options();
  options.connect_timeout_ms = 60000;  // the closing handshake gets far less than this
  // One batch holds all 200,000 keys, so each add call is a single large message.
  options.subscribe_batch_size = 1'000'000;
  TickerHarness harness(test_credentials(endpoint_of(server)), options);
  harness.start();
  ASSERT_TRUE(harness.wait_prefix("ok:"));
  // Two subscription messages of about 6 MiB: more than the socket buffers
  // hold, so the first stays in flight and the close frame queues behind it.
  std::vector<std::string> instruments;
  for (int i = 0; i < 200'000; ++i) {
    instruments.push_back("NSE|" + std::to_string(10'000'000'000LL + i) + "-EQ-PADDING");
  }
  harness.on_loop([&] {
    harness.ticker->add_subscriptions(instruments, false);
    // Touchline and depth each give one message, and the close frame queues behind the one that
    // cannot finish.
    harness.ticker->add_subscriptions(instruments, true);
  });
  harness.ticker->stop();
  // The closing handshake has 60 s on paper, yet a stuck write must not hold the stop beyond 15 s.
  ASSERT_TRUE(harness.wait_shutdown(15s)) << "a single stop must end the broker";
  EXPECT_EQ(from_event(harness.texts(), "disconnected"),
            (std::vector<std::string>{"disconnected", kShutdownLine, "shutdown"}));
  // The server sees the connection closed once the ticker gives up on the handshake.
  ASSERT_TRUE(wait_until([&] { return server.record(0).closed; }));
}

// ---- construction, callbacks and trust store -------------------------------------

TEST(TickerConstruction, OpensNothingAndStartOnlyPosts) {
  TlsWsServer server(login_and_read);
  TickerHarness harness(test_credentials(endpoint_of(server)), quick_ticker_options());
  // poll runs ready handlers and returns how many ran, so 0 means the constructor posted nothing.
  EXPECT_EQ(harness.io.poll(), 0u) << "construction posted work";
  // After poll runs out of work the io_context is stopped and must be restarted before it can run
  // again.
  harness.io.restart();
  harness.run_loop();
  // Even on the loop's own thread the cycle is not run inline. Checked
  // inside the handler: once it returns, the loop may connect at once.
  EXPECT_TRUE(harness.on_loop([&] {
    harness.ticker->start();
    return harness.ticker->session == nullptr && server.accepted() == 0u;
  }));
  // Set by hand because start was called on the ticker rather than through harness.start().
  harness.started = true;
  ASSERT_TRUE(harness.wait_prefix("ok:"));
  EXPECT_EQ(server.accepted(), 1u);
}

TEST(TickerConstruction, ClearCallbacksReleasesEverySlot) {
  net::io_context io;
  // Each of the ten callbacks and on_shutdown holds a copy of held, which with the local makes a
  // use count of 12.
  auto held = std::make_shared<int>(0);
  TickerCallbacks callbacks;
  callbacks.on_market_data = [held](const char*, std::size_t) {};
  callbacks.on_order = [held](const char*, std::size_t) {};
  callbacks.on_login_rejected = [held](const char*, std::size_t) {};
  callbacks.on_login_ok = [held](const char*, std::size_t) {};
  callbacks.on_disconnected = [held] {};
  callbacks.on_stalled = [held](std::uint32_t) {};
  callbacks.on_unsubscribe_ack = [held](const char*, std::size_t) {};
  callbacks.on_alert = [held](const char*, std::size_t) {};
  callbacks.on_raw_frame = [held](korvane::FrameType, const char*, std::size_t) {};
  callbacks.on_log = [held](int, std::string_view) {};
  auto ticker = std::make_shared<Ticker>(io.get_executor(), test_credentials("wss://x.korvane.test/"),
                                         std::move(callbacks), TickerOptions{});
  ticker->on_shutdown = [held] {};
  EXPECT_EQ(held.use_count(), 12);
  // Clearing must destroy every slot's closure, leaving only the local copy, and leave the slots
  // empty.
  ticker->clear_callbacks();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(ticker->callbacks.on_market_data || ticker->callbacks.on_log || ticker->callbacks.on_raw_frame ||
               ticker->on_shutdown);
}

namespace {

// Sets or unsets the two trust-store variables for one scope.
class TrustEnv {
 public:
  // The current values are saved first and then overwritten; nullopt means the variable is removed
  // from the environment rather than set to an empty string.
  TrustEnv(std::optional<std::string> cert_file, std::optional<std::string> cert_dir) {
    save("SSL_CERT_FILE", saved_file);
    save("SSL_CERT_DIR", saved_dir);
    apply("SSL_CERT_FILE", cert_file);
    apply("SSL_CERT_DIR", cert_dir);
  }
  // The destructor restores the saved values and removes variables that were not set before.
  ~TrustEnv() {
    apply("SSL_CERT_FILE", saved_file);
    apply("SSL_CERT_DIR", saved_dir);
  }
  // Copies would restore the same variables twice, so copying is deleted.
  TrustEnv(const TrustEnv&) = delete;
  TrustEnv& operator=(const TrustEnv&) = delete;

 private:
  // An unset variable leaves into empty, so restoring it removes the variable.
  static void save(const char* name, std::optional<std::string>& into) {
    if (const char* value = std::getenv(name)) into = value;
  }
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> saved_file, saved_dir;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-trust-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer and creates the directory; the path comes
    // from its result.
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing during cleanup.
    std::filesystem::remove_all(path, ignored);
  }
  std::string file(const std::string& name, const std::string& content) const {
    const auto full = (path / name).string();
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the path is returned.
    std::ofstream(full) << content;
    return full;
  }
  std::filesystem::path path;
};

// Whether the context's trust store holds exactly this certificate.
bool store_holds(boost::asio::ssl::context& context, const std::string& pem) {
  // The PEM is parsed into a certificate and compared with each object in the context's store;
  // non-certificate objects give null and are skipped.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* wanted = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bool found = false;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.native_handle()));
  for (int i = 0; i < sk_X509_OBJECT_num(objects) && !found; ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    found = cert != nullptr && X509_cmp(cert, wanted) == 0;
  }
  // Both the BIO and the parsed certificate are freed before returning.
  X509_free(wanted);
  return found;
}

}  // namespace

TEST(TickerTrustStore, BundleWalkFollowsTheEnvironmentAndTheFirstLoadableFile) {
  const auto& certs = korvane::test::test_certs();
  TempDir dir;
  const std::string ca = dir.file("ca.pem", certs.ca_pem);
  const std::string leaf = dir.file("leaf.pem", certs.loopback.cert_pem);
  const std::string garbage = dir.file("garbage.pem", "no certificate here\n");
  const std::string missing = (dir.path / "missing.pem").string();
  const std::string subdir = (dir.path / "subdir").string();
  std::filesystem::create_directory(subdir);
  const std::string link = (dir.path / "link.pem").string();
  std::filesystem::create_symlink(ca, link);

  struct Case {
    const char* name;
    std::optional<std::string> cert_file, cert_dir;
    std::vector<std::string> paths;
    bool ca_trusted, leaf_trusted;
  };
  // An empty SSL_CERT_FILE or any SSL_CERT_DIR stops the walk; a file named in SSL_CERT_FILE is
  // loaded instead of the list; otherwise paths are tried in order until one loads. Missing files,
  // directories and unparsable files are skipped, a link to a file counts, and files after the
  // first loaded one are not read.
  const std::vector<Case> cases = {
      {"SSL_CERT_FILE empty: no bundle", std::string(), std::nullopt, {ca}, false, false},
      {"SSL_CERT_DIR set: no bundle", std::nullopt, subdir, {ca}, false, false},
      {"SSL_CERT_FILE names a file: the library loads it", ca, std::nullopt, {leaf}, true, false},
      {"unusable paths skipped, link to a file counts", std::nullopt, std::nullopt,
       {missing, subdir, garbage, link, leaf}, true, false},
      {"only the first loadable file", std::nullopt, std::nullopt, {leaf, ca}, false, true},
      {"nothing loads", std::nullopt, std::nullopt, {missing, garbage, subdir}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustEnv env(c.cert_file, c.cert_dir);
    // A fresh client context per case starts with an empty store, so the assertions only see what
    // this walk loaded.
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    std::vector<const char*> paths;
    for (const auto& p : c.paths) paths.push_back(p.c_str());
    Ticker::load_trust_store(context, paths);
    EXPECT_EQ(store_holds(context, certs.ca_pem), c.ca_trusted);
    EXPECT_EQ(store_holds(context, certs.loopback.cert_pem), c.leaf_trusted);
    // Skipped paths leave errors in OpenSSL's queue unless they are cleared, and a later TLS call
    // would then see them.
    EXPECT_EQ(ERR_peek_error(), 0u) << "failures must leave no queued TLS error";
  }
}

TEST(TickerTrustStore, ConstructorUsesTheDefaultStore) {
  TempDir dir;
  const std::string ca = dir.file("ca.pem", korvane::test::test_certs().ca_pem);
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "SSL_CERT_FILE names the test CA" : "SSL_CERT_FILE empty");
    TrustEnv env(trusted ? ca : std::string(), std::nullopt);
    TlsWsServer server(login_and_read);
    // With false as the third argument, whether the handshake succeeds depends only on
    // SSL_CERT_FILE in these two cases.
    TickerHarness harness(test_credentials(endpoint_of(server)), quick_ticker_options(), false);
    harness.start();
    if (trusted) {
      EXPECT_TRUE(harness.wait_prefix("ok:"));
    } else {
      // With an empty SSL_CERT_FILE the test CA is not trusted, so the connect fails and no login
      // follows.
      ASSERT_TRUE(harness.wait_prefix("log:2:Connect failed ("));
      EXPECT_EQ(harness.count_prefix("ok:"), 0u);
    }
  }
}
