// The engine's road: frames fed to MergedFeed::on_market_data from two broker
// threads at once (empty on_tick, three candle timeframes), against one
// thread alone. Thread "alpha" delivers the same frames in both runs (every
// one news to the merge); "beta" delivers the same market a moment later
// (mostly repeats). alpha's time per frame alone and next to beta shows what
// sharing the feed and candle mutexes (and the caches) costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frames.hpp"
#include "engine/merged_feed.hpp"

using namespace korvane::merge;
using namespace korvane::bench;

namespace {

std::shared_ptr<MergedFeed> g_feed;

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

void BM_EngineRoad(benchmark::State& state, Shape shape) {
  const int broker = state.thread_index();
  const Frames& all = frames(shape, 2000);
  std::vector<std::string> mine;
  for (std::size_t i = static_cast<std::size_t>(broker); i < all.data.size(); i += 2) mine.push_back(all.data[i]);
  // Each run starts past every feed time an earlier run delivered.
  static std::atomic<long> epoch{0};
  if (broker == 0) epoch += 1000;
  advance_feed_time(mine, epoch.load() + 0);
  std::size_t i = 0;
  std::chrono::steady_clock::duration paused{};
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    g_feed->on_market_data(static_cast<std::size_t>(broker), mine[i].data(), mine[i].size());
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
}

}  // namespace

BENCHMARK_CAPTURE(BM_EngineRoad, touchline, Shape::Touchline)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_EngineRoad, depth, Shape::Depth)->Threads(1)->Threads(2)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_feed = MergedFeed::create({idle_broker("alpha"), idle_broker("beta")});
  g_feed->on_tick = [](const FieldMap&) {};
  g_feed->set_candle_callback({{60, true, true, 5}, {300, false, true, 5}, {900, false, false, 0}},
                              [](const CandleBatch&) {}, {{"NSE", 13500}, {"NFO", 13500}});
  g_feed->start();
  benchmark::RunSpecifiedBenchmarks();
  g_feed->stop();
  g_feed->join_with_grace(5000);
  g_feed->destroy_candles_and_sink();
  g_feed->clear_callbacks();
  g_feed.reset();
  benchmark::Shutdown();
  return 0;
}
