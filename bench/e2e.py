"""End to end: market-data frames over loopback TLS into Python, three ways.

A C++ sender (bench/e2e_sender) plays two brokers: after each login it writes
the same touchline frames (500 instruments, one feed-time second per round)
as fast as the connection takes them, then an end marker. In one run, on the
same frames:

  (a) a MergedFeed over both brokers delivering into a no-op on_tick;
  (b) the same feed through the asyncio tick queue, drained by an asyncio
      consumer on the main thread;
  (c) what a user would write instead: websockets + json on one asyncio
      loop, with the same parse, merge and candle rules written plainly.

Each builds 1- and 5-minute candles and counts the closed ones (the counts
must agree). The sender's own ceiling (counting clients in C++) and the
RapidJSON parse-only floor of bench_parse_floor are measured too.

Run: bash scripts/bench_e2e.sh [--frames N] [--rounds R]
"""

import argparse
import asyncio
import json
import os
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BROKERS = ("alpha", "beta")
TIMEFRAMES = [(60, False, False), (300, False, False)]  # (seconds, live, auto_finalize)
ANCHORS = {"NSE": 13500, "BSE": 13500, "NFO": 13500, "BFO": 13500, "MCX": 12600, "CDS": 12600, "BCD": 12600}


# ---- (c): the plain Python client --------------------------------------------

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_road import Road  # noqa: E402  (the same plain rules as the per-frame benchmark)


class PlainClient:
    """One asyncio loop, one websockets connection per broker, the feed's rules in plain Python."""

    def __init__(self, on_tick, on_candle):
        self.on_tick = on_tick
        self.road = Road(len(BROKERS), [(seconds, live) for seconds, live, _ in TIMEFRAMES], ANCHORS, on_candle)

    def handle(self, broker, text):
        frame = json.loads(text)
        if not isinstance(frame, dict):
            return None, frame
        t = frame.get("t")
        if t in ("tf", "tk"):
            tick = self.road.parse_doc(BROKERS.index(broker), broker, frame)
            if tick is not None:
                merged = self.road.merge(tick)
                if merged is not None:
                    self.road.on_tick(merged)
                    self.on_tick(merged)
        return t, frame

    async def session(self, broker, url, context):
        import websockets

        async with websockets.connect(url, ssl=context, max_size=16 * 1024 * 1024, compression=None) as ws:
            await ws.send(json.dumps({"t": "a", "uid": "user", "actid": "user", "accesstoken": "token",
                                      "source": "API"}).encode())
            async for message in ws:
                t, frame = self.handle(broker, message)
                if t == "om" and frame.get("end"):
                    return time.perf_counter()


def run_plain(port, ca_file):
    closed = 0

    def on_candle(candle):
        nonlocal closed
        closed += 1

    client = PlainClient(lambda tick: None, on_candle)
    context = ssl.create_default_context(cafile=ca_file)

    async def main():
        return await asyncio.gather(*(client.session(name, f"wss://127.0.0.1:{port}/token-{name}", context)
                                      for name in BROKERS))

    cpu, start = time.process_time(), time.perf_counter()
    ends = asyncio.run(main())
    return max(ends) - start, time.process_time() - cpu, closed, 0


# ---- (a) and (b): the feed ---------------------------------------------------

def new_feed(port, **kwargs):
    from korvane.feed_merge import Credentials, LogLevel, MergedFeed

    return MergedFeed([Credentials(name, f"wss://127.0.0.1:{port}/", "user", f"token-{name}",
                                   min_log_level=LogLevel.WARN) for name in BROKERS],
                      candle_timeframes=TIMEFRAMES, **kwargs)


class EndMarkers:
    """Counts the brokers' end markers, which arrive on their threads after all their frames."""

    def __init__(self, then=None):
        self.lock = threading.Lock()
        self.count = 0
        self.done = threading.Event()
        self.at = None
        self.then = then

    def on_order(self, broker, order):
        if order.get("end"):
            with self.lock:
                self.count += 1
                if self.count == len(BROKERS):
                    self.at = time.perf_counter()
                    self.done.set()
                    if self.then is not None:
                        self.then()


def finish(feed):
    feed.stop()
    feed.run(handle_signals=False)


def run_callback(port, timeout):
    closed = 0

    def on_candle(candle):
        nonlocal closed
        closed += 1

    feed = new_feed(port)
    markers = EndMarkers()
    cpu, start = time.process_time(), time.perf_counter()
    feed.start(on_tick=lambda tick: None, on_candle=on_candle, on_order=markers.on_order)
    if not markers.done.wait(timeout):
        finish(feed)
        raise RuntimeError("(a): the end markers did not arrive")
    elapsed, cpu = markers.at - start, time.process_time() - cpu
    finish(feed)
    return elapsed, cpu, closed, feed.dropped_ticks


def run_queue(port, timeout, capacity):
    closed = 0

    def on_candle(candle):
        nonlocal closed
        closed += 1

    feed = new_feed(port, tick_queue_capacity=capacity)
    sock = feed._enable_async_ticks()

    async def consume():
        loop = asyncio.get_running_loop()
        readable = asyncio.Event()
        markers = EndMarkers(lambda: loop.call_soon_threadsafe(readable.set))
        loop.add_reader(sock.fileno(), readable.set)
        pop, begin, end = feed._pop_tick, feed._begin_ticks_wait, feed._end_ticks_wait
        popped = 0
        cpu, start = time.process_time(), time.perf_counter()
        feed.start(on_candle=on_candle, on_order=markers.on_order)
        try:
            while True:
                # Everything a broker pushes comes before its end marker: once
                # both markers are in, an empty pop means the queue is drained.
                finished = markers.done.is_set()
                while pop() is not None:
                    popped += 1
                if finished:
                    return time.perf_counter() - start, time.process_time() - cpu, popped
                begin()
                if pop() is not None:
                    end()
                    popped += 1
                    continue
                readable.clear()
                if not markers.done.is_set():
                    await asyncio.wait_for(readable.wait(), timeout)
                while True:
                    try:
                        sock.recv(4096)
                    except BlockingIOError:
                        break
                end()
        finally:
            loop.remove_reader(sock.fileno())

    elapsed, cpu, popped = asyncio.run(consume())
    finish(feed)
    return elapsed, cpu, closed, feed.dropped_ticks


# ---- the run -----------------------------------------------------------------

def parse_floor(sender_dir):
    floor = os.path.join(sender_dir, "bench_parse_floor")
    out = subprocess.run([floor, "--benchmark_filter=BM_ParseOnly/touchline/500$", "--benchmark_repetitions=5",
                          "--benchmark_format=json"], capture_output=True, text=True, check=True).stdout
    runs = [b["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
            for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    return min(runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=200_000, help="frames per broker (default 200000)")
    parser.add_argument("--instruments", type=int, default=500)
    parser.add_argument("--rounds", type=int, default=3, help="runs of each way; the best is shown")
    parser.add_argument("--sender-dir", default=os.path.join(ROOT, "build", "bench", "bench"),
                        help="where e2e_sender and bench_parse_floor are")
    args = parser.parse_args()
    sender = os.path.join(args.sender_dir, "e2e_sender")
    total = args.frames * len(BROKERS)
    timeout = 120.0

    with tempfile.TemporaryDirectory(prefix="korvane-e2e-") as tmp:
        ca_file = os.path.join(tmp, "ca.pem")
        proc = subprocess.Popen([sender, "--frames", str(args.frames), "--instruments", str(args.instruments),
                                 "--ca", ca_file], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline().split()
            if len(line) != 2 or line[0] != "port":
                raise RuntimeError(f"e2e_sender did not start: {line}")
            port = int(line[1])
            os.environ["SSL_CERT_FILE"] = ca_file  # the feeds trust the sender's CA

            ways = [("(a) MergedFeed -> no-op on_tick", lambda: run_callback(port, timeout)),
                    ("(b) MergedFeed -> tick queue -> asyncio consumer",
                     lambda: run_queue(port, timeout, total + 1000)),
                    ("(c) plain Python: websockets + json + same rules", lambda: run_plain(port, ca_file))]
            results = {}
            for rnd in range(args.rounds):
                for name, run in ways:
                    results.setdefault(name, []).append(run())
                    print(f"round {rnd + 1}: {name}: {results[name][-1][0]:.3f} s", file=sys.stderr, flush=True)
        finally:
            proc.stdin.close()
            proc.wait(30)

    ceilings = []
    for _ in range(args.rounds):
        out = subprocess.run([sender, "--frames", str(args.frames), "--instruments", str(args.instruments),
                              "--ceiling", "--connections", str(len(BROKERS))],
                             capture_output=True, text=True, check=True).stdout.split()
        ceilings.append(float(out[out.index("frames_per_s") + 1]))
    floor_ns = parse_floor(args.sender_dir)

    print(f"\n{total:,} touchline frames ({args.frames:,} per broker, {len(BROKERS)} brokers, "
          f"{args.instruments} instruments), TLS loopback; best of {args.rounds} (median in brackets)")
    print(f"{'what':52s} {'frames/s':>22s} {'us/frame':>16s} {'CPU us/frame':>13s} {'closed candles':>15s}")
    rates = {}
    for name, runs in results.items():
        best = min(runs, key=lambda r: r[0])
        med = statistics.median(r[0] for r in runs)
        rates[name] = total / best[0]
        note = f" (dropped {best[3]})" if best[3] else ""
        print(f"{name:52s} {total / best[0]:>10,.0f} ({total / med:>9,.0f}) {1e6 * best[0] / total:>7.3f} "
              f"({1e6 * med / total:>6.3f}) {1e6 * best[1] / total:>13.3f} {best[2]:>15,}{note}")
    print(f"{'sender ceiling (C++ counting clients)':52s} {max(ceilings):>10,.0f} "
          f"({statistics.median(ceilings):>9,.0f}) {1e6 / max(ceilings):>7.3f}")
    print(f"{'RapidJSON parse-only floor (bench_parse_floor)':52s} {1e9 / floor_ns:>10,.0f} {'':11s} "
          f"{floor_ns / 1e3:>7.3f}")
    a, b, c = (rates[name] for name, _ in ways)
    print(f"\n(a) / (c) = {a / c:.1f}x messages/s (goal >= 6x); (b) / (c) = {b / c:.1f}x")
    print(f"(a) per frame = {1e9 / a / floor_ns:.2f}x the parse-only floor (goal <= 4x); "
          f"sender ceiling / (a) = {max(ceilings) / a:.1f}x")


if __name__ == "__main__":
    main()
