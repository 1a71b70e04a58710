"""A merged feed over real broker accounts, with callbacks.

    python examples/real_accounts.py examples/accounts.toml

Ticks and candles are summarised once a second; Ctrl-C stops the feed cleanly.
Tokens come from the environment variables the accounts file names; they are
never printed.
"""

import sys
import threading
import time

from korvane.feed_merge import FeedType, MergedFeed

from settings import load


# Callbacks of different brokers run on different threads: print() writes the
# text and the line end apart, so two brokers' lines could run together.
_print_lock = threading.Lock()


def say(text):
    with _print_lock:
        print(text, flush=True)


def main(path):
    brokers, timeframes, timescale, touchline, snap_quote = load(path)
    feed = MergedFeed(brokers, candle_timeframes=timeframes or None, timescale=timescale)
    counts = {"ticks": 0, "candles": 0}
    last = {}
    # Per broker: logged in now, ever logged in, failed attempts since the
    # last session, and when that was last said.
    links = {}

    def on_tick(tick):
        counts["ticks"] += 1
        if "lp" in tick:
            last[f"{tick['e']}|{tick['tk']}"] = tick["lp"]

    def on_candle(candle):
        counts["candles"] += 1

    def on_open(broker, message):
        links[broker] = {"up": True, "ever": True, "failed": 0, "said": None}
        say(f"{broker}: logged in")

    def on_close(broker):
        # Comes when a session ends, and after every failed attempt to start
        # one: about twice a second while a broker cannot be reached. Said
        # once, then every 30 s; the [korvane] log lines say why it failed.
        link = links.setdefault(broker, {"up": False, "ever": False, "failed": 0, "said": None})
        if link["up"]:
            link.update(up=False, said=time.monotonic())
            say(f"{broker}: session ended")
            return
        link["failed"] += 1
        if link["said"] is None or time.monotonic() - link["said"] >= 30:
            link["said"] = time.monotonic()
            state = "still not connected" if link["ever"] else "not connected yet"
            count = f" ({link['failed']} failed attempts so far)" if link["failed"] > 1 else ""
            say(f"{broker}: {state}, retrying{count}")

    def on_error(broker, message):
        say(f"{broker}: error {message}")

    def report():
        while True:
            time.sleep(1)
            prices = ", ".join(f"{k}={v}" for k, v in list(last.items())[:5])
            say(f"ticks {counts['ticks']}, candle batches {counts['candles']}; {prices}")

    feed.start(on_tick=on_tick, on_candle=on_candle, on_open=on_open, on_close=on_close, on_error=on_error)
    if touchline:
        feed.subscribe(touchline)
    if snap_quote:
        feed.subscribe(snap_quote, FeedType.SnapQuote)
    threading.Thread(target=report, daemon=True).start()
    try:
        feed.run()  # until Ctrl-C, SIGTERM, or every broker giving up for good
    except KeyboardInterrupt:
        say("stopped")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "examples/accounts.toml")
