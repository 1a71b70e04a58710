"""A merged feed consumed from asyncio through the tick and candle queues.

    python examples/asyncio_consumer.py examples/accounts.toml

No callback runs on the engine's threads: they push into bounded queues, and
this event loop pops from them, woken by a loopback socket only when it waits.
"""

import asyncio
import signal
import sys

from korvane.feed_merge import FeedType, MergedFeed

from settings import load


async def consume(feed, sock, pop, begin_wait, end_wait, handle):
    """Drain, arm, pop once more, wait for the wake byte, disarm; again."""
    loop = asyncio.get_running_loop()
    readable = asyncio.Event()
    loop.add_reader(sock.fileno(), readable.set)
    try:
        while True:
            while (item := pop()) is not None:
                handle(item)
            begin_wait()
            item = pop()  # pushed between the last empty pop and the arming: no byte was sent
            if item is not None:
                end_wait()
                handle(item)
                continue
            readable.clear()
            await readable.wait()
            while True:
                try:
                    sock.recv(64)
                except BlockingIOError:
                    break
            end_wait()
    finally:
        loop.remove_reader(sock.fileno())


async def main(path):
    brokers, timeframes, timescale, touchline, snap_quote = load(path)
    feed = MergedFeed(brokers, candle_timeframes=timeframes or None, timescale=timescale)
    tick_sock = feed._enable_async_ticks()
    candle_sock = feed._enable_async_candles()
    counts = {"ticks": 0, "candles": 0}

    def on_tick(tick):
        counts["ticks"] += 1

    def on_candle(candle):
        counts["candles"] += 1
        closed = candle.get("previous") if "previous" in candle else candle
        if closed is not None:  # a live timeframe's batches also carry the candle in progress
            print("closed candle", closed)

    stopped = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stopped.set)

    feed.start(on_shutdown=lambda: loop.call_soon_threadsafe(stopped.set))
    if touchline:
        feed.subscribe(touchline)
    if snap_quote:
        feed.subscribe(snap_quote, FeedType.SnapQuote)  # the depth frames ("df", "dk")
    tasks = [
        asyncio.create_task(consume(feed, tick_sock, feed._pop_tick, feed._begin_ticks_wait,
                                    feed._end_ticks_wait, on_tick)),
        asyncio.create_task(consume(feed, candle_sock, feed._pop_candle, feed._begin_candles_wait,
                                    feed._end_candles_wait, on_candle)),
    ]
    while not stopped.is_set():
        try:
            await asyncio.wait_for(stopped.wait(), 1.0)
        except TimeoutError:
            print(f"ticks {counts['ticks']}, candle batches {counts['candles']}, "
                  f"dropped {feed.dropped_ticks}/{feed.dropped_candles}", flush=True)
    feed.stop()
    await asyncio.to_thread(feed.run, False)  # waits for every broker, then joins
    for task in tasks:
        task.cancel()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "examples/accounts.toml"))
