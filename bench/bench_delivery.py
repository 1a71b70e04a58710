"""Tick delivery into Python: ticks per second from one engine thread into a
no-op on_tick, next to building the same tick dicts with the interpreter lock
already held (the floor of the delivery).

Run with the package's environment: .venv/bin/python bench/bench_delivery.py
"""

import argparse
import statistics

from korvane import _bridge_probe as probe
from korvane.feed_merge import Credentials, MergedFeed

# The shapes of bench/frames.hpp: a touchline frame that parses into a
# 12-field tick, and a five-level depth frame.
TOUCHLINE = (b'{"t":"tf","e":"NSE","tk":"10001","lp":"1000.05","pc":"0.45","v":"100137",'
             b'"bp1":"1000.00","sp1":"1000.10","bq1":"120","sq1":"80","ft":"1700000001"}')
DEPTH = (b'{"t":"df","e":"NFO","tk":"40001","lp":"1000.05","pc":"0.45","v":"100137","o":"1000.00",'
         b'"h":"1100.00","l":"990.00","c":"1001.00","ap":"1020.35","ltq":"25","ltt":"10:15:02",'
         b'"tbq":"5001","tsq":"4001","oi":"200001"'
         + b"".join(b',"bp%d":"%.2f","bq%d":"%d","bo%d":"%d","sp%d":"%.2f","sq%d":"%d","so%d":"%d"'
                    % (n, 1000.0 - 0.05 * n, n, 100 * n, n, n + 1, n, 1000.05 + 0.05 * n, n, 90 * n, n, n + 2)
                    for n in range(1, 6))
         + b',"ft":"1700000001"}')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--ticks", type=int, default=500_000, help="ticks per round (depth: a fifth)")
    args = parser.parse_args()

    feed = MergedFeed([Credentials("b1", "wss://127.0.0.1:9/", "user", "token")])
    feed.on_tick = lambda tick: None

    print(f"{'shape':9s} {'fields':>6s} {'delivered':>14s} {'ns/tick':>8s} {'dict build':>11s} {'ratio':>6s}")
    for name, frame, count in (("touchline", TOUCHLINE, args.ticks), ("depth", DEPTH, max(1, args.ticks // 5))):
        fields = len(probe.frame_tick(frame))
        probe.deliver_ticks(feed, frame, count // 10)  # warm-up
        deliver, build = [], []
        for _ in range(args.rounds):
            deliver.append(probe.deliver_ticks(feed, frame, count) / count)
            build.append(probe.build_tick_dicts(frame, count) / count)
        # Shared machines are noisy: the fastest round is the best estimate
        # of the cost, the median what a run saw.
        best_d, best_b = min(deliver), min(build)
        print(f"{name:9s} {fields:6d} {1e3 / best_d:8.2f} M/s   {best_d:8.0f} {best_b:8.0f} ns {best_d / best_b:5.2f}x"
              f"   (medians: {1e3 / statistics.median(deliver):.2f} M/s, {statistics.median(deliver):.0f} ns,"
              f" {statistics.median(build):.0f} ns, {statistics.median(deliver) / statistics.median(build):.2f}x)")


if __name__ == "__main__":
    main()
