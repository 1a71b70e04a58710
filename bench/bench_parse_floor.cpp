// The parse-only floor the tick road is measured against: a plain RapidJSON
// parse of the road's frames into a new document each. A binary of its own,
// so that its code and its placement stay the same whatever the road's code
// becomes (the same loop moved by up to 20% between road builds when both
// shared one binary).
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>

#include "frames.hpp"

using namespace korvane::bench;

namespace {

void BM_ParseOnly(benchmark::State& state, Shape shape) {
  const Frames& f = frames(shape, static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& s = f.data[i];
    rapidjson::Document d;  // a new document per frame: the floor
    d.Parse(s.data(), s.size());
    benchmark::DoNotOptimize(d.IsObject());
    if (++i == f.data.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.mean_size));
  state.counters["frame_bytes"] = f.mean_size;
}

}  // namespace

BENCHMARK_CAPTURE(BM_ParseOnly, touchline, Shape::Touchline)->Arg(2000)->Arg(500);
BENCHMARK_CAPTURE(BM_ParseOnly, depth, Shape::Depth)->Arg(2000)->Arg(500);

BENCHMARK_MAIN();
