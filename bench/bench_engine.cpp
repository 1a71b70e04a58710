// The engine's road: frames fed to MergedFeed::on_market_data from two broker
// threads at once (empty on_tick, three candle timeframes), against one
// thread alone, and (one_broker) into an engine of a single broker, whose
// ticks need no delivery turns. Thread "alpha" delivers the same frames in both runs (every
// one news to the merge); "beta" delivers the same market a moment later
// (mostly repeats). alpha's time per frame alone and next to beta shows what
// sharing the feed and candle mutexes (and the caches) costs.
//
// The consumer_1us runs give on_tick a microsecond of work that takes no
// lock (as a consumer pushing to a queue and doing a little more would);
// in the distinct run beta delivers other instruments, so both threads
// deliver every frame. With two threads, deliveries_overlapping_pct is the
// share of deliveries that began while the other thread was inside on_tick.
//
// BM_QBesideSlowP: broker c alone sends instrument Q, while (in the runs
// with_p) brokers a and b flood instrument P, whose consumer takes 2 ms a
// tick, so that a's and b's threads spend their time in that consumer or
// waiting for P's turn. Q's ticks per second with P against without show
// what P's slow deliveries cost Q's (nothing, ideally). P is NSE|1003; Q is
// NSE|1018 (equal to P's key in the low ten bits of std::hash) or NSE|1004.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frames.hpp"
#include "engine/merged_feed.hpp"

using namespace korvane::merge;
using namespace korvane::bench;

namespace {

std::shared_ptr<MergedFeed> g_feed;
std::shared_ptr<MergedFeed> g_one_feed;

// What on_tick costs, in ns of spinning; 0 returns at once.
std::atomic<int> g_consumer_ns{0};
std::atomic<int> g_inside{0};
std::atomic<std::uint64_t> g_deliveries{0};
std::atomic<std::uint64_t> g_overlapping{0};

void consume(const FieldMap&) {
  const int ns = g_consumer_ns.load(std::memory_order_relaxed);
  if (ns == 0) return;
  if (g_inside.fetch_add(1) > 0) g_overlapping.fetch_add(1, std::memory_order_relaxed);
  g_deliveries.fetch_add(1, std::memory_order_relaxed);
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
  while (std::chrono::steady_clock::now() < until) {
  }
  g_inside.fetch_sub(1);
}

// A broker whose connection never comes up: its thread only sleeps through a
// long back-off, so the benchmark threads are the only ones feeding it.
BrokerSpec idle_broker(const std::string& name) {
  BrokerSpec s;
  s.name = name;
  s.credentials.ws_endpoint = "wss://127.0.0.1:1/";  // refused at once
  s.credentials.token = "t";
  s.options.backoff = {3600.0, 3600.0, 2.0, 0.0};
  s.options.min_log_level = 3;
  return s;
}

// Moves every frame's feed time `rounds` seconds on, so a second pass over
// the same frames is news rather than stale.
void advance_feed_time(std::vector<std::string>& frames, long rounds) {
  for (auto& f : frames) {
    const auto at = f.rfind("\"ft\":\"");
    if (at == std::string::npos) continue;
    const auto begin = at + 6;
    const auto end = f.find('"', begin);
    f.replace(begin, end - begin, std::to_string(std::stol(f.substr(begin, end - begin)) + rounds));
  }
}

// How the two threads' frames relate, and what on_tick costs.
struct Road {
  Shape shape;
  int consumer_ns;  // 0: on_tick returns at once
  bool distinct;    // beta delivers other instruments than alpha, all news
  bool one_broker = false;  // the engine of one broker (one thread only)
};

void BM_EngineRoad(benchmark::State& state, Road road) {
  const Shape shape = road.shape;
  const int consumer_ns = road.consumer_ns;
  const int broker = state.thread_index();
  MergedFeed& feed = road.one_broker ? *g_one_feed : *g_feed;
  if (broker == 0) {
    g_consumer_ns = consumer_ns;
    g_deliveries = 0;
    g_overlapping = 0;
  }
  const Frames& all = frames(shape, 2000);
  std::vector<std::string> mine;
  for (std::size_t i = static_cast<std::size_t>(broker); i < all.data.size(); i += 2) mine.push_back(all.data[i]);
  if (road.distinct && broker == 1) {
    for (auto& f : mine) f.replace(f.find("\"tk\":\"") + 6, 0, "9");
  }
  // Each run starts past every feed time an earlier run delivered, both
  // threads at the same feed time: beta reads the epoch only once alpha has
  // moved it on for this run (else half the runs saw all of beta's frames
  // as stale).
  static std::atomic<long> epoch{0};
  static std::atomic<bool> epoch_moved{false};
  if (broker == 0) {
    epoch += 1000;
    if (state.threads() > 1) epoch_moved = true;
  } else {
    while (!epoch_moved.exchange(false)) std::this_thread::yield();
  }
  advance_feed_time(mine, epoch.load());
  std::size_t i = 0;
  std::chrono::steady_clock::duration paused{};
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    feed.on_market_data(static_cast<std::size_t>(broker), mine[i].data(), mine[i].size());
    if (++i == mine.size()) {
      state.PauseTiming();
      const auto pause_start = std::chrono::steady_clock::now();
      advance_feed_time(mine, kRounds);
      paused += std::chrono::steady_clock::now() - pause_start;
      i = 0;
      state.ResumeTiming();
    }
  }
  const auto busy = std::chrono::steady_clock::now() - started - paused;
  const double ns_per_frame =
      std::chrono::duration<double, std::nano>(busy).count() / static_cast<double>(state.iterations());
  // Counters are summed over threads: each thread reports only its own.
  state.counters[broker == 0 ? "alpha_ns_per_frame" : "beta_ns_per_frame"] = ns_per_frame;
  state.counters["frames_per_s_per_thread"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
  if (consumer_ns > 0 && broker == 0 && state.threads() > 1) {
    // Read by alpha once its own frames are done; beta may still deliver a
    // few, which does not move a share.
    const double deliveries = static_cast<double>(g_deliveries.load());
    state.counters["deliveries_overlapping_pct"] =
        deliveries == 0 ? 0 : 100.0 * static_cast<double>(g_overlapping.load()) / deliveries;
  }
}

std::shared_ptr<MergedFeed> g_pq_feed;
constexpr const char* kP = "1003";
std::atomic<std::uint64_t> g_p_ticks{0};
std::atomic<std::uint64_t> g_q_ticks{0};

void consume_p_slowly(const FieldMap& tick) {
  if (get_text_view(tick, FieldName::known(name_id::tk)) != kP) {
    g_q_ticks.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  g_p_ticks.fetch_add(1, std::memory_order_relaxed);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Frame n of an instrument: a new price and volume each, a new feed-time
// second every hundred.
std::string touchline(const char* token, long n) {
  char buf[256];
  std::snprintf(buf, sizeof buf, R"({"t":"tf","e":"NSE","tk":"%s","lp":"%.2f","v":"%ld","ft":"%ld"})", token,
                100.0 + 0.05 * static_cast<double>(n % 97), 1000 + n, static_cast<long>(kStartFt + n / 100));
  return buf;
}

void BM_QBesideSlowP(benchmark::State& state, const char* q, bool with_p) {
  // P's brokers: every frame newer than any before it, so that each thread
  // has a tick in P's consumer or waiting for it nearly all the time.
  std::atomic<bool> stop{false};
  static std::atomic<long> next_p{0};
  std::vector<std::thread> p_brokers;
  const std::uint64_t p_before = g_p_ticks.load();
  const std::uint64_t q_before = g_q_ticks.load();
  if (with_p) {
    for (std::size_t broker = 0; broker < 2; ++broker) {
      p_brokers.emplace_back([&, broker] {
        while (!stop.load()) {
          const std::string frame = touchline(kP, next_p++);
          g_pq_feed->on_market_data(broker, frame.data(), frame.size());
        }
      });
    }
    while (g_pq_feed->waiting_ticks() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  static long next_q = 0;
  std::vector<std::string> mine(1000);
  auto make_q_frames = [&] {
    for (auto& frame : mine) frame = touchline(q, next_q++);
  };
  make_q_frames();
  std::size_t i = 0;
  for (auto _ : state) {
    g_pq_feed->on_market_data(2, mine[i].data(), mine[i].size());
    if (++i == mine.size()) {
      state.PauseTiming();
      make_q_frames();
      i = 0;
      state.ResumeTiming();
    }
  }
  state.counters["q_ticks_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["p_ticks"] = static_cast<double>(g_p_ticks.load() - p_before);
  // Every frame of Q is news: each reaches on_tick.
  state.counters["q_delivered_pct"] =
      100.0 * static_cast<double>(g_q_ticks.load() - q_before) / static_cast<double>(state.iterations());
  stop = true;
  for (auto& t : p_brokers) t.join();
}

}  // namespace

BENCHMARK_CAPTURE(BM_EngineRoad, touchline, Road{Shape::Touchline, 0, false})->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_EngineRoad, depth, Road{Shape::Depth, 0, false})->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_EngineRoad, touchline_one_broker, Road{Shape::Touchline, 0, false, true})->UseRealTime();
BENCHMARK_CAPTURE(BM_EngineRoad, depth_one_broker, Road{Shape::Depth, 0, false, true})->UseRealTime();
BENCHMARK_CAPTURE(BM_EngineRoad, touchline_consumer_1us, Road{Shape::Touchline, 1000, false})
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_EngineRoad, touchline_distinct_consumer_1us, Road{Shape::Touchline, 1000, true})
    ->Threads(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_QBesideSlowP, q_alone, "1018", false)->UseRealTime();
BENCHMARK_CAPTURE(BM_QBesideSlowP, q_1018_beside_slow_p, "1018", true)->UseRealTime();
BENCHMARK_CAPTURE(BM_QBesideSlowP, q_1004_beside_slow_p, "1004", true)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_feed = MergedFeed::create({idle_broker("alpha"), idle_broker("beta")});
  g_feed->on_tick = consume;
  g_feed->set_candle_callback({{60, true, true, 5}, {300, false, true, 5}, {900, false, false, 0}},
                              [](const CandleBatch&) {}, {{"NSE", 13500}, {"NFO", 13500}});
  g_feed->start();
  g_one_feed = MergedFeed::create({idle_broker("alone")});
  g_one_feed->on_tick = consume;
  g_one_feed->set_candle_callback({{60, true, true, 5}, {300, false, true, 5}, {900, false, false, 0}},
                                  [](const CandleBatch&) {}, {{"NSE", 13500}, {"NFO", 13500}});
  g_one_feed->start();
  g_pq_feed = MergedFeed::create({idle_broker("a"), idle_broker("b"), idle_broker("c")});
  g_pq_feed->on_tick = consume_p_slowly;
  g_pq_feed->start();
  benchmark::RunSpecifiedBenchmarks();
  for (auto* feed : {&g_feed, &g_one_feed, &g_pq_feed}) {
    (*feed)->stop();
    (*feed)->join_with_grace(5000);
    (*feed)->destroy_candles_and_sink();
    (*feed)->clear_callbacks();
    feed->reset();
  }
  benchmark::Shutdown();
  return 0;
}
