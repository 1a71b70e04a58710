"""Reliability: the feed under faults while a market streams, and over time.

Each fault hits one broker of two while both stream their own instruments; the
other broker must go on delivering, and the faulty one must recover or stop as
its fault requires. Then a database killed and restarted mid-run, and a soak
with the feed's memory sampled.

Short by default (about two minutes, the soak one). KORVANE_RELIABILITY=long
runs the soak for KORVANE_SOAK_SECONDS (default 600) instead of 60.
"""

import gc
import importlib.util
import json
import os
import random
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from korvane.feed_merge import Credentials, LogLevel, TimescaleConfig

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def asan_runtime():
    """The AddressSanitizer runtime loaded into this interpreter, or None."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            if "libclang_rt.asan" in line:
                return line.split()[-1]
    return None


ASAN = asan_runtime()
LONG = os.environ.get("KORVANE_RELIABILITY") == "long"
# Under the sanitizer the soak looks for memory errors under load, not for
# growth (its quarantine grows by design), so a shorter one serves.
SOAK_SECONDS = float(os.environ.get("KORVANE_SOAK_SECONDS", 600 if LONG else 30 if ASAN else 60))

DEBUG, INFO, WARN, ERROR = (int(level) for level in LogLevel)
SHUTDOWN_LINE = "Websocket disconnected, shutdown complete."
MIB = 1024 * 1024


def load_demo():
    """scripts/demo.py as a module: its synthetic market is the one a newcomer sees."""
    spec = importlib.util.spec_from_file_location("korvane_demo", os.path.join(ROOT, "scripts", "demo.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Stream(threading.Thread):
    """Sends each broker a touchline frame of its own instruments every few
    milliseconds, one batch at a time: a broker whose last batch is still
    unsent (no session logged in) gets no more, so nothing piles up."""

    def __init__(self, brokers, batch=20, period=0.01):
        super().__init__(name="stream", daemon=True)
        self.brokers = brokers  # name -> StandinBroker
        self.batch = batch
        self.period = period
        self.stop_event = threading.Event()
        self.price = 100.0

    def run(self):
        volume = 0
        while not self.stop_event.wait(self.period):
            for index, (name, broker) in enumerate(self.brokers.items()):
                if not broker.drained():
                    continue
                frames = []
                for n in range(self.batch):
                    volume += 1
                    frames.append({"t": "tf", "e": "NSE", "tk": str(1000 * (index + 1) + n),
                                   "lp": f"{100 + volume % 50 / 4:.2f}", "v": str(volume),
                                   "ft": str(int(time.time()))})
                broker.send(*frames)

    def stop(self):
        self.stop_event.set()
        self.join(5)


class TickCounts:
    """Ticks per broker, and every token seen; cheap enough for a streaming feed."""

    def __init__(self):
        self.lock = threading.Lock()
        self.per_broker = {}
        self.tokens = set()

    def on_tick(self, tick):
        with self.lock:
            broker = tick.get("broker")
            self.per_broker[broker] = self.per_broker.get(broker, 0) + 1
            self.tokens.add(tick.get("tk"))

    def of(self, broker):
        with self.lock:
            return self.per_broker.get(broker, 0)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what}: not within {timeout} s")
        time.sleep(0.02)


def wait_more_ticks(counts, broker, timeout=5.0, more=50):
    start = counts.of(broker)
    wait_until(lambda: counts.of(broker) >= start + more, timeout, f"{more} more ticks from {broker}")


@pytest.fixture
def two_streaming(make_broker, run_feed):
    """Brokers "a" (to be hurt) and "b" (healthy, default settings), both
    streaming, one feed over both with a Recorder for every event but ticks,
    which are only counted."""
    started = []

    def make(**credentials_of_a):
        brokers = {"a": make_broker("a"), "b": make_broker("b")}
        counts = TickCounts()
        feed, rec = run_feed([Credentials(name, broker.endpoint, "U1", f"tok-{name}",
                                          **(credentials_of_a if name == "a" else {}))
                              for name, broker in brokers.items()], start=False)
        callbacks = {name: getattr(rec, name) for name in ("on_candle", "on_order", "on_error", "on_open",
                                                            "on_close", "on_stalled", "on_shutdown", "on_log")}
        feed.start(on_tick=counts.on_tick, **callbacks)
        run_feed.started(feed)
        stream = Stream(brokers)
        started.append(stream)
        stream.start()
        rec.wait_count("open", 2)
        for name in brokers:
            wait_more_ticks(counts, name)
        return brokers, feed, rec, counts

    yield make
    for stream in started:
        stream.stop()


# ---- broker faults mid-stream ------------------------------------------------------


def drop_mid_message(broker):
    """Writes the first part of a frame (its header promises more), then ends
    TCP without a close frame or TLS close."""
    partial = b"\x81\x7e\x00\xc8" + b'{"t":"tf","e":"NSE","tk":"99999","lp":"1.5"'

    async def act():
        import asyncio

        for record in broker._open_records():
            transport = record._ws.transport
            transport.write(partial)
            # Once the part has left, so that it is really cut off mid-message.
            deadline = time.monotonic() + 2
            inner = transport._ssl_protocol._transport
            while (transport.get_write_buffer_size() or inner.get_write_buffer_size()) and \
                    time.monotonic() < deadline:
                await asyncio.sleep(0.005)
            transport.abort()

    broker.run_coroutine(act(), timeout=5)


def refuse_then_drop(status):
    def act(broker):
        broker.reject_status = status
        broker.drop_connections()
    return act


RECOVERS = "recovers"
ENDS = "ends"

# (case id, fault, outcome, a log line of broker a that must appear, credentials)
FAULTS = [
    ("drop-mid-message", drop_mid_message, RECOVERS, None, {}),
    ("close-1008", lambda b: b.close_connections(1008, "Session expired"), ENDS,
     (ERROR, "Invalid credentials, closing (Session expired)"), {}),
    *[(f"refuse-{s}", refuse_then_drop(s), ENDS, (ERROR, f"WebSocket upgrade rejected (HTTP {s}), not retrying"),
       {}) for s in (401, 403, 404)],
    *[(f"refuse-{s}", refuse_then_drop(s), RECOVERS,
       (WARN, f"Connect failed (The WebSocket handshake was declined by the remote peer [HTTP {s}]), backing off"),
       {}) for s in (408, 429, 503)],
    ("silent", lambda b: b.silence_connections(), RECOVERS,
     (DEBUG, 'heartbeat: sending idle ping after 300ms idle, payload={"t":"h"}'),
     {"idle_ping_timeout": 0.3, "ping_reply_timeout": 0.3, "min_log_level": LogLevel.DEBUG}),
]


@pytest.mark.parametrize(("fault", "outcome", "line", "credentials"), [case[1:] for case in FAULTS],
                         ids=[case[0] for case in FAULTS])
def test_reliability_given_broker_fault_mid_stream_recovers_or_ends_and_other_broker_goes_on(
        two_streaming, fault, outcome, line, credentials):
    brokers, feed, rec, counts = two_streaming(**credentials)
    a, b = brokers["a"], brokers["b"]

    fault(a)
    rec.wait_for(lambda: any(args[0] == "a" for args in rec.of("close")), what="a's session ends")
    if outcome == RECOVERS:
        if a.reject_status is not None:
            wait_until(lambda: any(r.rejected_status for r in a.connections), 5, "a refused attempt")
            a.reject_status = None
        rec.wait_for(lambda: sum(1 for args in rec.of("open") if args[0] == "a") >= 2, timeout=10,
                     what="a logged in again")
        wait_more_ticks(counts, "a")
        assert (("a", SHUTDOWN_LINE) not in [(n, text) for n, _, text in rec.logs()])
    else:
        rec.wait_for(lambda: ("a", INFO, SHUTDOWN_LINE) in rec.logs(), what="a's shutdown line")
        attempts = len(a.connections)
        wait_more_ticks(counts, "b")  # time passes: a makes no further attempt
        assert len(a.connections) == attempts
        assert rec.of("shutdown") == []  # b still runs
    if line is not None:
        assert ("a", *line) in rec.logs("a")
    # b never noticed; no tick came from the cut-off frame; nothing crashed.
    wait_more_ticks(counts, "b")
    assert [args for args in rec.of("close") if args[0] == "b"] == []
    assert "99999" not in counts.tokens
    assert feed.broker_count == 2


# ---- a slow consumer ---------------------------------------------------------------


def test_reliability_given_two_brokers_flooding_one_instrument_past_a_slow_on_tick_each_waits_and_stop_ends_them(
        make_broker, run_feed):
    """on_tick takes a millisecond while both brokers send far more of one
    instrument than it can take. Each broker's ticks come on its own thread,
    the brokers wait for the consumer instead of queueing for it, and stop()
    then run() ends them within the join's grace."""
    brokers = {"a": make_broker("a"), "b": make_broker("b")}
    feed, rec = run_feed([Credentials(name, broker.endpoint, "U1", f"tok-{name}") for name, broker in brokers.items()],
                         start=False)
    lock = threading.Lock()
    threads = {"a": set(), "b": set()}
    ticks = [0]

    def on_tick(tick):
        with lock:
            threads[tick["broker"]].add(threading.get_ident())
            ticks[0] += 1
        time.sleep(0.001)

    feed.start(on_tick=on_tick, on_open=rec.on_open, on_shutdown=rec.on_shutdown)
    run_feed.started(feed)
    rec.wait_count("open", 2)
    base = int(time.time()) - 10000
    for name, broker in brokers.items():
        first = 1000 if name == "a" else 50000  # distinct prices: every frame is news
        broker.send(*({"t": "tf", "e": "NSE", "tk": "26000", "lp": str(first + k), "ft": str(base + k // 10)}
                      for k in range(20000)))
    wait_until(lambda: ticks[0] >= 200 and all(threads.values()), 10, "ticks of both brokers")
    feed.stop()
    runner = threading.Thread(target=feed.run, kwargs={"handle_signals": False}, daemon=True)
    runner.start()
    # The join gives up after twice its 5 s grace; beyond that run() hangs.
    runner.join(15)
    assert not runner.is_alive()
    assert rec.of("shutdown") == [()]
    with lock:
        assert len(threads["a"]) == 1 and len(threads["b"]) == 1
        assert threads["a"] != threads["b"]


def padded_frame(token, size):
    """A touchline frame of exactly `size` bytes (a member outside the schema pads it)."""
    head = '{"t":"tf","e":"NSE","tk":"%s","lp":"7.25","zz":"' % token
    return head + "x" * (size - len(head) - 2) + '"}'


def test_reliability_message_of_16_mib_passes_and_one_byte_more_ends_the_session(make_broker, run_feed):
    broker = make_broker()
    feed, rec = run_feed([Credentials("a", broker.endpoint, "U1", "tok")])
    rec.wait_count("open", 1)

    broker.send(padded_frame("16", 16 * MIB))
    (tick,) = rec.wait_count("tick", 1, timeout=10)
    assert (tick[0]["tk"], tick[0]["lp"]) == ("16", 7.25) and "zz" not in tick[0]

    broker.send(padded_frame("17", 16 * MIB + 1))
    rec.wait_count("close", 1, timeout=10)
    broker.wait_for(lambda: broker.connections[0].closed)
    assert broker.connections[0].close_code == 1009  # message too big
    # A new session carries on.
    rec.wait_count("open", 2, timeout=10)
    broker.send({"t": "tf", "e": "NSE", "tk": "18", "lp": "1.5"})
    ticks = rec.wait_count("tick", 2, timeout=10)
    assert [t[0]["tk"] for t in ticks] == ["16", "18"]
    assert len(rec.of("open")) == 2 and rec.of("shutdown") == []


@pytest.mark.parametrize(("verify", "connects"), [(True, False), (False, True)], ids=["verify", "no-verify"])
def test_reliability_given_wrong_host_certificate_verification_decides(make_broker, run_feed, verify, connects):
    broker = make_broker(other_host_cert=True)
    broker.send({"t": "tf", "e": "NSE", "tk": "22", "lp": "1.5"})
    feed, rec = run_feed([Credentials("a", broker.endpoint, "U1", "tok", verify_ssl=verify)])
    if connects:
        rec.wait_count("tick", 1)
        assert feed.wait_connected(timeout=1)
    else:
        # It keeps trying, backing off, and never logs in; nothing stops it for good.
        failed = lambda: [t for _, level, t in rec.logs() if level == WARN and t.startswith("Connect failed (")]
        rec.wait_for(lambda: len(failed()) >= 3, timeout=10, what="three failed connects")
        assert all(t.endswith("), backing off") for t in failed())
        assert not feed.wait_connected(timeout=0.2)
        assert broker.logins == 0 and rec.of("tick") == [] and rec.of("shutdown") == []


# ---- failover across addresses where some are dead ----------------------------------

FAILOVER_CHILD = r"""
import json, sys, threading
from korvane.feed_merge import Credentials, LogLevel, MergedFeed

url, pinning = sys.argv[1], sys.argv[2] == "1"
feed = MergedFeed([Credentials("a", url, "U1", "tok", enable_ip_pinning=pinning)])
said = lambda *event: print(json.dumps(event), flush=True)
feed.start(on_tick=lambda tick: said("tick", tick["tk"]), on_log=lambda n, level, text: said("log", level, text))
sys.stdin.read()
feed.stop()
feed.run(handle_signals=False)
"""


@pytest.fixture(scope="module")
def fake_hosts_library(tmp_path_factory):
    """The name-table shim, built for this run (a C compiler is there to build the package)."""
    import shutil

    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the name-table shim")
    library = tmp_path_factory.mktemp("fake-hosts") / "fake_hosts.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(library),
                    os.path.join(ROOT, "tests", "python", "support", "fake_hosts.c"), "-ldl"], check=True)
    return str(library)


@pytest.mark.parametrize(("pinning", "lines"), [
    (False, [(WARN, "Connect failed (Connection refused), backing off"),
             (INFO, "Connected to wss://feed.korvane.test:{port}/")]),
    (True, [(WARN, "Connect failed (Connection refused), switching to per-IP failover"),
            (INFO, "Connected via pinned IP 127.0.0.1")]),
], ids=["normal-path", "pinned"])
def test_reliability_failover_across_addresses_some_dead_reaches_the_live_one(
        make_broker, fake_hosts_library, tmp_path, pinning, lines):
    broker = make_broker("a")  # listens on 127.0.0.1 only; 127.0.0.2 and .3 refuse
    hosts = tmp_path / "hosts"
    # The first lookup finds only dead addresses, later ones the live one among them.
    hosts.write_text("feed.korvane.test 127.0.0.2,127.0.0.3\nfeed.korvane.test 127.0.0.3,127.0.0.1,127.0.0.2\n")
    # The interpreter's own binary runs (sys.executable may be a wrapper that
    # sets its own preload), named as sys.executable so it finds its environment.
    env = dict(os.environ, KORVANE_FAKE_HOSTS=str(hosts),
               LD_PRELOAD=" ".join(filter(None, [ASAN, os.environ.get("LD_PRELOAD"), fake_hosts_library])))
    broker.send({"t": "tf", "e": "NSE", "tk": "22", "lp": "1.5"})
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(FAILOVER_CHILD),
                              f"wss://feed.korvane.test:{broker.port}/", "1" if pinning else "0"],
                             executable=os.readlink("/proc/self/exe"), cwd=tmp_path, env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    events = []
    try:
        timer = threading.Timer(15, child.kill)  # a hung child ends the read below
        timer.start()
        for line in child.stdout:
            events.append(json.loads(line))
            if events[-1][0] == "tick":
                break
        timer.cancel()
        out, _ = child.communicate(input="", timeout=15)
        events += [json.loads(line) for line in out.splitlines()]
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert ["tick", "22"] in events, events
    logs = [(level, text) for kind, *rest in events if kind == "log" for level, text in [rest]]
    expected = [(level, text.format(port=broker.port)) for level, text in lines]
    assert [entry for entry in logs if entry in expected] == expected, logs
    assert broker.logins == 1 and child.returncode == 0


# ---- the database killed and restarted mid-run -------------------------------------


@pytest.fixture(scope="module")
def own_pg():
    """A cluster of this module's own: the test kills it."""
    from standin import PgCluster

    with PgCluster() as cluster:
        yield cluster


class MarketRun:
    """The demo's synthetic market over two stand-ins into one feed with candles."""

    def __init__(self, demo, brokers, instruments, speed, rate, seed=11):
        self.rng = random.Random(seed)
        self.instruments = demo.make_market(instruments, self.rng)
        self.market = demo.Market(self.instruments, brokers, speed, rate, self.rng)


def count_rows(pg, dbname, table):
    import psycopg

    try:
        with pg.connect(dbname) as conn:
            return conn.execute(f'SELECT count(*) FROM "{table}"').fetchone()[0]
    except psycopg.errors.UndefinedTable:
        return 0


def test_reliability_given_database_killed_and_restarted_rows_are_closed_candles_minus_logged_losses(
        make_broker, run_feed, own_pg):
    demo = load_demo()
    alpha, beta = make_broker("alpha"), make_broker("beta")
    dbname = own_pg.create_database("korvane_rel")
    closed = []
    lock = threading.Lock()

    def on_candle(candle):  # a non-live timeframe: each call is one closed candle
        with lock:
            closed.append((candle["e"], candle["tk"], candle["time"]))

    feed, rec = run_feed(
        [Credentials(name, broker.endpoint, "U1", f"tok-{name}") for name, broker in
         (("alpha", alpha), ("beta", beta))],
        start=False, candle_timeframes=[(60, False, False)],
        timescale=TimescaleConfig(own_pg.host, dbname, "postgres", "", port=own_pg.port, connect_timeout=2.0))
    feed.start(on_candle=on_candle, on_log=rec.on_log, on_shutdown=rec.on_shutdown, on_open=rec.on_open)
    run_feed.started(feed)
    rec.wait_count("open", 2)
    # The market's clock runs ahead of this machine's: its frames are refused
    # once 600 s ahead (10 s in at this speed), and the candles take its stamps
    # as they are only once no trusted one has come for a second.
    run = MarketRun(demo, (alpha, beta), instruments=60, speed=60, rate=1500)
    feed.subscribe([inst.key for inst in run.instruments])
    run.market.start()
    try:
        wait_until(lambda: count_rows(own_pg, dbname, "candles_60") >= 60, 20, "rows before the kill")
        own_pg.stop_immediate()
        killed_at = len(closed)
        time.sleep(1.0)  # candles close while the server is gone
        own_pg.start()
        wait_until(lambda: len(closed) >= killed_at + 300, 20, "candles after the restart")
    finally:
        run.market.stop_event.set()
        run.market.join(5)
    feed.stop()
    rec.wait_count("shutdown", 1, timeout=15)

    def losses():
        return [text for name, level, text in rec.logs() if name == "timescale" and
                text.startswith("TimescaleDB insert into 'candles_60' failed (")]

    # The sink drains its queue once reconnected; a candle whose insert met
    # the dead server is tried again, not lost.
    wait_until(lambda: count_rows(own_pg, dbname, "candles_60") >= len(closed), 30,
               "rows reaching the closed candles")
    rows = count_rows(own_pg, dbname, "candles_60")
    failed = losses()
    print(f"\ndatabase kill: {len(closed)} candles closed, {rows} rows stored, {len(failed)} inserts tried again, "
          f"{len(set(closed))} distinct")
    assert len(set(closed)) == len(closed)
    assert rows == len(closed)
    assert 1 <= len(failed) < len(closed) // 10
    assert " -- connection lost, reconnecting in " in failed[0]
    assert all(text.endswith(" s; this candle is tried again first, the next ones wait in the queue.")
               for text in failed), failed
    # Storage resumed by itself: no line may say that persistence is off, and one says it is back.
    sink_lines = [text for name, level, text in rec.logs() if name == "timescale"]
    assert not [text for text in sink_lines if "disabled" in text], sink_lines
    assert "TimescaleDB sink: reconnected; writing the queued candles again." in sink_lines


T0 = 19_600 * 86400 + 13500 + 3600  # 10:15 IST, a bucket start, long past


class TableLock:
    """Another client holding the candle table, so that the sink's inserts wait."""

    def __init__(self, pg, dbname, table):
        self.conn = pg.connect(dbname)
        self.conn.execute(f'LOCK TABLE "{table}" IN ACCESS EXCLUSIVE MODE')

    def release(self):
        self.conn.commit()
        self.conn.close()


def inserts_waiting_for_a_lock(pg, dbname):
    with pg.connect(dbname) as conn:
        return conn.execute("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                            "AND wait_event_type = 'Lock'").fetchone()[0]


def test_reliability_given_a_locked_candle_table_no_candle_is_lost_and_the_release_counts_each_one(
        make_broker, pg_cluster, pg_database):
    from korvane.feed_merge import MergedFeed

    broker = make_broker("a")
    closed, logs = [], []
    shut = threading.Event()

    def tick_of(minute):  # each tick opens the next 1-minute bucket and closes the one before
        return {"t": "tf", "e": "NSE", "tk": "22", "lp": f"{100 + minute}.5", "v": str(10 * minute + 1),
                "ft": str(T0 + 60 * minute)}

    def sink_lines(starting):
        return [text for name, level, text in list(logs) if name == "timescale" and text.startswith(starting)]

    feed = MergedFeed([Credentials("a", broker.endpoint, "U1", "tok")], candle_timeframes=[(60, False, False)],
                      timescale=TimescaleConfig(pg_cluster.host, pg_database, "postgres", "",
                                                port=pg_cluster.port))
    feed.start(on_candle=closed.append, on_log=lambda *line: logs.append(line), on_shutdown=shut.set)
    assert feed.wait_connected(timeout=10)
    broker.send(tick_of(0), tick_of(1))
    wait_until(lambda: count_rows(pg_cluster, pg_database, "candles_60") == 1, 10, "the first row")

    # Locked past the sink's 10 s statement limit: the insert is cancelled and
    # tried again; once the lock goes, every candle is stored.
    lock = TableLock(pg_cluster, pg_database, "candles_60")
    broker.send(*(tick_of(minute) for minute in range(2, 7)))
    wait_until(lambda: len(closed) == 6, 10, "six closed candles")
    wait_until(lambda: sink_lines("TimescaleDB insert into 'candles_60' failed (no answer within 10.0 s"), 20,
               "the insert past its limit")
    lock.release()
    wait_until(lambda: count_rows(pg_cluster, pg_database, "candles_60") == 6, 20, "all six rows")
    assert not [text for text in sink_lines("TimescaleDB insert") if "dropping this candle" in text], logs

    # Released while an insert waits: each closed candle is stored or counted.
    lock = TableLock(pg_cluster, pg_database, "candles_60")
    broker.send(*(tick_of(minute) for minute in range(7, 11)))
    wait_until(lambda: len(closed) == 10, 10, "ten closed candles")
    wait_until(lambda: inserts_waiting_for_a_lock(pg_cluster, pg_database) == 1, 10, "an insert waiting")
    feed.stop()
    assert shut.wait(15)
    del feed
    gc.collect()
    lock.release()
    rows = count_rows(pg_cluster, pg_database, "candles_60")
    unwritten = [text for text in sink_lines("TimescaleDB sink: ") if "reconnected" not in text]
    assert rows == 6
    assert unwritten == ["TimescaleDB sink: 4 closed candles still in the queue are not written "
                         "(the sink is stopping)."], logs
    assert not [text for text in sink_lines("TimescaleDB insert") if "dropping this candle" in text], logs


# ---- soak: memory flat once the state is warm --------------------------------------

SOAK_CHILD = r"""
import json, resource, sys, threading, time
from korvane.feed_merge import Credentials, LogLevel, MergedFeed, TimescaleConfig

args = json.loads(sys.argv[1])
counts = {"ticks": 0, "candles": 0, "warnings": 0}

def on_tick(tick):
    counts["ticks"] += 1

def on_candle(candle):
    counts["candles"] += 1

def on_log(name, level, text):
    if level >= LogLevel.WARN:
        counts["warnings"] += 1
        print("log:", name, text, file=sys.stderr, flush=True)

feed = MergedFeed([Credentials(name, url, "U1", "tok-" + name, min_log_level=LogLevel.WARN)
                   for name, url in args["brokers"]],
                  candle_timeframes=[(60, True, True), (300, False, True)],
                  timescale=TimescaleConfig(args["pg_host"], args["dbname"], "postgres", "",
                                            port=args["pg_port"], connect_timeout=5.0))
feed.start(on_tick=on_tick, on_candle=on_candle, on_log=on_log)

def report_python_heap():
    # The interpreter's own share of the memory, to tell its growth from the engine's.
    while True:
        time.sleep(5)
        print("heap", time.monotonic(), sys.getallocatedblocks(), flush=True)

threading.Thread(target=report_python_heap, daemon=True).start()
assert feed.wait_connected(timeout=10)
feed.subscribe(args["instruments"])
print("ready", flush=True)

def stop_at_eof():
    sys.stdin.read()
    feed.stop()

threading.Thread(target=stop_at_eof, daemon=True).start()
feed.run(handle_signals=False)
print(json.dumps({**counts, "dropped": feed.dropped_ticks + feed.dropped_candles,
                  "maxrss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}), flush=True)
"""


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class PacedMarket(threading.Thread):
    """The demo's market as fast as the stand-ins send it: the next batch goes
    out once both brokers have sent the last one."""

    def __init__(self, market, brokers, batch=400):
        super().__init__(name="paced-market", daemon=True)
        self.market = market
        self.brokers = brokers
        self.batch = batch
        self.sent = 0
        self.stop_event = threading.Event()

    def run(self):
        market, rng = self.market, self.market.rng
        for broker in self.brokers:
            broker.send(*[market.snapshot(inst) for inst in market.instruments])
        while not self.stop_event.is_set():
            if not all(broker.drained() for broker in self.brokers):
                time.sleep(0.002)
                continue
            frames = [market.step(rng.choice(market.instruments)) for _ in range(self.batch)]
            for broker in self.brokers:
                # Each broker misses some ticks and carries them in its own order.
                mine = [f for f in frames if rng.random() < 0.93]
                rng.shuffle(mine)
                broker.send(*mine)
                self.sent += len(mine)


def test_reliability_soak_feed_memory_flat_once_warm(make_broker, pg_cluster, tmp_path):
    demo = load_demo()
    brokers = [make_broker("alpha"), make_broker("beta")]
    dbname = pg_cluster.create_database("korvane_soak")
    rng = random.Random(5)
    instruments = demo.make_market(300, rng)
    # Feed times follow the wall clock, as a broker's do: with the demo's
    # faster market clock the candle thread's deadlines (one per candle, due
    # a bucket after it opens) would fall due only in the future, and pile up.
    market = demo.Market(instruments, brokers, speed=1, rate=0, rng=rng)
    args = {"brokers": [("alpha", brokers[0].endpoint), ("beta", brokers[1].endpoint)],
            "pg_host": pg_cluster.host, "pg_port": pg_cluster.port, "dbname": dbname,
            "instruments": [inst.key for inst in instruments]}
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SOAK_CHILD), json.dumps(args)],
                             cwd=tmp_path, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    paced = None
    try:
        assert child.stdout.readline().strip() == "ready"
        paced = PacedMarket(market, brokers)
        started = time.monotonic()
        paced.start()
        samples = []  # (seconds since start, RSS in KiB, frames sent)
        while time.monotonic() - started < SOAK_SECONDS:
            time.sleep(1.0)
            samples.append((time.monotonic() - started, rss_kib(child.pid), paced.sent))
            assert child.poll() is None, "the feed's process ended early"
        paced.stop_event.set()
        paced.join(5)
        out, _ = child.communicate(input="", timeout=30)  # the end of its input stops the feed
    finally:
        if paced is not None:
            paced.stop_event.set()
        if child.poll() is None:
            child.kill()
            child.wait()
    lines = out.strip().splitlines()
    result = json.loads(lines[-1])
    blocks = [int(line.split()[2]) for line in lines if line.startswith("heap ")]

    # Warm: every instrument has its state and the allocator its arenas (on a
    # slow machine that takes a good part of the short run, so the second half
    # counts). From then on the resident size may wobble but must not climb: a
    # leak of even a few bytes per frame adds up to more than the margin.
    half = len(samples) // 2
    warm_at, rest = samples[half], samples[half:]
    tail = [rss for _, rss, _ in samples[-max(3, len(samples) // 10):]]
    growth_kib = max(tail) - warm_at[1]
    frames_after_warm = samples[-1][2] - warm_at[2]
    rate = samples[-1][2] / samples[-1][0]
    print(f"\nsoak {SOAK_SECONDS:.0f} s: {samples[-1][2]} frames sent ({rate:,.0f}/s), {result['ticks']} ticks, "
          f"{result['candles']} candle batches, {result['dropped']} queue drops, {result['warnings']} warnings")
    print("RSS MiB at " + ", ".join(f"{t:.0f}s {rss / 1024:.1f}" for t, rss, _ in
                                    samples[::max(1, len(samples) // 12)] + samples[-1:]))
    print(f"warm at {warm_at[0]:.0f} s: {warm_at[1] / 1024:.1f} MiB; end {tail[-1] / 1024:.1f} MiB; "
          f"max after warm {max(rss for _, rss, _ in rest) / 1024:.1f} MiB; growth {growth_kib / 1024:.2f} MiB "
          f"({growth_kib * 1024 / max(1, frames_after_warm):.3f} bytes per frame after warm)")
    print(f"Python heap blocks every 5 s: {blocks}")
    assert result["ticks"] > 0 and result["candles"] > 0 and result["warnings"] == 0
    if ASAN is None:
        assert growth_kib < max(8 * 1024, warm_at[1] * 0.10)
    # The interpreter's heap is flat to the block: no tick or candle dict outlives its call.
    assert max(blocks[len(blocks) // 2:]) - blocks[len(blocks) // 2] < 500
