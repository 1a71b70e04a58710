"""A first feed: two stand-in brokers on this machine, one merged feed, and
every tick and candle printed as it arrives.

    python first_feed.py PATH_OF_THE_CLONE

The stand-ins are the repository's standin/ package (it needs `websockets`
and `trustme`); the feed is the installed korvane. Run it from any folder but
the repository's root.
"""

import sys
import time

sys.path.append(sys.argv[1] if len(sys.argv) > 1 else ".")  # for standin/

from korvane.feed_merge import Credentials, MergedFeed
from standin import StandinBroker, TestCA

# The frames are stamped as a broker stamps them, never ahead of this
# machine's clock: T0 is the latest 5-minute mark with T0 + 310 (the last NFO
# frame) not in the future, so the NFO frames are up to ten minutes old.
now = int(time.time())
T0 = (now - 310) // 300 * 300


def send(broker, frame):
    # One frame at a time, so that the output comes in this order.
    broker.send(frame)
    broker.wait_drained()
    time.sleep(0.2)


ca = TestCA()
ca.trust_in_environment()  # before start(): the feed trusts the stand-ins' CA
with StandinBroker(ca, name="alpha") as alpha, StandinBroker(ca, name="beta") as beta:
    feed = MergedFeed(
        [Credentials("alpha", alpha.endpoint, "U1", "token-a"),
         Credentials("beta", beta.endpoint, "U2", "token-b")],
        # (seconds, live, auto_finalize[, grace]): a 1-minute candle is finalised by the
        # clock 900 s after its end, so the NFO frames' candles are closed by ticks.
        candle_timeframes=[(60, True, True, 900), (300, False, False)],
    )
    feed.start(on_tick=lambda tick: print("tick  ", tick),
               on_candle=lambda candle: print("candle", candle))
    if not feed.wait_connected(timeout=10):
        sys.exit("the feed did not log in to both stand-ins")
    feed.subscribe(["NFO|35001", "NSE|2885"])

    snapshot = {"t": "tk", "e": "NFO", "tk": "35001", "ts": "NIFTY-FUT", "lp": "22015.50",
                "v": "1200", "oi": "98000", "ft": str(T0 + 5)}
    send(alpha, snapshot)
    send(beta, snapshot)  # the same from the other broker: no tick
    update = {"t": "tf", "e": "NFO", "tk": "35001", "lp": "22017.00", "v": "1350", "ft": str(T0 + 20)}
    send(beta, update)
    send(alpha, update)  # no tick
    send(alpha, {"t": "tf", "e": "NFO", "tk": "35001", "lp": "22010.25", "v": "1500", "oi": "98300",
                 "ft": str(T0 + 65)})  # a new minute: the first 1-minute candle closes
    send(alpha, {"t": "tf", "e": "NFO", "tk": "35001", "lp": "22031.00", "v": "1720", "ft": str(T0 + 310)})
    # A depth frame from an hour ago: its 1-minute candle is finalised by the clock.
    send(beta, {"t": "df", "e": "NSE", "tk": "2885", "lp": "2950.10", "v": "40", "bp1": "2950.05",
                "bq1": "12", "sp1": "2950.20", "sq1": "30", "ltt": "10:14:59", "ft": str(T0 - 3600)})
    time.sleep(2)  # the candle thread looks once a second
    feed.stop()
    feed.run(handle_signals=False)  # waits for every broker to shut down
