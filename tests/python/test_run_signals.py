"""Blocking waits: MergedFeed.wait_connected, MergedFeed.run, SIGINT/SIGTERM,
deallocation and the end of the interpreter with a feed still running.

Signal actions and process exits are process-wide, so each such case runs in a
child interpreter of its own, with a time limit."""

import math
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest
from decimal import Decimal

from korvane.feed_merge import Credentials, LogLevel, MergedFeed
from numpy_values import np, with_numpy

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

SIGNALS_TAKEN = "another MergedFeed.run() already handles SIGINT/SIGTERM; pass handle_signals=False"
# The line alone: no terminating NUL reaches standard error.
LEAK_LINE = "[korvane][ERROR] a worker is stuck in a callback; leaking the feed\n"

# Helpers of every child script.
PRELUDE = f"""
import os, random, signal, sys, threading, time
# Started with SIGINT ignored (a background job, nohup), the child would keep
# it ignored: the cases expect the interpreter's own handler.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.append({ROOT!r})
from korvane.feed_merge import Credentials, LogLevel, MergedFeed

def say(*words):
    print(*words, flush=True)

def closed_endpoint():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return "wss://127.0.0.1:%d/" % s.getsockname()[1]

def refusing_feed(cls=MergedFeed, level=LogLevel.ERROR):
    # Nothing listens there: the broker backs off and retries until stopped.
    return cls([Credentials("a", closed_endpoint(), "U1", "tok", min_log_level=level)])

def sleeps_in_poll(thread=None):
    # Whether the thread (the main one by default) sleeps in poll(2): inside
    # a wait of the feed, with its signal handlers in place.
    tid = (thread or threading.main_thread()).native_id
    with open("/proc/self/task/%d/syscall" % tid) as f:
        return f.read().split()[0] == "7"

def when_sleeping(action, delay=0.0, thread=None):
    def run():
        while not sleeps_in_poll(thread):
            time.sleep(0.002)
        time.sleep(delay)
        action()
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t

def kill_when_sleeping(*signals, gap=0.3):
    def send():
        for i, sig in enumerate(signals):
            if i:
                time.sleep(gap)
            os.kill(os.getpid(), sig)
    return when_sleeping(send)
"""


def run_child(code, timeout=60, env=None):
    result = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
        # Away from the source tree, whose korvane/ would shadow the installed one.
        capture_output=True, text=True, timeout=timeout, cwd=tempfile.gettempdir(), env=env)
    assert "Fatal Python error" not in result.stderr, result.stderr
    assert "terminate called" not in result.stderr, result.stderr
    return result


def lines(result):
    return result.stdout.splitlines()


# The usual ending of a signal case on the main thread: the feed has shut down
# (on_shutdown ran) before KeyboardInterrupt leaves run().
INTERRUPTED = ["shutdown", "KeyboardInterrupt", "end"]

RUN_UNDER_SIGNAL = """
feed = refusing_feed()
feed.start(on_shutdown=lambda: say("shutdown"))
kill_when_sleeping(*SIGNALS)
try:
    feed.run(**RUN_ARGS)
    say("returned")
except KeyboardInterrupt:
    say("KeyboardInterrupt")
say("end")
"""

SIGINT, SIGTERM = int(signal.SIGINT), int(signal.SIGTERM)


def run_case(signals, run_args="", setup=""):
    return (setup + f"\nSIGNALS = {tuple(signals)!r}\nRUN_ARGS = dict({run_args})\n" + RUN_UNDER_SIGNAL)


# (id, child script, expected exit status, expected stdout lines)
SIGNAL_CASES = [
    ("sigint_with_signal_handling", run_case([SIGINT]), 0, INTERRUPTED),
    # the default SIGTERM action ends the process, but only after stop and join
    ("sigterm_with_signal_handling", run_case([SIGTERM]), -SIGTERM, ["shutdown"]),
    # Ctrl-C on the main thread without signal handling: stop, join, then KeyboardInterrupt
    ("sigint_without_signal_handling", run_case([SIGINT], "handle_signals=False"), 0, INTERRUPTED),
    # the default SIGTERM action is left in place: the process ends at once
    ("sigterm_without_signal_handling", run_case([SIGTERM], "handle_signals=False"), -SIGTERM, []),
    # an ignored SIGINT stays ignored: run() goes on until stop()
    ("ignored_sigint",
     run_case([SIGINT], setup="signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
                               "when_sleeping(lambda: feed.stop(), 0.3)"),
     0, ["shutdown", "returned", "end"]),
    # a default SIGINT action is replaced while run() waits, then takes effect after the join
    ("default_sigint_action", run_case([SIGINT], setup="signal.signal(signal.SIGINT, signal.SIG_DFL)"),
     -SIGINT, ["shutdown"]),
    # SIGTERM during the grace neither replaces SIGINT nor ends the process
    ("second_signal_during_grace",
     run_case([SIGINT, SIGTERM], "grace_seconds=5.0").replace(
         'lambda: say("shutdown")', 'lambda: (say("shutdown"), time.sleep(1.0))'),
     0, INTERRUPTED),
    # the feed stops by itself; a signal arriving before run() is over is re-delivered
    ("signal_while_shutting_down",
     run_case([]).replace('lambda: say("shutdown")',
                          'lambda: (say("shutdown"), os.kill(os.getpid(), signal.SIGINT))')
     .replace("kill_when_sleeping(*SIGNALS)", "when_sleeping(feed.stop)"),
     0, INTERRUPTED),
    ("zero_grace", run_case([SIGINT], "grace_seconds=0"), 0, INTERRUPTED),
    ("zero_grace_slow_shutdown",
     run_case([SIGINT], "grace_seconds=0").replace(
         'lambda: say("shutdown")', 'lambda: (time.sleep(0.5), say("shutdown"))'),
     0, INTERRUPTED),
    ("negative_grace", run_case([SIGINT], "grace_seconds=-5"), 0, INTERRUPTED),
    ("huge_grace", run_case([SIGINT], "grace_seconds=1e12"), 0, INTERRUPTED),
    ("grace_past_the_float_range", run_case([SIGINT], "grace_seconds=10**400"), 0, INTERRUPTED),
    ("ctrl_c_in_wait_connected_calls_the_subclass_stop", """
class Feed(MergedFeed):
    def stop(self):
        say("stop")
        MergedFeed.stop(self)
feed = refusing_feed(Feed)
feed.start()
kill_when_sleeping(signal.SIGINT)
try:
    feed.wait_connected()
except KeyboardInterrupt:
    say("KeyboardInterrupt")
""", 0, ["stop", "KeyboardInterrupt"]),
    ("ctrl_c_does_not_interrupt_wait_connected_on_another_thread", """
feed = refusing_feed()
feed.start()
result = []
waiter = threading.Thread(target=lambda: result.append(feed.wait_connected()))
waiter.start()
while not sleeps_in_poll(waiter):
    time.sleep(0.002)
try:
    os.kill(os.getpid(), signal.SIGINT)  # to whichever thread the kernel picks
    for _ in range(500):
        time.sleep(0.01)
except KeyboardInterrupt:
    say("KeyboardInterrupt")
say("waiting", waiter.is_alive())
feed.stop()
waiter.join()
say(result)
""", 0, ["KeyboardInterrupt", "waiting True", "[False]"]),
    # Without a signal pipe (no descriptor left for it at its first use)
    # run() cannot handle signals, then or later; without signal handling it
    # still works. (Handlers held by another wait: the C++ tests.)
    ("no_signal_pipe", """
import resource
feed = refusing_feed()
done = threading.Event()
feed.start(on_shutdown=done.set)
feed.stop()
done.wait(10)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
held = [os.open(os.devnull, os.O_RDONLY) for _ in range(64)]
resource.setrlimit(resource.RLIMIT_NOFILE, (held[-1] + 1, hard))
os.close(held.pop())
os.close(held.pop())  # two left: the run's own waiter pipe
for attempt in range(2):
    try:
        feed.run()
    except RuntimeError as e:
        say(e)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
say(feed.run(handle_signals=False))
""", 0, [SIGNALS_TAKEN, SIGNALS_TAKEN, "None"]),
]


@pytest.mark.parametrize("script, status, expected", [c[1:] for c in SIGNAL_CASES],
                         ids=[c[0] for c in SIGNAL_CASES])
def test_run_given_signal_case_ends_as_expected(script, status, expected):
    result = run_child(script)
    assert (result.returncode, lines(result)) == (status, expected), result.stderr


# ---- interpreter exit with a feed still running ---------------------------

STREAMING_FEED = """
from standin import StandinBroker, TestCA
ca = TestCA()
ca.trust_in_environment()
broker = StandinBroker(ca)
ticks = []
feed = MergedFeed([Credentials("a", broker.endpoint, "U1", "tok", min_log_level=LogLevel.ERROR)])
feed.start(on_tick=ticks.append, on_shutdown=lambda: say("shutdown"))
feed.subscribe(["NSE|22"])
broker.send(*({"t": "tf", "e": "NSE", "tk": "22", "lp": str(100 + i % 50), "ft": str(1700000000 + i)}
              for i in range(20000)))
say(feed.wait_connected(10))
while not ticks:
    time.sleep(0.01)
"""

EXIT_CASES = [
    # the script ends while ticks stream in, without stop()
    ("script_ends_without_stop", STREAMING_FEED, 0, ["True", "shutdown"]),
    ("run_on_a_daemon_thread", STREAMING_FEED + """
threading.Thread(target=lambda: (feed.run(handle_signals=False), say("run returned")), daemon=True).start()
time.sleep(0.2)
""", 0, ["True", "shutdown"]),
    ("sys_exit_with_wait_connected_on_a_daemon_thread", STREAMING_FEED + """
other = refusing_feed()
other.start()
waiter = threading.Thread(target=other.wait_connected, daemon=True)
waiter.start()
while not sleeps_in_poll(waiter):
    time.sleep(0.002)
sys.exit(3)
""", 3, ["True", "shutdown"]),
]


@pytest.mark.parametrize("script, status, expected", [c[1:] for c in EXIT_CASES],
                         ids=[c[0] for c in EXIT_CASES])
def test_interpreter_exit_given_running_feed_stops_it_first(script, status, expected):
    result = run_child(script)
    # "run returned" may or may not make it out before the daemon thread is stopped
    got = [line for line in lines(result) if line != "run returned"]
    assert (result.returncode, got) == (status, expected), result.stderr


# ---- the end of the program while a non-daemon thread waits for a feed -------

# The interpreter joins non-daemon threads before anything registered with
# atexit runs: the feeds are stopped before that join, or it would wait for
# good. SIGINTS: how many Ctrl-C it takes, sent while the worker waits.
WORKER_WAITS = """
_say_lock = threading.Lock()
def say(*words):
    # Whole lines: an engine thread and the worker both print.
    with _say_lock:
        sys.stdout.write(" ".join(map(str, words)) + "\\n")
        sys.stdout.flush()
def a_worker_sleeps_in_poll():
    return any(t is not threading.main_thread() and t.native_id is not None and sleeps_in_poll(t)
               for t in threading.enumerate())
feed = refusing_feed()
feed.start(on_shutdown=lambda: say("shutdown"))
def interrupt(count):
    while not a_worker_sleeps_in_poll():
        time.sleep(0.002)
    for _ in range(count):
        time.sleep(0.3)
        os.kill(os.getpid(), signal.SIGINT)
if SIGINTS:
    threading.Thread(target=interrupt, args=(SIGINTS,), daemon=True).start()
"""

WORKER_CASES = [
    # the main thread is joining the worker when Ctrl-C comes
    ("ctrl_c_while_joining_a_worker_in_run", 1, """
worker = threading.Thread(target=lambda: (feed.run(handle_signals=False), say("run returned")))
worker.start()
worker.join()
""", -SIGINT, ["shutdown", "run returned"]),
    ("ctrl_c_while_joining_a_worker_in_wait_connected", 1, """
worker = threading.Thread(target=lambda: say("connected", feed.wait_connected()))
worker.start()
worker.join()
""", -SIGINT, ["shutdown", "connected False"]),
    # The first Ctrl-C only cancels asyncio.run's task; asyncio.run itself
    # then waits up to 300 s for its executor's thread, until the second.
    # (That pool's exit hook, registered after the module's, must not be
    # the first to run either.)
    ("ctrl_c_in_asyncio_with_run_in_to_thread", 2, """
import asyncio
async def main():
    await asyncio.to_thread(feed.run, False)
asyncio.run(main())
""", -SIGINT, ["shutdown"]),
    # ... unless the task stops the feed when it is cancelled (the README's way)
    ("ctrl_c_in_asyncio_whose_task_stops_the_feed", 1, """
import asyncio
async def main():
    try:
        await asyncio.to_thread(feed.run, False)
    finally:
        feed.stop()
asyncio.run(main())
""", -SIGINT, ["shutdown"]),
    # a pool made without `with`: its exit hook joins the worker, after the module's stopped the feed
    ("ctrl_c_in_the_main_thread_of_a_pool_made_without_with", 1, """
from concurrent.futures import ThreadPoolExecutor
pool = ThreadPoolExecutor()
pool.submit(lambda: (feed.run(handle_signals=False), say("run returned")))
while True:
    time.sleep(1)
""", -SIGINT, ["shutdown", "run returned"]),
    # `with` joins the worker before any exit hook runs: the block stops the feed itself
    ("ctrl_c_in_a_with_pool_block_that_stops_the_feed", 1, """
from concurrent.futures import ThreadPoolExecutor
with ThreadPoolExecutor() as pool:
    future = pool.submit(lambda: (feed.run(handle_signals=False), say("run returned")))
    try:
        future.result()
    finally:
        feed.stop()
""", -SIGINT, ["shutdown", "run returned"]),
    # the script ends by itself: the feed is stopped, and the worker ends
    ("script_ends_while_a_worker_runs_the_feed", 0, """
threading.Thread(target=lambda: (feed.run(handle_signals=False), say("run returned"))).start()
while not a_worker_sleeps_in_poll():
    time.sleep(0.002)
""", 0, ["shutdown", "run returned"]),
]


@pytest.mark.parametrize("sigints, script, status, expected", [c[1:] for c in WORKER_CASES],
                         ids=[c[0] for c in WORKER_CASES])
def test_program_end_given_non_daemon_worker_waiting_for_a_feed_stops_the_feed_first(sigints, script, status,
                                                                                       expected):
    result = run_child(f"SIGINTS = {sigints}\n" + WORKER_WAITS + script, timeout=60)
    # the worker's wait may end on the state change that comes just before on_shutdown
    assert (result.returncode, sorted(lines(result))) == (status, sorted(expected)), result.stderr


def test_exit_hook_given_many_waits_off_the_main_thread_keeps_one_entry_and_runs_first():
    # Each wait off the main thread puts the module's exit hook after the
    # pools' (they run newest first) by moving its entry, not adding one.
    result = run_child("""
import concurrent.futures.thread  # its pools' exit hook is registered after the module's
def ours(entry):
    return any(getattr(c.cell_contents, "__name__", None) == "_korvane_stop_feeds_before_threads"
               for c in (getattr(entry, "__closure__", None) or ()))
hooks = threading._threading_atexits
feed = refusing_feed()
feed.start()
before = len(hooks)
def waits():
    for _ in range(100_000):
        feed.wait_connected(0)
worker = threading.Thread(target=waits)
worker.start()
worker.join()
say(len(hooks) - before, sum(map(ours, hooks)), ours(hooks[-1]))
feed.stop()
feed.run(handle_signals=False)
""")
    assert (result.returncode, lines(result)) == (0, ["0 1 True"]), result.stderr


# ---- SIGINT at 100 random moments of run() --------------------------------

RANDOM_MOMENTS = """
from standin import StandinBroker, TestCA
ca = TestCA()
ca.trust_in_environment()
broker = StandinBroker(ca)
rng = random.Random(20261214)
GRACE = 1.0
frames = [{"t": "tf", "e": "NSE", "tk": "22", "lp": str(100 + i % 7), "ft": str(1700000000 + i)}
          for i in range(200)]
counts = {}
worst = 0.0
for i in range(100):
    moment = ("startup", "login", "streaming", "shutdown")[i % 4]
    feed = MergedFeed([Credentials("a", broker.endpoint, "U1", "tok%d" % i, min_log_level=LogLevel.ERROR)])
    logins = broker.logins
    sent = []
    shut = []
    def kill():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    def on_shutdown():
        shut.append(time.monotonic())
        if moment == "shutdown":
            kill()
    feed.start(on_tick=lambda tick: None, on_shutdown=on_shutdown)
    feed.subscribe(["NSE|22"])
    broker.send(*frames)
    if moment == "startup":
        when_sleeping(kill)
    elif moment == "login":
        when_sleeping(kill, rng.uniform(0.0, 0.03))
    elif moment == "streaming":
        def stream_then_kill():
            broker.wait_logins(logins + 1, timeout=10)
            time.sleep(rng.uniform(0.0, 0.05))
            kill()
        when_sleeping(stream_then_kill)
    else:
        when_sleeping(feed.stop, rng.uniform(0.0, 0.05))
    try:
        feed.run(grace_seconds=GRACE)
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    took = time.monotonic() - sent[0]
    worst = max(worst, took)
    # each run ends with the feed shut down and joined, within the grace plus
    # both join phases, and re-raises the signal
    if outcome != "KeyboardInterrupt" or not shut or took > GRACE + 10.0 + 5.0:
        say("FAILED", i, moment, outcome, bool(shut), round(took, 3))
    counts[moment] = counts.get(moment, 0) + 1
    del feed
say(sorted(counts.items()))
sys.stderr.write("worst %.3f s\\n" % worst)
"""


def test_run_given_sigint_at_random_moments_always_stops_joins_and_raises():
    result = run_child(RANDOM_MOMENTS, timeout=300)
    assert lines(result) == ["[('login', 25), ('shutdown', 25), ('startup', 25), ('streaming', 25)]"], \
        result.stdout + result.stderr
    assert result.returncode == 0, result.stderr


# ---- SIGINT just as a wait begins -------------------------------------------

# A signal that comes while a wait sets itself up ends it like any other:
# KeyboardInterrupt, after stop and join. A kernel timer sends SIGINT at a
# random moment around the start of the call, whatever holds the interpreter
# lock then (also while another thread is still in the interpreter's handler
# as the wait puts its own in place); had the wait missed it, it would go on
# until the watchdog stops the feed.
SIGINT_AS_WAIT_BEGINS = """
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
class SigEvent(ctypes.Structure):
    _fields_ = [("value", ctypes.c_void_p), ("signo", ctypes.c_int), ("notify", ctypes.c_int),
                ("pad", ctypes.c_int * 12)]
class TimeSpec(ctypes.Structure):
    _fields_ = [("sec", ctypes.c_long), ("nsec", ctypes.c_long)]
class TimerSpec(ctypes.Structure):
    _fields_ = [("interval", TimeSpec), ("value", TimeSpec)]
CLOCK_MONOTONIC, SIGEV_SIGNAL = 1, 0
timer = ctypes.c_void_p()
event = SigEvent(signo=int(signal.SIGINT), notify=SIGEV_SIGNAL)
assert libc.timer_create(CLOCK_MONOTONIC, ctypes.byref(event), ctypes.byref(timer)) == 0

# Nothing is verified here: an empty trust store makes every start() cheap.
os.environ["SSL_CERT_FILE"] = os.devnull
rng = random.Random(20260302)
outcomes = {}
late = []
for i in range(500):
    feed = refusing_feed()
    feed.start()
    done = threading.Event()
    def watchdog():
        if not done.wait(5):
            late.append(i)
            feed.stop()
    guard = threading.Thread(target=watchdog)
    guard.start()
    when = TimerSpec(value=TimeSpec(0, rng.randrange(1000, 100000)))  # 1 to 100 us from now
    try:
        libc.timer_settime(timer, 0, ctypes.byref(when), None)
        WAIT(feed)
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    done.set()
    guard.join()
    feed.stop()
    feed.run(handle_signals=False)
    outcomes[outcome] = outcomes.get(outcome, 0) + 1
    if late:
        break
say(sorted(outcomes.items()), late)
"""


@pytest.mark.parametrize("wait", [
    "lambda feed: feed.run()",
    "lambda feed: feed.run(handle_signals=False)",
    "lambda feed: feed.wait_connected()",
])
def test_wait_given_sigint_as_it_begins_always_raises_at_once(wait):
    result = run_child(f"WAIT = {wait}\n" + SIGINT_AS_WAIT_BEGINS, timeout=120)
    assert (result.returncode, lines(result)) == (0, ["[('KeyboardInterrupt', 500)] []"]), result.stderr


# ---- deallocation -----------------------------------------------------------


def test_dealloc_given_never_started_feed_joins_nothing_and_reports_nothing():
    result = run_child("""
feed = refusing_feed()
del feed
say("freed")
""")
    assert (result.returncode, lines(result), result.stderr) == (0, ["freed"], "")


def test_dealloc_given_callback_stuck_past_both_joins_leaks_the_feed_with_one_line():
    # The broker thread is held inside on_log for longer than both join phases
    # (2 x 5 s); the feed is leaked, and the program still ends cleanly.
    result = run_child("""
entered = threading.Event()
release = threading.Event()
def on_log(broker, level, text):
    entered.set()
    release.wait(30)
feed = refusing_feed(level=LogLevel.WARN)
feed.start(on_log=on_log)
entered.wait(10)
started = time.monotonic()
del feed
say("leaked after", int(time.monotonic() - started))
release.set()
""")
    assert result.returncode == 0, result.stderr
    assert lines(result) in (["leaked after 9"], ["leaked after 10"], ["leaked after 11"])
    assert result.stderr == LEAK_LINE


# ---- in this process: argument and state errors, timeouts ------------------


def closed_endpoint():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return "wss://127.0.0.1:%d/" % s.getsockname()[1]


@pytest.fixture
def refusing():
    """A started feed whose broker never connects; stopped and joined afterwards."""
    feed = MergedFeed([Credentials("a", closed_endpoint(), "U1", "tok", min_log_level=LogLevel.ERROR)])
    feed.start()
    yield feed
    feed.stop()
    feed.run(handle_signals=False)


@pytest.mark.parametrize("call, message", [
    (lambda f: f.wait_connected(), "MergedFeed.wait_connected() called before start()"),
    (lambda f: f.wait_connected(0), "MergedFeed.wait_connected() called before start()"),
    (lambda f: f.run(), "MergedFeed.run() called before start()"),
    (lambda f: f.run(False), "MergedFeed.run() called before start()"),
])
def test_waits_given_feed_not_started_raise(call, message):
    feed = MergedFeed([Credentials("a", closed_endpoint(), "U1", "tok")])
    with pytest.raises(RuntimeError) as info:
        call(feed)
    assert str(info.value) == message


@pytest.mark.parametrize("call, error, message", [
    (lambda f: f.wait_connected("soon"), TypeError, "timeout must be a number of seconds, got str"),
    (lambda f: f.wait_connected(True), TypeError, "timeout must be a number of seconds, got bool"),
    # no longer a wait without a limit (or, for -inf, a single look)
    (lambda f: f.wait_connected(math.nan), ValueError, "timeout must be a finite number of seconds, got nan"),
    (lambda f: f.wait_connected(math.inf), ValueError, "timeout must be a finite number of seconds, got inf"),
    (lambda f: f.wait_connected(-math.inf), ValueError, "timeout must be a finite number of seconds, got -inf"),
    (lambda f: f.run(False, math.nan), ValueError, "grace_seconds must be a finite number of seconds, got nan"),
    (lambda f: f.run(False, math.inf), ValueError, "grace_seconds must be a finite number of seconds, got inf"),
    # a NaN that cannot even become a float
    (lambda f: f.wait_connected(Decimal("sNaN")), ValueError,
     "timeout must be a finite number of seconds, got Decimal('sNaN')"),
    (lambda f: f.run(False, Decimal("-sNaN")), ValueError,
     "grace_seconds must be a finite number of seconds, got Decimal('-sNaN')"),
    (lambda f: f.wait_connected(Decimal("Infinity")), ValueError,
     "timeout must be a finite number of seconds, got Decimal('Infinity')"),
    with_numpy(lambda f: f.wait_connected(np.True_), TypeError, "timeout must be a number of seconds, got numpy.bool"),
    with_numpy(lambda f: f.run(np.int64(2)), ValueError, "handle_signals must be True or False, got np.int64(2)"),
    (lambda f: f.run(None), TypeError, "handle_signals must be True or False, got None"),
    (lambda f: f.run("no"), TypeError, "handle_signals must be True or False, got str"),
    (lambda f: f.wait_connected(1, 2), TypeError,
     "wait_connected() takes at most 1 positional argument (2 given)"),
    (lambda f: f.run(True, "long"), TypeError, "grace_seconds must be a number of seconds, got str"),
    (lambda f: f.run(True, 1, 2), TypeError, "run() takes at most 2 positional arguments (3 given)"),
    (lambda f: f.run(grace=1), TypeError, "run() got an unexpected keyword argument 'grace'"),
])
def test_waits_given_bad_arguments_raise(refusing, call, error, message):
    with pytest.raises(error) as info:
        call(refusing)
    assert str(info.value) == message


def test_run_with_signal_handling_off_the_main_thread_raises_and_without_runs_there(refusing):
    outcome = []

    def body():
        try:
            refusing.run()
        except RuntimeError as e:
            outcome.append(str(e))
        outcome.append(refusing.run(handle_signals=False))

    worker = threading.Thread(target=body)
    worker.start()
    time.sleep(0.2)
    assert worker.is_alive()  # waiting in run(handle_signals=False)
    refusing.stop()
    worker.join(15)
    assert outcome == ["run(handle_signals=True) needs the main thread; pass handle_signals=False", None]


@pytest.mark.parametrize("timeout, stop_after", [
    (0, None), (-1, None), (0.0005, None), (-1e300, None),
    # no limit: only the broker's end finishes the wait
    (None, 0.2), (1e9, 0.2), (2**31, 0.2),
    # larger than any float, but still a number of seconds
    (10**400, 0.2), (Decimal("1e400"), 0.2), (-10**400, None), (Decimal("-1e400"), None),
    with_numpy(np.float64(1e12), 0.2), with_numpy(np.int64(0), None),
    (0.2, None),
])
def test_wait_connected_given_timeout_returns_false_for_a_broker_that_never_connects(
        refusing, timeout, stop_after):
    if stop_after is not None:
        threading.Timer(stop_after, refusing.stop).start()
    assert refusing.wait_connected(timeout) is False


def test_wait_connected_given_logged_in_brokers_is_true_and_after_shutdown_false(make_broker):
    brokers = [make_broker(name) for name in ("x", "y")]
    feed = MergedFeed([Credentials(b.name, b.endpoint, "U1", "tok") for b in brokers])
    feed.start()
    assert feed.wait_connected(10) is True
    assert feed.wait_connected(0) is True  # checked before any sleep
    feed.stop()
    feed.run(handle_signals=False)
    assert feed.wait_connected() is False
    assert feed.wait_connected(0) is False


def test_wait_connected_given_one_broker_ending_for_good_is_false(make_broker):
    good, refusing_broker = make_broker("good"), make_broker("bad")
    refusing_broker.reject_status = 403  # ends that broker for good
    feed = MergedFeed([Credentials(b.name, b.endpoint, "U1", "tok", min_log_level=LogLevel.ERROR)
                       for b in (good, refusing_broker)])
    feed.start()
    assert feed.wait_connected(10) is False
    feed.stop()
    feed.run(handle_signals=False)
