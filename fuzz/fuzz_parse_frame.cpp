// libFuzzer harness: any bytes a broker sends go through the frame parser,
// and what it accepts through the merge and the candle builder.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "merge/candle_builder.hpp"
#include "merge/frame_parser.hpp"
#include "merge/tick_merge.hpp"

using namespace korvane::merge;

namespace {

struct State {
  std::string names[2] = {"alpha", "beta"};
  InstrumentStates states[2];
  BrokerClock clocks[2];
  MergeRecords records;
  CandleBuilder builder{{{60, true, true, 2}, {420, false, true, 0}, {0, true, false, 0}, {86400 * 3, true, false, 0}},
                        [](const CandleBatch& b) {
                          volatile double sink = 0;
                          for (const Candle& c : b) sink = sink + c.close + static_cast<double>(c.volume);
                        },
                        {{"NSE", 13500}, {"MCX", -5}}};
  std::size_t frames = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static State* state = new State;
  if (++state->frames % 10000 == 0) {  // keep memory bounded over long runs
    delete state;
    state = new State;
  }
  const char* bytes = reinterpret_cast<const char*>(data);
  (void)parse_double(bytes, size);
  (void)text_to_integer(std::string_view(bytes, size));

  const int broker = size > 0 ? data[0] & 1 : 0;
  FeedTimeLimit limit;
  // The input picks what the parser trusts: everything, feed times up to a
  // fixed clock of this machine's, or what the broker's own clock bears out
  // (as the engine parses), at a clock near the frames' or far from them.
  const bool by_clock = size > 1 && (data[1] & 4) != 0;
  if (size > 1 && (data[1] & 2) != 0) limit.max_trusted_ft = 1'700'000'003;
  if (by_clock) {
    limit.clock = &state->clocks[broker];
    limit.now = (data[1] & 8) != 0 ? 1'700'000'000 : 0;
  }
  auto parsed = parse_frame(state->names[broker], state->states[broker], bytes, size, &limit);
  if (!parsed) return 0;
  // And this machine's clock for the merge and the candles: near the frame's
  // feed time or far from it.
  const std::int64_t now = by_clock ? limit.now : size > 1 && (data[1] & 1) != 0 ? limit.ft : 0;
  const std::int64_t max_trusted_ft =
      now > std::numeric_limits<std::int64_t>::max() - kTrustedFeedTimeAheadS ? now : now + kTrustedFeedTimeAheadS;
  std::optional<TrustedFeedTime> trusted;
  TickSource source{static_cast<std::uint32_t>(broker), limit.ft_sent, now};
  if (by_clock) source.max_trusted_ft = limit.max_trusted_ft;
  auto merged = merge_tick(state->records, false, std::move(*parsed), source, &trusted);
  if (merged) {
    if (by_clock) {
      state->builder.on_tick(*merged, CandleTime{now, limit.max_trusted_ft, trusted, limit.estimate});
    } else {
      state->builder.on_tick(*merged, max_trusted_ft, trusted);
    }
    if (auto ft = get_integer(*merged, "ft")) state->builder.finalize_due(*ft);
  }
  return 0;
}
