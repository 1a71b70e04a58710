// The per-frame road every broker thread runs: parse_frame -> merge_tick ->
// CandleBuilder::on_tick (its parse-only floor is bench_parse_floor).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "merge/candle_builder.hpp"
#include "merge/frame_parser.hpp"
#include "merge/tick_merge.hpp"
#include "frames.hpp"

using namespace korvane::merge;
using namespace korvane::bench;

namespace {

// What the engine keeps: per-broker parse state, the merge tables and a
// candle builder with three timeframes (one of them live).
struct Road {
  std::string names[2] = {"alpha", "beta"};
  InstrumentStates states[2];
  BrokerClock clocks[2];
  std::int64_t now = 0;  // the frames' latest feed time stands in for this machine's clock
  MergeRecords records;
  std::size_t candles = 0;
  std::size_t ticks = 0;
  CandleBuilder builder{{{60, true, true, 5}, {300, false, true, 5}, {900, false, false, 0}},
                        [this](const CandleBatch& b) { candles += b.size(); },
                        {{"NSE", 13500}, {"NFO", 13500}}};

  int stages = 3;  // how far down the road a frame goes: 1 parse, 2 merge, 3 candles

  // Parses as the engine does, with the broker's clock.
  std::optional<FieldMap> parse(int broker, const std::string& bytes, FeedTimeLimit& limit) {
    limit.clock = &clocks[broker];
    limit.now = now;
    auto parsed = parse_frame(names[broker], states[broker], bytes.data(), bytes.size(), &limit);
    if (parsed && limit.ft > now) now = limit.ft;
    return parsed;
  }
  static TickSource source_of(int broker, const FeedTimeLimit& limit) {
    return TickSource{static_cast<std::uint32_t>(broker), limit.ft_sent, limit.now, limit.max_trusted_ft};
  }
  static CandleTime time_of(const FeedTimeLimit& limit, std::optional<TrustedFeedTime> trusted) {
    return CandleTime{limit.now, limit.max_trusted_ft, trusted, limit.estimate};
  }

  void frame(int broker, const std::string& bytes) {
    FeedTimeLimit limit;
    auto parsed = parse(broker, bytes, limit);
    if (!parsed || stages < 2) return;
    std::optional<TrustedFeedTime> trusted;
    auto merged = merge_tick(records, false, std::move(*parsed), source_of(broker, limit), &trusted);
    if (!merged || stages < 3) return;
    builder.on_tick(*merged, time_of(limit, trusted));
    ++ticks;
  }
};

void report(benchmark::State& state, const Frames& f) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.mean_size));
  state.counters["frame_bytes"] = f.mean_size;
}

void BM_Road(benchmark::State& state, Shape shape, int stages) {
  const Frames& f = frames(shape, static_cast<int>(state.range(0)));
  auto road = std::make_unique<Road>();
  road->stages = stages;
  std::size_t i = 0;
  std::size_t ticks = 0;
  for (auto _ : state) {
    road->frame(static_cast<int>(i & 1), f.data[i]);
    if (++i == f.data.size()) {
      // Feed times would now go backwards: start over with fresh state.
      state.PauseTiming();
      ticks += road->ticks;
      road = std::make_unique<Road>();
      road->stages = stages;
      i = 0;
      state.ResumeTiming();
    }
  }
  report(state, f);
  state.counters["merged_per_frame"] =
      static_cast<double>(ticks + road->ticks) / static_cast<double>(state.iterations());
}

// Merge and candles alone, on ticks parsed beforehand: the two stages after
// the parser, without its cost and noise.
void BM_MergeCandles(benchmark::State& state, Shape shape) {
  const Frames& f = frames(shape, static_cast<int>(state.range(0)));
  struct Parsed {
    FieldMap tick;
    TickSource source;
    FeedTimeLimit limit;
  };
  std::vector<Parsed> ticks;
  {
    Road parser;
    for (std::size_t i = 0; i < f.data.size(); ++i) {
      const int b = static_cast<int>(i & 1);
      FeedTimeLimit limit;
      auto parsed = parser.parse(b, f.data[i], limit);
      if (parsed) ticks.push_back({std::move(*parsed), Road::source_of(b, limit), limit});
    }
  }
  auto road = std::make_unique<Road>();
  std::size_t i = 0;
  for (auto _ : state) {
    std::optional<TrustedFeedTime> trusted;
    auto merged = merge_tick(road->records, false, ticks[i].tick, ticks[i].source, &trusted);
    if (merged) road->builder.on_tick(*merged, Road::time_of(ticks[i].limit, trusted));
    if (++i == ticks.size()) {
      state.PauseTiming();
      road = std::make_unique<Road>();
      i = 0;
      state.ResumeTiming();
    }
  }
  report(state, f);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Road, touchline, Shape::Touchline, 3)->Arg(2000)->Arg(500);
BENCHMARK_CAPTURE(BM_Road, depth, Shape::Depth, 3)->Arg(2000)->Arg(500);
// The road cut short after parsing, and after merging: where the time goes.
BENCHMARK_CAPTURE(BM_Road, touchline_parse, Shape::Touchline, 1)->Arg(2000);
BENCHMARK_CAPTURE(BM_Road, touchline_parse_merge, Shape::Touchline, 2)->Arg(2000);
BENCHMARK_CAPTURE(BM_Road, depth_parse, Shape::Depth, 1)->Arg(2000);
BENCHMARK_CAPTURE(BM_Road, depth_parse_merge, Shape::Depth, 2)->Arg(2000);
// Merge and candles without the parser (depth at 500 instruments: the parsed
// ticks of 2000 would take some 200 MB).
BENCHMARK_CAPTURE(BM_MergeCandles, touchline, Shape::Touchline)->Arg(2000)->Arg(16);
BENCHMARK_CAPTURE(BM_MergeCandles, depth, Shape::Depth)->Arg(500)->Arg(16);

namespace {

// With KORVANE_BENCH_FRAMES=DIR the frames are also written to DIR, one file
// per shape and size, one frame per line, for bench/python_road.py.
void dump_frames(const char* dir) {
  for (Shape shape : {Shape::Touchline, Shape::Depth}) {
    for (int n : {2000, 500}) {
      const std::string path =
          std::string(dir) + "/" + (shape == Shape::Touchline ? "touchline" : "depth") + "_" + std::to_string(n) + ".txt";
      std::FILE* out = std::fopen(path.c_str(), "w");
      if (out == nullptr) {
        std::perror(path.c_str());
        continue;
      }
      for (const std::string& frame : frames(shape, n).data) std::fprintf(out, "%s\n", frame.c_str());
      std::fclose(out);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("KORVANE_BENCH_FRAMES"); dir != nullptr && *dir != '\0') dump_frames(dir);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
