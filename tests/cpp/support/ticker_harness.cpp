/*
 * Wraps a Ticker for tests: every callback it offers becomes a text event appended, with its
 * steady-clock time, to a log under a mutex, which the count and wait members search. The
 * constructor wires the callbacks and builds the Ticker, start() starts the Ticker and then the
 * loop thread, and the destructor drains the loop, stops the Ticker if it has not reported
 * shutdown, waits for the loop to run out of work and finally checks that no log line contains the
 * token. Free helpers build test credentials and options and drive the server side through TLS,
 * upgrade and login.
 */
#include "support/ticker_harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "support/test_certs.hpp"

namespace korvane::test {

namespace {

std::string bytes(const char* data, std::size_t size) { return std::string(data, size); }

}  // namespace

// `token` is copied in the initialiser list, before the body moves `credentials` into the Ticker.
TickerHarness::TickerHarness(TickerCredentials credentials, TickerOptions options, bool trust_test_ca)
    : token(credentials.token), guard(io.get_executor()) {
  TickerCallbacks callbacks;
  callbacks.on_market_data = [this](const char* d, std::size_t n) { record("market:" + bytes(d, n)); };
  callbacks.on_order = [this](const char* d, std::size_t n) { record("order:" + bytes(d, n)); };
  callbacks.on_login_rejected = [this](const char* d, std::size_t n) { record("rejected:" + bytes(d, n)); };
  callbacks.on_login_ok = [this](const char* d, std::size_t n) { record("ok:" + bytes(d, n)); };
  callbacks.on_disconnected = [this] { record("disconnected"); };
  // The hook runs before the event is recorded, so a test waiting on "stalled:<n>" resumes only
  // after the hook has returned.
  callbacks.on_stalled = [this](std::uint32_t attempts) {
    if (stalled_hook) stalled_hook(attempts);
    record("stalled:" + std::to_string(attempts));
  };
  callbacks.on_unsubscribe_ack = [this](const char* d, std::size_t n) { record("unsub_ack:" + bytes(d, n)); };
  callbacks.on_alert = [this](const char* d, std::size_t n) { record("alert:" + bytes(d, n)); };
  callbacks.on_raw_frame = [this](FrameType kind, const char* d, std::size_t n) {
    record("raw:" + std::to_string(static_cast<int>(kind)) + ":" + bytes(d, n));
  };
  callbacks.on_log = [this](int level, std::string_view text) {
    record("log:" + std::to_string(level) + ":" + std::string(text));
  };
  ticker = std::make_shared<Ticker>(io.get_executor(), std::move(credentials), std::move(callbacks), options);
  ticker->on_shutdown = [this] { record("shutdown"); };
  if (trust_test_ca) korvane::test::trust_test_ca(ticker->tls_context);
}

TickerHarness::~TickerHarness() {
  // Whatever was posted runs before the loop and the Ticker go away.
  run_loop();
  // A started Ticker that has not reported shutdown is stopped here; its "shutdown" event is what
  // wait_shutdown looks for.
  if (started && count("shutdown") == 0) {
    ticker->stop();
    EXPECT_TRUE(wait_shutdown()) << "the Ticker did not shut down";
  }
  // With the guard gone, io.run() returns once the Ticker has no pending handlers or timers, and
  // the runner thread then sets loop_done.
  guard.reset();
  // After the shutdown nothing of the Ticker's stays pending for long.
  if (!wait_until([this] { return loop_done.load(); }, std::chrono::seconds(10))) {
    ADD_FAILURE() << "the event loop did not run out of work";
    // Stopping forces run() to return, so the join below cannot hang.
    io.stop();
  }
  runner.join();
  // Callbacks are cleared only after the join, when no handler can still call record() on this
  // harness.
  ticker->clear_callbacks();
  ticker.reset();
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& event : log) {
    // Only "log:" events are checked for the token; the rest carry frame bytes or fixed texts.
    if (event.text.rfind("log:", 0) == 0) {
      EXPECT_EQ(event.text.find(token), std::string::npos) << "token logged: " << event.text;
    }
  }
}

void TickerHarness::use_manual_clock() {
  ticker->clock = [this] { return manual_clock.now(); };
}

void TickerHarness::start() {
  started = true;
  ticker->start();
  run_loop();
}

void TickerHarness::run_loop() {
  // A second call while the thread exists does nothing, so the destructor's call after start() is
  // harmless.
  if (runner.joinable()) return;
  runner = std::thread([this] {
    io.run();
    loop_done.store(true);
  });
}

void TickerHarness::record(std::string text) {
  std::lock_guard<std::mutex> lock(mutex);
  log.push_back({std::move(text), std::chrono::steady_clock::now()});
}

std::vector<TickerEvent> TickerHarness::events() {
  std::lock_guard<std::mutex> lock(mutex);
  return log;
}

std::vector<std::string> TickerHarness::texts() {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::string> out;
  out.reserve(log.size());
  for (const auto& event : log) out.push_back(event.text);
  return out;
}

std::size_t TickerHarness::count(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex);
  std::size_t n = 0;
  for (const auto& event : log) n += event.text == text ? 1 : 0;
  return n;
}

std::size_t TickerHarness::count_prefix(std::string_view prefix) {
  std::lock_guard<std::mutex> lock(mutex);
  std::size_t n = 0;
  // rfind from position 0 matches only at the start, so "stalled:" counts "stalled:3" but not
  // "log:1:stalled:".
  for (const auto& event : log) n += event.text.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

bool TickerHarness::wait_count(std::string_view text, std::size_t n, std::chrono::milliseconds timeout) {
  return wait_until([&] { return count(text) >= n; }, timeout);
}

bool TickerHarness::wait_prefix(std::string_view prefix, std::size_t n, std::chrono::milliseconds timeout) {
  return wait_until([&] { return count_prefix(prefix) >= n; }, timeout);
}

TickerCredentials test_credentials(std::string endpoint, std::uint8_t access_type) {
  TickerCredentials credentials;
  credentials.ws_endpoint = std::move(endpoint);
  credentials.user_id = "FA1234";
  credentials.token = kTestToken;
  credentials.access_type = access_type;
  credentials.verify_ssl = true;
  credentials.enable_ip_pinning = false;
  return credentials;
}

TickerOptions quick_ticker_options() {
  TickerOptions options;
  options.resolve_timeout_ms = 2000;
  options.connect_timeout_ms = 2000;
  options.idle_ping_ms = 60000;
  options.ping_reply_ms = 60000;
  options.backoff = BackoffSettings{0.001, 0.01, 2.0, 0.0};
  options.no_network_retry_ms = 100;
  return options;
}

std::optional<RecordedFrame> open_and_read_login(WsPeer& peer) {
  // Empty if TLS or the upgrade failed; otherwise read_message's result, itself empty if the
  // connection ended first.
  if (!peer.open()) return std::nullopt;
  return peer.read_message();
}

bool open_and_login(WsPeer& peer, std::string_view ack) {
  // The ack goes out only after a login message was read.
  return open_and_read_login(peer) && peer.send_text(ack);
}

bool wait_released(WsPeer& peer, const std::atomic<int>& released, int index) {
  while (!peer.stopping()) {
    // `released` counts releases, so handler 0 goes on once it reaches 1; polled every 5 ms.
    if (released.load() > index) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace korvane::test
