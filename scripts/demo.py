"""The whole system on this machine, with nothing to set up by hand.

Two local TLS stand-in brokers stream one synthetic market (a few hundred NSE
and NFO instruments: random-walk prices, rising volume, open interest). Both
carry it, each with its own jitter; each also misses some ticks, and the second
one is sometimes late. One MergedFeed over both merges their ticks, builds 1-
and 5-minute candles and stores the closed ones in a throw-away PostgreSQL.

The synthetic market's clock runs faster than the wall clock (--speed), so
that candles close within the demo. It replays a stretch of the past: it
starts --seconds x (--speed - 1) seconds back (at most a year), so that it
reaches this machine's clock only as the run ends, and it never runs ahead of
it (a broker's feed time ahead of this machine's clock would be reported, and
refused beyond ten minutes). A status line is printed every second; after
--seconds (or Ctrl-C) the feed stops, and the stored candles are read back
from PostgreSQL. Then the demo checks its own stream against the market it
made (demo_check.py): merged ticks whose "v" fell, trades delivered twice,
stored candles that differ from the market's.

Exit status: 0 after a full run, 130 when Ctrl-C ended it (a Ctrl-C once only
the report and the clean-up are left is ignored); 2 for a bad argument; 3
when the check found a fault it cannot explain; 1 when the market or the
set-up failed; SIGTERM and SIGHUP end it by that signal, once the stand-ins,
the database and the temporary files are gone.
"""

import argparse
import datetime
import math
import os
import random
import signal
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.append(ROOT)  # for standin/; an installed korvane comes first
sys.path.append(os.path.dirname(os.path.abspath(__file__)))  # for demo_check, also when loaded by path

from korvane.feed_merge import Credentials, LogLevel, MergedFeed, TimescaleConfig  # noqa: E402
from standin import PgCluster, StandinBroker, TestCA  # noqa: E402
from demo_check import ANCHORS, StreamCheck, stored_candles  # noqa: E402

# (seconds, live, auto_finalize). Not finalised by the clock: the market's
# feed times lie in the past, where every candle's time is already up, so
# the candle thread would close each one as it opens. A tick of the next
# bucket closes it, as for a broker replaying a past day.
TIMEFRAMES = [(60, True, False), (300, False, False)]
BROKERS = ("alpha", "beta")
# The ranges the demo was tried over. At a higher rate the stand-ins fall
# behind and the frames pile up in them; at MAX_SPEED an instrument's ticks
# already fall into a 1-minute bucket each.
MAX_RATE = 10_000
MAX_INSTRUMENTS = 10_000
MAX_SPEED = 3600
# The market's clock starts at most this far back.
MAX_REPLAY_SECONDS = 365 * 86400
# Exit status when the stream check finds a fault it cannot explain.
CHECK_FAILED = 3


class Instrument:
    __slots__ = ("exchange", "token", "symbol", "price", "volume", "oi")

    def __init__(self, exchange, token, symbol, price, oi):
        self.exchange = exchange
        self.token = token
        self.symbol = symbol
        self.price = price
        self.volume = 0
        self.oi = oi

    @property
    def key(self):
        return f"{self.exchange}|{self.token}"


def make_market(count, rng):
    """`count` instruments, about two thirds NSE equities and the rest NFO futures."""
    market = []
    for i in range(count):
        if i % 3 == 2:
            market.append(Instrument("NFO", str(35000 + i), f"SYM{i:03d}FUT", rng.uniform(100, 3000),
                                     rng.randrange(10_000, 2_000_000, 50)))
        else:
            market.append(Instrument("NSE", str(1000 + i), f"SYM{i:03d}-EQ", rng.uniform(50, 3000), 0))
    return market


def market_start(now, seconds, speed):
    """The feed time a market clock `speed` times faster than this machine's
    starts from, so that it reaches `now` + `seconds` as a run of `seconds`
    ends: that far back, or at most MAX_REPLAY_SECONDS."""
    return now - min(max(0.0, seconds * (speed - 1)), MAX_REPLAY_SECONDS)


class Market(threading.Thread):
    """Moves the synthetic market and sends each tick to the brokers that carry it.

    Its clock runs `speed` times faster than `clock` (this machine's), from
    far enough back to reach this machine's time only after `seconds`; it
    never passes it (a run that lasts longer goes on at this machine's time).
    """

    def __init__(self, instruments, brokers, speed, rate, rng, seconds=30.0, clock=time.time, check=None,
                 beta_in_order=False):
        super().__init__(name="market", daemon=True)
        self.instruments = instruments
        self.brokers = brokers
        self.speed = speed
        self.rate = rate  # ticks per wall-clock second, whole market
        self.rng = rng
        self.seconds = seconds
        self.clock = clock
        self.sent = {name: 0 for name in BROKERS}
        # Market ticks made and sent (each to the brokers that carry it), and
        # over which stretch of this machine's monotonic clock.
        self.ticks = 0
        self.began = self.ended = None
        self.stop_event = threading.Event()
        self.failure = None  # what ended the thread early, if anything did
        self.check = check  # told of every frame made and handed to a broker
        self.beta_in_order = beta_in_order  # beta neither reorders nor delays (to try the check)
        self.start_clock()

    def start_clock(self):
        self.started_wall = self.clock()
        self.started_feed = market_start(self.started_wall, self.seconds, self.speed)

    def feed_time(self):
        now = self.clock()
        return int(min(self.started_feed + (now - self.started_wall) * self.speed, now))

    def snapshot(self, inst):
        frame = {"t": "tk", "e": inst.exchange, "tk": inst.token, "ts": inst.symbol,
                 "lp": f"{inst.price:.2f}", "v": str(inst.volume), "ft": str(self.feed_time())}
        if inst.oi:
            frame["oi"] = str(inst.oi)
        return frame

    def step(self, inst):
        inst.price = max(1.0, inst.price * (1 + self.rng.gauss(0, 0.0008)))
        inst.volume += self.rng.randrange(1, 500)
        frame = {"t": "tf", "e": inst.exchange, "tk": inst.token,
                 "lp": f"{inst.price:.2f}", "v": str(inst.volume), "ft": str(self.feed_time())}
        if inst.oi:
            inst.oi = max(0, inst.oi + self.rng.randrange(-500, 600, 50))
            frame["oi"] = str(inst.oi)
        return frame

    def run(self):
        try:
            self.send_market()
        except Exception as error:
            self.failure = error  # the run ends with it; the traceback goes to standard error
            raise
        finally:
            self.ended = time.monotonic()

    def ticks_per_second(self):
        """The rate the market's ticks were sent at, measured: the pacing
        below sends less than asked for, and the more the higher the rate."""
        if self.began is None:
            return 0.0
        seconds = (self.ended or time.monotonic()) - self.began
        return self.ticks / seconds if seconds > 0 else 0.0

    def send_market(self):
        self.start_clock()  # the run's length counts from its first frame
        self.began = time.monotonic()
        alpha, beta = self.brokers
        # One snapshot of the market, relayed by both brokers: made per broker,
        # the second would carry a later feed time (the market's clock runs on
        # between the two), and be another frame than the one counted.
        snapshots = [self.snapshot(inst) for inst in self.instruments]
        if self.check:
            self.check.generated([(frame, len(BROKERS)) for frame in snapshots])
        for name, broker in zip(BROKERS, self.brokers):
            if self.check:
                self.check.handed(name, snapshots)
            broker.send(*snapshots)
            self.sent[name] += len(snapshots)
        late = []  # beta's delayed frames: (due time, frame)
        batch = max(1, self.rate // 50)
        while not self.stop_event.wait(0.02):
            to_alpha, to_beta, made = [], [], []
            for _ in range(batch):
                frame = self.step(self.rng.choice(self.instruments))
                self.ticks += 1
                copies = 0
                # Each broker misses some ticks; beta is sometimes late.
                if self.rng.random() < 0.93:
                    to_alpha.append(frame)
                    copies += 1
                if self.rng.random() < 0.93:
                    copies += 1
                    if self.rng.random() < 0.05 and not self.beta_in_order:
                        late.append((time.monotonic() + self.rng.uniform(0.05, 0.5), frame))
                    else:
                        to_beta.append(frame)
                made.append((frame, copies))
            now = time.monotonic()
            to_beta.extend(f for due, f in late if due <= now)
            late = [(due, f) for due, f in late if due > now]
            if not self.beta_in_order:
                self.rng.shuffle(to_beta)  # jitter: beta's order differs a little
            if self.check:
                self.check.generated(made)
                self.check.handed("alpha", to_alpha)
                self.check.handed("beta", to_beta)
            if to_alpha:
                alpha.send(*to_alpha)
                self.sent["alpha"] += len(to_alpha)
            if to_beta:
                beta.send(*to_beta)
                self.sent["beta"] += len(to_beta)


class Counters:
    """What the feed delivered, each counted where it arrives."""

    def __init__(self):
        self.lock = threading.Lock()
        self.check = StreamCheck([seconds for seconds, _, _ in TIMEFRAMES], BROKERS)
        self.ticks = 0
        self.candles_closed = 0
        self.warnings = []

    def on_tick(self, tick):
        self.ticks += 1  # called under the interpreter lock; one broker thread at a time
        self.check.on_tick(tick)

    def on_candle(self, candle):
        if "previous" in candle:
            closed = candle["previous"] is not None
        else:
            closed = 1  # a plain candle dict is a closed candle of a non-live timeframe
        self.candles_closed += closed

    def on_log(self, broker, level, message):
        if level >= LogLevel.WARN:
            with self.lock:
                self.warnings.append(f"{broker}: {message}")


def stored_rows(conn):
    total = 0
    for seconds, _, _ in TIMEFRAMES:
        try:
            with conn.cursor() as cur:
                cur.execute(f"SELECT count(*) FROM candles_{seconds}")
                total += cur.fetchone()[0]
        except Exception:  # the table is made at its first candle
            conn.rollback()
    return total


def utc_text(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def print_table(conn, limit):
    for seconds, _, _ in TIMEFRAMES:
        print(f"\nStored {seconds // 60}-minute candles (last {limit}):")
        try:
            with conn.cursor() as cur:
                cur.execute(
                    f"SELECT exchange, token, trading_symbol, time, open, high, low, close, volume, "
                    f"open_interest, oi_delta FROM candles_{seconds} ORDER BY time DESC, exchange, token "
                    f"LIMIT %s", (limit,))
                rows = cur.fetchall()
        except Exception:
            conn.rollback()
            rows = []
        if not rows:
            print("  (none yet: run longer, or raise --speed)")
            continue
        print(f"  {'instrument':<16} {'symbol':<14} {'bucket (UTC)':<19} {'open':>9} {'high':>9} "
              f"{'low':>9} {'close':>9} {'volume':>9} {'oi':>9} {'oi chg':>7}")
        for e, tk, ts, t, o, h, low, c, v, oi, doi in rows:
            print(f"  {e + '|' + tk:<16} {ts or '':<14} {utc_text(t):<19} {o:>9.2f} {h:>9.2f} {low:>9.2f} "
                  f"{c:>9.2f} {v:>9} {oi:>9} {doi:>7}")


def wait_until_still(read, still_for, timeout):
    """Waits until `read()` has not changed for `still_for` seconds (at most `timeout`)."""
    deadline = time.monotonic() + timeout
    value, since = read(), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < still_for:
        time.sleep(0.05)
        now = read()
        if now != value:
            value, since = now, time.monotonic()
    return value


class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived: unwind, so that every `with` removes what it
    made (the default action would end the process on the spot and leave the
    CA's files in the temporary folder), then end by that signal."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _end_by_signal(signum, frame):
    # A second one must not cut short the clean-up that the first one starts.
    for other in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(other, signal.SIG_IGN)
    raise Terminated(signum)


def _number(kind, low, high=None, low_included=True):
    """An argument's converter: a finite number of `kind` (int or float) from
    `low` (or above it) up to `high`. Every refusal is an ArgumentTypeError,
    whose text argparse shows after the argument's name."""
    what = "a whole number" if kind is int else "a number"
    bounds = f"at least {low}" if low_included else f"above {low}"
    if high is not None:
        bounds += f" and at most {high}"

    def convert(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"must be {what}, got {text!r}") from None
        if not math.isfinite(value):
            raise argparse.ArgumentTypeError(f"must be a finite number, got {text!r}")
        if not (value >= low if low_included else value > low) or (high is not None and value > high):
            raise argparse.ArgumentTypeError(f"must be {bounds}, got {text}")
        return value
    return convert


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=_number(float, 0, low_included=False), default=30.0,
                        help="how long to run (default 30)")
    parser.add_argument("--instruments", type=_number(int, 1, MAX_INSTRUMENTS), default=300,
                        help=f"instruments in the market (default 300, at most {MAX_INSTRUMENTS})")
    parser.add_argument("--rate", type=_number(int, 1, MAX_RATE), default=3000,
                        help=f"ticks per second, whole market (default 3000, at most {MAX_RATE})")
    parser.add_argument("--speed", type=_number(float, 0, MAX_SPEED, low_included=False), default=20.0,
                        help=f"market clock speed against the wall clock (default 20, at most {MAX_SPEED}: "
                             f"an hour of market a second)")
    parser.add_argument("--seed", type=int, default=7)
    # Beta sends what it carries in the market's order and on time: the stream
    # check must then find no fault. For trying the check, not shown in --help.
    parser.add_argument("--beta-in-order", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _end_by_signal)
    # What the demo is doing, for the line a Ctrl-C ends with; None once only
    # the report and the clean-up are left, when Ctrl-C is ignored.
    stage = ["starting a throw-away PostgreSQL"]
    try:
        status = run(args, stage)
    except KeyboardInterrupt:
        if stage[0] is not None:
            print(f"\nCtrl-C while {stage[0]}: stopped; the stand-ins and the database are gone.", flush=True)
        return 130
    except Terminated as end:
        sys.stdout.flush()
        signal.signal(end.signum, signal.SIG_DFL)
        os.kill(os.getpid(), end.signum)
        return 128 + end.signum  # not reached: the signal ends the process
    print("Stopped cleanly; the stand-ins and the database are gone.")
    return status


def run(args, stage):
    rng = random.Random(args.seed)
    print("Starting a throw-away PostgreSQL and two stand-in brokers ...", flush=True)
    with TestCA() as ca, PgCluster() as pg:
        stage[0] = "starting the stand-in brokers"
        dbname = pg.create_database("korvane_demo")
        ca.trust_in_environment()
        with StandinBroker(ca, name="alpha") as alpha, StandinBroker(ca, name="beta") as beta:
            stage[0] = "logging in to the stand-in brokers"
            market_instruments = make_market(args.instruments, rng)
            counters = Counters()
            feed = MergedFeed(
                [Credentials(name, broker.endpoint, f"user-{name}", f"token-{name}", min_log_level=LogLevel.WARN)
                 for name, broker in zip(BROKERS, (alpha, beta))],
                candle_timeframes=TIMEFRAMES,
                exchange_anchors=ANCHORS,
                timescale=TimescaleConfig(pg.host, dbname, "postgres", "", port=pg.port,
                                          connect_timeout=5.0),
            )
            feed.start(on_tick=counters.on_tick, on_candle=counters.on_candle, on_log=counters.on_log)
            try:
                return stream(args, stage, rng, pg, dbname, alpha, beta, market_instruments, counters, feed)
            finally:
                # Stops and joins the brokers' threads, also after a Ctrl-C.
                feed.stop()
                feed.run(handle_signals=False)
                del feed


def stream(args, stage, rng, pg, dbname, alpha, beta, market_instruments, counters, feed):
    if not feed.wait_connected(timeout=10):
        print("The feed did not log in to both stand-ins within 10 s", file=sys.stderr)
        return 1
    stage[0] = "subscribing"
    feed.subscribe([inst.key for inst in market_instruments])
    for broker in (alpha, beta):
        broker.wait_for(lambda b=broker: sum(len(keys) for _, keys in b.subscriptions())
                        >= len(market_instruments), timeout=10)

    market = Market(market_instruments, (alpha, beta), args.speed, args.rate, rng, seconds=args.seconds,
                    check=counters.check, beta_in_order=args.beta_in_order)
    print(f"Streaming {args.instruments} instruments (market clock x{args.speed:g}, "
          f"from {utc_text(market.started_feed)} UTC) for {args.seconds:g} s; Ctrl-C stops early.", flush=True)
    db = pg.connect(dbname, autocommit=True)
    stage[0] = "streaming"
    market.start()
    try:
        return report(args, stage, pg, dbname, alpha, beta, counters, feed, market, db)
    finally:
        # Whatever ended the run, the market stops sending before the brokers go.
        market.stop_event.set()
        market.join()


def report(args, stage, pg, dbname, alpha, beta, counters, feed, market, db):
    """A status line a second until --seconds or Ctrl-C, then the stored candles and the summary."""
    def status_line(prefix):
        # Each counter from its own source. Rows first: the sink gets each
        # closed candle just before on_candle does.
        rows = stored_rows(db)
        frames = market.sent
        return (f"{prefix}frames sent: alpha {frames['alpha']:>7} beta {frames['beta']:>7} | "
                f"merged ticks {counters.ticks:>7} | candles closed {counters.candles_closed:>5} | "
                f"rows stored {rows:>5} | queue drops {feed.dropped_ticks + feed.dropped_candles}")

    interrupted = False
    started = time.monotonic()
    try:
        next_line = started + 1.0
        while time.monotonic() - started < args.seconds and market.failure is None:
            time.sleep(max(0.0, min(next_line, started + args.seconds) - time.monotonic()))
            if time.monotonic() >= next_line:
                print(status_line(f"[{time.monotonic() - started:5.1f}s] "), flush=True)
                next_line += 1.0
    except KeyboardInterrupt:
        interrupted = True
        print("\nCtrl-C: stopping the market, then the feed once every frame sent has arrived", flush=True)

    # The market stops first, and the feed only once the brokers have written
    # every frame and the merged ticks have stopped coming: then every frame
    # sent has been either passed on or removed, and the closed candles stored.
    stage[0] = "stopping the market and the feed"
    market.stop_event.set()
    market.join()
    for broker in (alpha, beta):
        try:
            broker.wait_drained(timeout=10)
        except TimeoutError:
            pass
    wait_until_still(lambda: counters.ticks, 0.3, 10)
    if interrupted:
        db.close()  # a Ctrl-C may have cut a query short
        db = pg.connect(dbname, autocommit=True)
    wait_until_still(lambda: (stored_rows(db), counters.candles_closed), 0.5, 10)
    feed.stop()
    feed.run(handle_signals=False)
    # Only the report and a few seconds of clean-up are left: a Ctrl-C could
    # only land in the middle of them (in a destructor, say) and leave a
    # traceback below the summary.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    stage[0] = None

    rows = stored_rows(db)
    print_table(db, 8)
    check = counters.check.result(lambda seconds: stored_candles(db, seconds))
    db.close()
    frames = market.sent
    print("\nSummary")
    stopped_by = "Ctrl-C" if interrupted else "timer" if market.failure is None else "the market's failure"
    print(f"  stopped by          {stopped_by}")
    print(f"  market ticks        {market.ticks}, at about {market.ticks_per_second():.0f} ticks/s")
    print(f"  frames sent         alpha {frames['alpha']}, beta {frames['beta']}")
    print(f"  merged ticks        {counters.ticks}")
    print(f"  repeats removed     {frames['alpha'] + frames['beta'] - counters.ticks} "
          f"(frames sent but not passed on, counted once all had arrived)")
    print(f"  candles closed      {counters.candles_closed}")
    print(f"  rows stored         {rows}")
    print(f"  queue drops         {feed.dropped_ticks + feed.dropped_candles}")
    if counters.warnings:
        print(f"  warnings            {len(counters.warnings)} (first: {counters.warnings[0]})")
    print("\n".join(check.lines()))
    if market.failure is not None:
        print(f"The synthetic market failed ({type(market.failure).__name__}: {market.failure}); "
              f"its traceback is above.", file=sys.stderr)
        return 1
    if interrupted:
        return 130
    if check.faults:
        print(f"The stream check found {check.faults} faults in the merged ticks and the stored candles "
              f"(counted above).", file=sys.stderr)
        return CHECK_FAILED
    return 0


if __name__ == "__main__":
    sys.exit(main())
