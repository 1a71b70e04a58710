// Runs a Ticker on an event loop of its own thread, as a broker thread would,
// and records everything it reports, in order.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connection/ticker.hpp"
#include "support/tls_ws_server.hpp"

namespace korvane::test {

// A steady clock that moves only when told to. It starts far from the clock's
// zero, as a real steady clock of a machine that has run for a while does.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load()));
  }
  void advance(std::chrono::nanoseconds step) { ns.fetch_add(step.count()); }

 private:
  std::atomic<std::int64_t> ns{std::int64_t{1'000'000} * 1'000'000'000};
};

struct TickerEvent {
  // "market:<bytes>", "order:<bytes>", "rejected:<bytes>", "ok:<bytes>",
  // "disconnected", "stalled:<n>", "unsub_ack:<bytes>", "alert:<bytes>",
  // "raw:<kind>:<bytes>", "log:<level>:<text>", "shutdown".
  std::string text;
  std::chrono::steady_clock::time_point at;
};

class TickerHarness {
 public:
  // The Ticker trusts the tests' CA on top of its own trust store.
  TickerHarness(TickerCredentials credentials, TickerOptions options, bool trust_test_ca = true);
  // Stops the Ticker if it has not shut down, waits for its event loop to run
  // out, then clears its callbacks. Fails the test if any log line carried the
  // session token.
  ~TickerHarness();
  TickerHarness(const TickerHarness&) = delete;
  TickerHarness& operator=(const TickerHarness&) = delete;

  // Lets the Ticker read `manual_clock` instead of the steady clock.
  void use_manual_clock();
  // Ticker::start, then the event loop.
  void start();
  // Runs the event loop on its thread (once).
  void run_loop();

  // Runs `work` on the event loop's thread and waits for it.
  template <typename F>
  auto on_loop(F&& work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::forward<F>(work));
    auto result = task.get_future();
    boost::asio::post(io, [&task] { task(); });
    return result.get();
  }

  std::vector<TickerEvent> events();
  std::vector<std::string> texts();
  std::size_t count(std::string_view text);
  std::size_t count_prefix(std::string_view prefix);
  // Waits until at least `n` events equal `text` (or start with it, for the
  // _prefix form).
  bool wait_count(std::string_view text, std::size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_prefix(std::string_view prefix, std::size_t n = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_shutdown(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_count("shutdown", 1, timeout);
  }

  // Runs inside on_stalled, on the event loop's thread, before it is recorded.
  std::function<void(std::uint32_t attempts)> stalled_hook;

  // Set by start(); a test that starts the Ticker itself sets it, so that
  // the destructor stops it.
  bool started = false;
  ManualClock manual_clock;
  boost::asio::io_context io;
  std::shared_ptr<Ticker> ticker;

 private:
  void record(std::string text);

  std::string token;
  std::mutex mutex;
  std::vector<TickerEvent> log;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::thread runner;
  std::atomic<bool> loop_done{false};
};

// The session token of every test account; no log line may contain it.
inline constexpr const char* kTestToken = "tok-SECRET-5e1c";

// An API account on `endpoint` (the token is appended to it to form the URL).
TickerCredentials test_credentials(std::string endpoint, std::uint8_t access_type = 0);
// Fast reconnects: back-off 1, 2, 4, 8, 10, 10 ... ms without jitter, 100 ms
// no-network wait, short connect limits and no idle pings.
TickerOptions quick_ticker_options();

// TLS, upgrade and the client's first message (the login); empty when the
// connection ended first.
std::optional<RecordedFrame> open_and_read_login(WsPeer& peer);
// The same, then answers the login with `ack`.
bool open_and_login(WsPeer& peer, std::string_view ack = R"({"t":"ak","s":"OK"})");
// Blocks the server's handler until `released` exceeds `index` or the server
// shuts down; returns false in the latter case.
bool wait_released(WsPeer& peer, const std::atomic<int>& released, int index);

}  // namespace korvane::test
