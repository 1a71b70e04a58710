"""Ticks per second from one engine thread into Python through the asyncio tick
queue, next to the callback path, with the Python main thread idle and with
it busy in a CPU-bound loop.

The queue's consumer is an asyncio loop on a thread of its own that follows
the wake-up protocol and converts every tick it pops (each pop builds the
tick dict); the callback path builds the same dict for a counting on_tick.
The engine thread delivers a 12-field touchline tick as fast as it can (or at
--rate), for --seconds. "stalled" is the share of its time spent in
hand-overs that took over 100 us, where waits for the interpreter lock show
(on a loaded machine, so do the scheduler's preemptions); "slowest" is its
longest single hand-over.

Run with the package's environment: .venv/bin/python bench/bench_queues.py
"""

import argparse
import asyncio
import statistics
import threading
import time

from korvane import _bridge_probe as probe
from korvane.feed_merge import Credentials, MergedFeed

# The touchline frame of bench/bench_delivery.py: it parses into a 12-field tick.
TOUCHLINE = (b'{"t":"tf","e":"NSE","tk":"10001","lp":"1000.05","pc":"0.45","v":"100137",'
             b'"bp1":"1000.00","sp1":"1000.10","bq1":"120","sq1":"80","ft":"1700000001"}')


def new_feed():
    return MergedFeed([Credentials("b1", "wss://127.0.0.1:9/", "user", "token")])


class QueueConsumer:
    """Drains the tick queue on its own asyncio loop: drain, arm, pop once
    more, wait for the socket, read every datagram, disarm."""

    def __init__(self, feed, sock):
        self.feed = feed
        self.sock = sock
        self.received = 0
        self.total = None  # set once the engine thread is done
        self.last_at = None  # when the last tick was converted
        self.ready = threading.Event()

    def _done(self):
        return self.total is not None and self.received + self.feed.dropped_ticks >= self.total

    async def run(self):
        feed, sock = self.feed, self.sock
        pop = feed._pop_tick
        loop = asyncio.get_running_loop()
        readable = asyncio.Event()
        loop.add_reader(sock.fileno(), readable.set)
        self.ready.set()
        try:
            while True:
                n = 0
                while (tick := pop()) is not None:
                    n += 1
                if n:
                    self.received += n
                    self.last_at = time.perf_counter()
                if self._done():
                    break
                feed._begin_ticks_wait()
                if pop() is not None:
                    feed._end_ticks_wait()
                    self.received += 1
                    self.last_at = time.perf_counter()
                    continue
                try:
                    # The timeout only lets the loop notice the end of the run.
                    await asyncio.wait_for(readable.wait(), 0.05)
                except TimeoutError:
                    pass
                readable.clear()
                while True:
                    try:
                        sock.recv(64)
                    except BlockingIOError:
                        break
                feed._end_ticks_wait()
        finally:
            loop.remove_reader(sock.fileno())


def spin(stop):
    """Pure-Python work that holds the interpreter lock between switches."""
    x = 0
    while not stop.is_set():
        for i in range(1000):
            x += i
    return x


def run_once(path, busy, args):
    feed = new_feed()
    received = 0
    consumer = consumer_thread = None
    if path == "callback":
        def on_tick(tick):
            nonlocal received
            received += 1
        feed.on_tick = on_tick
    else:
        consumer = QueueConsumer(feed, feed._enable_async_ticks())
        consumer_thread = threading.Thread(target=asyncio.run, args=(consumer.run(),))
        consumer_thread.start()
        consumer.ready.wait()

    result = {}
    stop = threading.Event()

    def engine():
        result["times"] = probe.deliver_ticks_timed(feed, TOUCHLINE, args.ticks, args.rate, args.seconds)
        stop.set()

    engine_thread = threading.Thread(target=engine)
    started = time.perf_counter()
    engine_thread.start()
    if busy:
        spin(stop)
    else:
        stop.wait()
    engine_thread.join()
    delivered, elapsed_ns, longest_ns, slow, slow_ns = result["times"]
    if consumer is None:
        into_python = received / (elapsed_ns / 1e9)
        dropped = 0
    else:
        consumer.total = delivered
        consumer_thread.join()
        received = consumer.received
        into_python = received / (consumer.last_at - started)
        dropped = feed.dropped_ticks
    return {"into": into_python, "engine": delivered / (elapsed_ns / 1e9), "longest": longest_ns,
            "stalled": slow_ns / elapsed_ns, "received": received, "dropped": dropped}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=2.0, help="engine thread run time per round")
    parser.add_argument("--ticks", type=int, default=50_000_000, help="most ticks per round")
    parser.add_argument("--rate", type=float, default=0, help="ticks/s the engine thread offers (0: flat out)")
    args = parser.parse_args()

    print(f"engine thread: {'flat out' if not args.rate else f'{args.rate:,.0f} ticks/s'}, "
          f"{args.seconds:g} s per round, best (median) of {args.rounds} rounds")
    print(f"{'path':9s} {'main thread':11s} {'into Python':>22s} {'engine thread':>22s} "
          f"{'stalled':>8s} {'slowest':>10s} {'converted':>10s} {'dropped':>10s}")
    for path in ("callback", "queue"):
        for busy in (False, True):
            runs = [run_once(path, busy, args) for _ in range(args.rounds)]
            best = max(runs, key=lambda r: r["into"])

            def rate(key):
                return (f"{best[key] / 1e6:7.3f} M/s ({statistics.median(r[key] for r in runs) / 1e6:7.3f})")

            print(f"{path:9s} {'busy' if busy else 'idle':11s} {rate('into'):>22s} {rate('engine'):>22s} "
                  f"{best['stalled'] * 100:7.2f}% {best['longest'] / 1e6:7.2f} ms "
                  f"{best['received']:10d} {best['dropped']:10d}")


if __name__ == "__main__":
    main()
