"""A running feed in a reference cycle with its own callbacks, left to the
collector while ticks stream in.

The collector clears every object of such a cycle (a function's globals and
attributes, a partial's callable, a closure's cells, an instance's dict)
right after the finalizers have run. No thread of the feed may call one of
those callbacks after that: the feed is joined before, or stops calling into
Python. Which object the collector clears first changes from run to run, so
each shape is collected 100 times in one child, with automatic collection off
(gc.collect() on the main thread) and on (a low threshold: collections also
run on the feed's own threads, inside its callbacks)."""

import gc
import os
import time
import weakref

import pytest

from korvane.feed_merge import Credentials, LogLevel, MergedFeed
from test_process_end import run_children

RUNS = 100

COLLECTED = """
import functools, gc, logging, weakref
from standin import StandinBroker, TestCA
# The stand-in's connections end with every feed; its transport's warnings are noise here.
logging.getLogger("asyncio").setLevel(logging.CRITICAL)
ca = TestCA()
ca.trust_in_environment()
broker = StandinBroker(ca)
shape, mode = sys.argv[1], sys.argv[2]
seq = 0

def stream():
    # ticks keep coming, whatever feed is logged in at the moment
    global seq
    while True:
        if broker.drained():
            frames = []
            for _ in range(200):
                seq += 1
                frames.append({"t": "tf", "e": "NSE", "tk": "22", "lp": str(100 + seq % 50),
                               "ft": str(1700000000 + seq)})
            broker.send(*frames)
        time.sleep(0.005)
threading.Thread(target=stream, daemon=True).start()

def new_feed(i, names=("a",), **kwargs):
    return MergedFeed([Credentials(n, broker.endpoint, "U1", "tok%d%s" % (i, n), min_log_level=LogLevel.ERROR)
                       for n in names], **kwargs)

class Run:
    def __init__(self):
        self.ticking = threading.Event()
        self.dropped = False

# Each builds a started feed whose only way back to the program is the
# object returned: dropping that leaves the whole cycle to the collector.
def function_attribute(i, run):
    def on_tick(tick, run=run, count=[0]):  # no free variables: the feed hangs on the attribute
        count[0] += 1
        run.ticking.set()
    on_tick.feed = new_feed(i)
    on_tick.feed.start(on_tick=on_tick)
    on_tick.feed.subscribe(["NSE|22"])
    return on_tick

def partial(i, run):
    def handler(holder, tick):
        holder[1] += 1
        run.ticking.set()
    holder = [new_feed(i), 0]
    on_tick = functools.partial(handler, holder)
    holder[0].start(on_tick=on_tick)
    holder[0].subscribe(["NSE|22"])
    return on_tick

def closure(i, run):
    feed = None
    count = [0]
    def on_tick(tick):
        count[0] += 1
        if feed is not None:
            run.ticking.set()
    feed = new_feed(i)
    feed.start(on_tick=on_tick)
    feed.subscribe(["NSE|22"])
    return on_tick

def bound_methods(i, run):
    class App:
        def __init__(self):
            self.n = 0
            self.feed = new_feed(i)
            self.feed.start(on_tick=self.on_tick, on_log=self.on_log)
            self.feed.subscribe(["NSE|22"])
        def on_tick(self, tick):
            self.n += 1
            run.ticking.set()
        def on_log(self, broker, level, text):
            self.n += 0
    return App()

def collected_on_its_own_thread(i, run):
    # Two brokers; once the program has let go, on_candle (which does not
    # refer to the feed) collects on one broker's thread while the other
    # delivers ticks to a partial that holds the feed.
    def handler(holder, tick):
        holder[1] += 1
        run.ticking.set()
    def on_candle(candle, collect=gc.collect, run=run):
        if run.dropped:
            run.dropped = False
            collect()
    feed = new_feed(i, ("a", "b"), candle_timeframes=[(60, True, False)])
    holder = [feed, 0]
    on_tick = functools.partial(handler, holder)
    feed.start(on_tick=on_tick, on_candle=on_candle)
    feed.subscribe(["NSE|22"])
    return on_tick

make = globals()[shape]
if mode == "off":
    gc.disable()
else:
    gc.set_threshold(50)
collected = 0
for i in range(RUNS):
    run = Run()
    session = make(i, run)
    gone = weakref.ref(session)
    if not run.ticking.wait(10):
        say("no tick in run", i)
    time.sleep(0.002 * (i % 5))  # at varied moments of the stream
    del session
    run.dropped = True
    gc.collect()
    deadline = time.monotonic() + 15
    while gone() is not None and time.monotonic() < deadline:
        time.sleep(0.01)
        gc.collect()
    collected += gone() is None
say("collected", collected, "of", RUNS)
"""

SHAPES = ["function_attribute", "partial", "closure", "bound_methods", "collected_on_its_own_thread"]


@pytest.mark.parametrize("shape", SHAPES)
def test_feed_in_a_cycle_collected_while_ticks_stream_never_calls_a_cleared_callback(shape):
    # both collection modes at once, one child each
    results = run_children(f"RUNS = {RUNS}\n" + COLLECTED, args=[[shape, "off"], [shape, "auto"]], timeout=300)
    for (status, out, err), mode in zip(results, ["off", "auto"]):
        # a crash (-11), or a callback that ran cleared: NameError, AttributeError, TypeError
        assert (status, out, err) == (0, [f"collected {RUNS} of {RUNS}"], ""), mode


def test_feed_brought_back_by_a_finalizer_of_its_cycle_cannot_start():
    # A finalizer of the same cycle keeps the cycle alive after the feed's
    # threads were dealt with: the feed may not start them again.
    kept = []

    class Keeper:
        def on_log(self, broker, level, text):
            pass

        def __del__(self):
            kept.append(self)

    keeper = Keeper()
    keeper.feed = MergedFeed([Credentials("a", "wss://127.0.0.1:9/", "U1", "tok")])
    keeper.feed.on_log = keeper.on_log
    del keeper
    gc.collect()
    assert len(kept) == 1
    with pytest.raises(RuntimeError) as info:
        kept[0].feed.start()
    assert str(info.value) == "MergedFeed.start() called on a feed the garbage collector has finalized"
    kept.clear()
    gc.collect()


def _threads():
    return len(os.listdir("/proc/self/task"))


CALLBACKS = {
    "on_tick": lambda tick: None,
    "on_candle": lambda candle: None,
    "on_order": lambda broker, msg: None,
    "on_error": lambda broker, msg: None,
    "on_open": lambda broker, msg: None,
    "on_close": lambda broker: None,
    "on_stalled": lambda broker, attempts: None,
    "on_shutdown": lambda: None,
    "on_log": lambda broker, level, text: None,
}


@pytest.mark.parametrize("slot", list(CALLBACKS))
def test_feed_let_go_stops_at_once_whatever_callback_it_has(make_broker, slot):
    # The module makes no cycle of its own (the JSON wrappers of on_order,
    # on_error and on_open once held the feed): with the collector off, the
    # last reference going stops and joins the feed, its name-lookup thread too.
    broker = make_broker()
    before = _threads()
    enabled = gc.isenabled()
    gc.disable()
    try:
        feed = MergedFeed([Credentials("a", broker.endpoint, "U1", "tok", min_log_level=LogLevel.ERROR)],
                          candle_timeframes=[(60, True, True)])
        feed.start(**{slot: CALLBACKS[slot]})
        feed.subscribe(["NSE|22"])
        assert feed.wait_connected(10)
        broker.send({"t": "tf", "e": "NSE", "tk": "22", "lp": "101.5", "v": "10"})
        assert _threads() > before
        del feed
        assert _threads() == before
    finally:
        if enabled:
            gc.enable()


def _raising_once_app(broker, raised, calls):
    # An application object that owns its feed and hands it its own bound
    # method: the feed is held only through that cycle once the app is dropped.
    class App:
        def __init__(self):
            self.feed = MergedFeed([Credentials("a", broker.endpoint, "U1", "tok", min_log_level=LogLevel.ERROR)])
            self.feed.start(on_tick=self.on_tick)
            self.feed.subscribe(["NSE|22"])

        def on_tick(self, tick):
            calls.append(tick)
            if not raised:
                raised.append(True)
                raise ValueError("one bad tick")

    app = App()
    return app, app.feed


def _raising_once_closure(broker, raised, calls):
    feed = None

    def on_tick(tick):
        calls.append(tick)
        if feed is not None and not raised:
            raised.append(True)
            raise ValueError("one bad tick")

    feed = MergedFeed([Credentials("a", broker.endpoint, "U1", "tok", min_log_level=LogLevel.ERROR)])
    feed.start(on_tick=on_tick)
    feed.subscribe(["NSE|22"])
    return on_tick, feed


@pytest.mark.parametrize("make", [_raising_once_app, _raising_once_closure], ids=["bound_method", "closure"])
def test_feed_in_a_cycle_whose_callback_raised_once_stops_when_collected(make_broker, capfd, make):
    # The exception is printed; nothing of it may stay behind (its traceback
    # holds the frame, the frame the app, the app the feed) and keep the
    # dropped feed running with its threads.
    broker = make_broker()
    before = _threads()
    enabled = gc.isenabled()
    gc.disable()
    try:
        raised, calls = [], []
        session, feed = make(broker, raised, calls)
        assert feed.wait_connected(10)
        del feed
        deadline = time.monotonic() + 10
        # The second tick comes after the first one's exception was printed.
        while len(calls) < 2 and time.monotonic() < deadline:
            broker.send({"t": "tf", "e": "NSE", "tk": "22", "lp": str(100 + len(calls)), "ft": "1700000000"})
            time.sleep(0.05)
        assert len(calls) >= 2 and raised
        gone = weakref.ref(session)
        del session
        gc.collect()
        while _threads() != before and time.monotonic() < deadline:
            time.sleep(0.01)
            gc.collect()
        assert gone() is None
        assert _threads() == before
    finally:
        if enabled:
            gc.enable()
    assert "ValueError: one bad tick" in capfd.readouterr().err
