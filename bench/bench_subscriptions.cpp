// What subscribing one instrument per call costs a broker's thread: N calls
// of add_subscriptions with one key each, queued on the connection's event
// loop as MergedFeed::subscribe queues them, then N one-key calls of
// remove_subscriptions. Printed per N:
//   - lists only: the loop's time for the calls (from the moment it is let
//     go until a marker queued behind them runs) on a connection that is not
//     logged in, so nothing is sent;
//   - logged in: the loop's time for the calls, each sending its message,
//     and the time until the stand-in broker has read every message;
//   - how long a stop() asked for right behind N queued calls takes to end
//     the logged-in connection;
//   - through the engine: N one-key MergedFeed::subscribe calls on a
//     logged-in broker, then stop(), then how long join_with_grace(5000)
//     takes, and whether it joined.
// Against a stand-in broker on loopback TLS (the tests' server).
//
//   build/<dir>/bench/bench_subscriptions [N ...]   (default 5000 20000 80000)
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "engine/merged_feed.hpp"
#include "support/fake_broker.hpp"
#include "support/ticker_harness.hpp"
#include "support/tls_ws_server.hpp"

using namespace korvane::test;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Messages the stand-in has read after the login.
std::atomic<std::size_t> g_read{0};

void login_and_count(WsPeer& peer) {
  if (!open_and_login(peer)) return;
  while (peer.read_message()) g_read.fetch_add(1, std::memory_order_relaxed);
}

// Holds the event loop until released, so that what is queued behind it
// runs in one go when timed.
class LoopGate {
 public:
  explicit LoopGate(boost::asio::io_context& io) {
    boost::asio::post(io, [ready = open_.get_future().share()] { ready.wait(); });
  }
  Clock::time_point open() {
    const auto at = Clock::now();
    open_.set_value();
    return at;
  }

 private:
  std::promise<void> open_;
};

// Queues one call per key behind a gate and a marker behind them; returns
// the loop's time for the calls.
template <class Call>
double time_calls(TickerHarness& harness, int n, Call call) {
  LoopGate gate(harness.io);
  for (int i = 0; i < n; ++i) {
    boost::asio::post(harness.io, [&harness, call, key = "NSE|" + std::to_string(i)] { call(*harness.ticker, key); });
  }
  std::promise<Clock::time_point> done;
  boost::asio::post(harness.io, [&done] { done.set_value(Clock::now()); });
  const auto opened = gate.open();
  return std::chrono::duration<double, std::milli>(done.get_future().get() - opened).count();
}

}  // namespace

int main(int argc, char** argv) {
  trust_test_ca_for_tickers();
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {5000, 20000, 80000};
  std::printf("%8s | %9s %9s | %9s %9s %9s %9s | %8s | %13s\n", "", "lists", "only", "logged", "in", "", "", "",
              "engine");
  std::printf("%8s | %9s %9s | %9s %9s %9s %9s | %8s | %13s\n", "calls", "add ms", "remove ms", "add ms", "read ms",
              "remove ms", "read ms", "stop ms", "join ms");
  const auto add = [](korvane::Ticker& t, const std::string& key) { t.add_subscriptions({key}, false); };
  const auto remove = [](korvane::Ticker& t, const std::string& key) { t.remove_subscriptions({key}, false); };
  for (const int n : sizes) {
    double lists_add = 0, lists_remove = 0;
    {
      // A broker that refuses the connection and then waits out a long back-off.
      auto options = quick_ticker_options();
      options.backoff = korvane::BackoffSettings{3600.0, 3600.0, 2.0, 0.0};
      TickerHarness harness(test_credentials("wss://127.0.0.1:" + std::to_string(closed_port()) + "/"), options);
      harness.start();
      lists_add = time_calls(harness, n, add);
      lists_remove = time_calls(harness, n, remove);
    }

    TlsWsServer server(login_and_count);
    TickerHarness harness(test_credentials(server.url("/")), quick_ticker_options());
    harness.start();
    if (!harness.wait_prefix("ok:")) return 1;
    g_read = 0;

    auto started = Clock::now();
    const double add_loop = time_calls(harness, n, add);
    const std::size_t all = static_cast<std::size_t>(n);
    if (!wait_until([&] { return g_read.load() >= all; }, std::chrono::minutes(30))) return 1;
    const double add_read = ms_since(started);

    started = Clock::now();
    const double remove_loop = time_calls(harness, n, remove);
    if (!wait_until([&] { return g_read.load() >= 2 * all; }, std::chrono::minutes(30))) return 1;
    const double remove_read = ms_since(started);

    // A stop right behind n queued subscriptions.
    LoopGate gate(harness.io);
    for (int i = 0; i < n; ++i) {
      boost::asio::post(harness.io, [&harness, key = "BSE|" + std::to_string(i)] {
        harness.ticker->add_subscriptions({key}, false);
      });
    }
    harness.ticker->stop();
    const auto opened = gate.open();
    if (!harness.wait_shutdown(std::chrono::minutes(30))) return 1;
    const double stop = ms_since(opened);

    double join = 0;
    bool joined = false;
    {
      TlsWsServer broker(login_and_count);
      korvane::merge::BrokerSpec spec;
      spec.name = "a";
      spec.credentials.ws_endpoint = broker.url("/");
      spec.credentials.token = "t";
      spec.options.idle_ping_ms = 60000;
      spec.options.min_log_level = 3;
      auto feed = korvane::merge::MergedFeed::create({spec});
      feed->start();
      if (!wait_until([&] { return feed->broker_logged_in(0); })) return 1;
      for (int i = 0; i < n; ++i) feed->subscribe({"NSE|" + std::to_string(i)}, false, "");
      feed->stop();
      const auto stopped = Clock::now();
      joined = feed->join_with_grace(5000);
      join = ms_since(stopped);
      if (!joined) joined = feed->join_with_grace(60000);
      feed->destroy_candles_and_sink();
      feed->clear_callbacks();
    }
    std::printf("%8d | %9.1f %9.1f | %9.1f %9.1f %9.1f %9.1f | %8.1f | %8.1f %4s\n", n, lists_add, lists_remove,
                add_loop, add_read, remove_loop, remove_read, stop, join, joined ? "" : "(forced)");
    std::fflush(stdout);
  }
  return 0;
}
