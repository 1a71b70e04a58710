// Representative broker frames for the benchmarks: touchline (~150 B) and
// five-level depth (~600 B) frames, numbers sent as strings, as brokers do.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace korvane::bench {

constexpr int kRounds = 25;  // one feed-time second per round
constexpr std::int64_t kStartFt = 1700000000;

enum class Shape { Touchline, Depth };

inline std::string make_frame(Shape shape, int instrument, int round, int broker) {
  char buf[1024];
  const double lp = 1000.0 + instrument % 97 + 0.05 * ((round * 7 + instrument) % 20);
  const long v = 100000L + round * 137L + instrument;
  const long ft = kStartFt + round;
  (void)broker;  // both brokers deliver the same market, as in production
  if (shape == Shape::Touchline) {
    std::snprintf(buf, sizeof buf,
                  R"({"t":"tf","e":"NSE","tk":"%d","lp":"%.2f","pc":"0.45","v":"%ld","bp1":"%.2f",)"
                  R"("sp1":"%.2f","bq1":"120","sq1":"80","ft":"%ld"})",
                  10000 + instrument, lp, v, lp - 0.05, lp + 0.05, ft);
  } else {
    int n = std::snprintf(buf, sizeof buf,
                          R"({"t":"df","e":"NFO","tk":"%d","lp":"%.2f","pc":"0.45","v":"%ld","o":"1000.00",)"
                          R"("h":"1100.00","l":"990.00","c":"1001.00","ap":"1020.35","ltq":"25","ltt":"10:15:02",)"
                          R"("tbq":"%d","tsq":"%d","oi":"%ld")",
                          40000 + instrument, lp, v, 5000 + round, 4000 + round, 200000L + round);
    for (int lvl = 1; lvl <= 5; ++lvl) {
      n += std::snprintf(buf + n, sizeof buf - n,
                         R"(,"bp%d":"%.2f","bq%d":"%d","bo%d":"%d","sp%d":"%.2f","sq%d":"%d","so%d":"%d")", lvl,
                         lp - 0.05 * lvl, lvl, 100 * lvl + round % 3, lvl, lvl + 1, lvl, lp + 0.05 * lvl, lvl,
                         90 * lvl, lvl, lvl + 2);
    }
    std::snprintf(buf + n, sizeof buf - n, R"(,"ft":"%ld"})", ft);
  }
  return buf;
}

struct Frames {
  std::vector<std::string> data;  // broker A then broker B per instrument and round
  double mean_size = 0;
};

// Frames for `instruments` instruments, both brokers in turn: with a few thousand, every
// instrument's state is cold in the cache when its next frame comes.
inline const Frames& frames(Shape shape, int instruments) {
  static std::map<std::pair<Shape, int>, Frames> cache;
  Frames& f = cache[{shape, instruments}];
  if (f.data.empty()) {
    std::size_t bytes = 0;
    for (int r = 0; r < kRounds; ++r)
      for (int i = 0; i < instruments; ++i)
        for (int b = 0; b < 2; ++b) {
          f.data.push_back(make_frame(shape, i, r, b));
          bytes += f.data.back().size();
        }
    f.mean_size = static_cast<double>(bytes) / f.data.size();
  }
  return f;
}

}  // namespace korvane::bench
