"""What a callback may do to its own feed: unsubscribe, raise SystemExit, let go
of the feed (directly or through the collector) on the feed's own thread, and
what it may not (wait for the feed).

A failure here is a hang or the end of the process, so every case runs in a
child interpreter of its own, with a time limit."""

import pytest

from test_run_signals import LEAK_LINE, lines, run_child

# A stand-in broker for the child, trusted through the environment.
BROKER = """
from standin import StandinBroker, TestCA
ca = TestCA()
ca.trust_in_environment()
broker = StandinBroker(ca)
T0 = 19_600 * 86400 + 13500 + 3600
"""


# ---- unsubscribe from inside a callback ---------------------------------------

# (id, candle timeframes, frames' feed times, callback that unsubscribes, what
# on_candle must have seen, as an expression of the child)
UNSUBSCRIBE_CASES = [
    # on_candle on the broker thread: the candle of T0 closes on the second
    # tick; the minute that tick opens is dropped, so the third tick starts a
    # candle afresh, whose volume counts from nothing
    ("on_candle-broker-thread", "[(60, False, False)]", "[T0 + 5, T0 + 70, T0 + 130, T0 + 190]", "on_candle",
     "candles == [(T0, 10), (T0 + 120, 30)]"),
    # on_candle on the candle thread: a feed time long past is finalised by the clock
    ("on_candle-candle-thread", "[(60, False, True, 0)]", "[(int(time.time()) // 60 - 10) * 60 + 7]",
     "on_candle", "len(candles) == 1"),
    # on_tick runs under no engine mutex: the candle of T0 goes at once
    ("on_tick", "[(60, False, False)]", "[T0 + 5, T0 + 70]", "on_tick", "candles == []"),
]


@pytest.mark.parametrize("timeframes, times, callback, check", [c[1:] for c in UNSUBSCRIBE_CASES],
                         ids=[c[0] for c in UNSUBSCRIBE_CASES])
def test_unsubscribe_inside_a_callback_returns_and_drops_the_instrument(timeframes, times, callback, check):
    result = run_child(BROKER + f"""
feed = MergedFeed([Credentials("a", broker.endpoint, "U1", "tok")], {timeframes}, exchange_anchors={{}})
done = threading.Event()
candles = []
def unsubscribing(value):
    if {callback!r} == "on_candle":
        candles.append((value["time"], value["v"]))
    if not done.is_set():
        feed.unsubscribe(["NFO|35001"])
        say("unsubscribe returned")
        done.set()
feed.start(**{{{callback!r}: unsubscribing}})
broker.send(*[{{"t": "tf", "e": "NFO", "tk": "35001", "lp": str(100 + i), "v": str(10 * (i + 1)), "ft": ft}}
              for i, ft in enumerate({times})])
say("done" if done.wait(10) else "timed out")
time.sleep(0.5)
feed.stop()
feed.run(handle_signals=False)
say({check}, candles)
""", timeout=30)
    assert result.returncode == 0, result.stderr
    got = lines(result)
    assert got[:2] == ["unsubscribe returned", "done"], result.stdout + result.stderr
    assert got[2].startswith("True "), got


# ---- waiting for the feed from inside one of its callbacks ----------------------------


def test_run_and_wait_connected_inside_a_callback_raise_instead_of_waiting_for_themselves():
    result = run_child("""
feed = MergedFeed([Credentials("a", closed_endpoint(), "U1", "tok", min_log_level=LogLevel.WARN)])
done = threading.Event()
def on_log(broker, level, text):
    if done.is_set():
        return
    for call in (lambda: feed.run(handle_signals=False), lambda: feed.wait_connected(), feed.run):
        try:
            call()
            say("returned")
        except RuntimeError as e:
            say(e)
    done.set()
feed.start(on_log=on_log)
say("done" if done.wait(10) else "timed out")
feed.stop()
feed.run(handle_signals=False)
say("end")
""")
    assert result.returncode == 0, result.stderr
    assert lines(result) == [
        "MergedFeed.run() called from one of the feed's own callbacks",
        "MergedFeed.wait_connected() called from one of the feed's own callbacks",
        "MergedFeed.run() called from one of the feed's own callbacks",
        "done", "end"], result.stdout + result.stderr


# ---- SystemExit raised by a callback ------------------------------------------------


def test_system_exit_in_a_callback_is_printed_and_the_process_goes_on():
    result = run_child("""
import korvane._bridge_probe as probe
feed = MergedFeed([Credentials("b1", closed_endpoint(), "U1", "tok")])
feed.on_tick = lambda tick: sys.exit(3)
probe.raise_event(feed, "tick", fields=[("e", "NSE")])
say("after the probe's event")
logged = threading.Event()
def on_log(broker, level, text):
    logged.set()
    raise SystemExit(4)
feed = MergedFeed([Credentials("b1", closed_endpoint(), "U1", "tok", min_log_level=LogLevel.WARN)])
feed.start(on_log=on_log)
say("logged" if logged.wait(10) else "no log line")
time.sleep(0.2)
feed.stop()
feed.run(handle_signals=False)
say("end")
""")
    assert (result.returncode, lines(result)) == (0, ["after the probe's event", "logged", "end"]), result.stderr
    assert "SystemExit: 3" in result.stderr and "SystemExit: 4" in result.stderr
    assert "Traceback (most recent call last)" in result.stderr


def test_system_exit_in_a_callback_goes_through_sys_excepthook():
    result = run_child("""
import korvane._bridge_probe as probe
sys.excepthook = lambda kind, value, tb: say("hook", kind.__name__, value, tb is not None)
feed = MergedFeed([Credentials("b1", closed_endpoint(), "U1", "tok")])
feed.on_close = lambda broker: sys.exit(5)
probe.raise_event(feed, "close")
feed.on_close = lambda broker: 1 / 0
probe.raise_event(feed, "close")
say("end")
""")
    assert (result.returncode, lines(result), result.stderr) == (
        0, ["hook SystemExit 5 True", "hook ZeroDivisionError division by zero True", "end"], "")


# ---- the last reference let go on one of the feed's own threads ---------------------

# Each script ends its feed on a thread of that feed, or of another one, and
# prints "released <name>" when the bridge holding the callbacks is destroyed.
FREE_CASES = [
    # The sink's worker delivers its "cannot connect" line; on_log drops the feed.
    ("sink-thread", """
holder = [MergedFeed([Credentials("a", closed_endpoint(), "U1", "tok")], timescale=UNREACHABLE_DB)]
def drop(broker, level, text):
    if broker == "timescale" and holder:
        holder.clear()
        dropped.set()
holder[0].on_log = Releasing(drop, "x")
"""),
    # A running feed in a cycle (its on_open refers to it), let go by the
    # program; the collector runs on its broker thread, inside on_log.
    ("broker-thread-collector", """
feed = MergedFeed([Credentials("a", closed_endpoint(), "U1", "tok", min_log_level=LogLevel.WARN)])
feed.on_open = lambda broker, message, feed=feed: None
gone = threading.Event()
def collect(broker, level, text):
    if gone.is_set() and not dropped.is_set():
        gc.collect()
        dropped.set()
feed.start(on_log=Releasing(collect, "x"))
del feed
gone.set()
"""),
    # Feed x, never started, let go on the broker thread of another feed y.
    ("other-feeds-thread", """
holder = [MergedFeed([Credentials("x", closed_endpoint(), "U1", "tok")])]
holder[0].on_log = Releasing(lambda *args: None, "x")
def drop(broker, level, text):
    if holder:
        holder.clear()
        dropped.set()
y = MergedFeed([Credentials("y", closed_endpoint(), "U1", "tok", min_log_level=LogLevel.WARN)])
y.start(on_log=drop)
"""),
]

FREE_PRELUDE = """
import gc
_say_lock = threading.Lock()
def say(*words):
    # Whole lines: several threads print here.
    with _say_lock:
        sys.stdout.write(" ".join(map(str, words)) + "\\n")
        sys.stdout.flush()
released = threading.Event()
class Releasing:
    # A callable whose release is printed: the bridge holding it was
    # destroyed rather than leaked.
    def __init__(self, fn, name):
        self.fn, self.name = fn, name
    def __call__(self, *args):
        return self.fn(*args)
    def __del__(self):
        say("released", self.name)
        released.set()
class UNREACHABLE_DB:
    host = "127.0.0.1"; port = int(closed_endpoint().rsplit(":", 1)[1].strip("/")); dbname = "d"
    user = "u"; password = "p"; table = "candles"; table_mode = "single"; connect_timeout = 2.0
    auto_bootstrap_schema = True
dropped = threading.Event()
"""


@pytest.mark.parametrize("script", [c[1] for c in FREE_CASES], ids=[c[0] for c in FREE_CASES])
@pytest.mark.parametrize("ending", ["wait", "exit"])
def test_feed_let_go_on_a_feed_thread_is_joined_and_destroyed_not_leaked(script, ending):
    # "wait": the program goes on and sees the feed destroyed; "exit": it
    # ends at once, while that teardown may still be under way.
    result = run_child(FREE_PRELUDE + script + f"""
say("dropped" if dropped.wait(10) else "never dropped")
if {ending!r} == "wait":
    released.wait(15)
say("end")
""", timeout=60)
    assert result.returncode == 0, result.stderr
    assert LEAK_LINE not in result.stderr
    got = lines(result)
    assert "dropped" in got and "released x" in got, result.stdout + result.stderr
    if ending == "wait":
        assert got.index("released x") < got.index("end")


def test_feed_let_go_in_a_callback_that_then_stays_past_both_joins_is_leaked_with_one_line():
    # The broker thread that let go of its feed stays in that callback for
    # longer than both join phases (2 x 5 s): that is a stuck worker.
    result = run_child(FREE_PRELUDE + """
holder = [MergedFeed([Credentials("a", closed_endpoint(), "U1", "tok", min_log_level=LogLevel.WARN)])]
def drop(broker, level, text):
    if holder:
        holder.clear()
        dropped.set()
        time.sleep(12)
        say("returned")
holder[0].start(on_log=Releasing(drop, "x"))
say("dropped" if dropped.wait(10) else "never dropped")
time.sleep(13)
say("end")
""", timeout=60)
    assert (result.returncode, lines(result), result.stderr) == (0, ["dropped", "returned", "end"], LEAK_LINE)


# ---- the test entry points -------------------------------------------------------------


def test_probe_given_feed_without_a_bridge_raises():
    result = run_child("""
import korvane._bridge_probe as probe
bare = MergedFeed.__new__(MergedFeed)
FRAME = b'{"t": "tf", "e": "NSE", "tk": "22", "lp": "1"}'
for call in (lambda: probe.raise_event(bare, "tick"), lambda: probe.waiter_bytes(bare, "close"),
             lambda: probe.shut_down(bare), lambda: probe.deliver_ticks(bare, FRAME, 1),
             lambda: probe.deliver_ticks_timed(bare, FRAME, 1)):
    try:
        call()
    except RuntimeError as e:
        say(e)
""")
    assert (result.returncode, lines(result)) == (0, ["MergedFeed.__init__() has not completed"] * 5), result.stderr
