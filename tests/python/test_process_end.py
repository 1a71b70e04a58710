"""The end of a process whose feeds other threads still use: the end of the
interpreter while daemon threads make, run or drop feeds, an exit hook that
runs after the module's own, a callback that comes back while the interpreter
finalizes, and a forked child that ends.

Each must end by itself with status 0, never with an abort or a fatal error
of the interpreter. Such faults show in some runs only, so every case runs in
several child interpreters at once."""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from test_run_signals import LEAK_LINE, PRELUDE

RUNS = 4


def _asan_loaded():
    with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
        return "libclang_rt.asan" in maps.read()


# A child forked while the parent's threads run inherits every lock they held
# at that moment. The C library's allocator takes care of its own; the
# AddressSanitizer runtime's allocator (clang 14) does not, and a child that
# frees memory at its end (the interpreter's finalisation does) can wait for
# ever on a lock a thread of the parent held. Here: one child in four while a
# broker thread builds its TLS context, and 2 in 40 with no korvane at all,
# threads loading TLS certificates with ssl.create_default_context().
_FORK_UNDER_ASAN = pytest.mark.skipif(
    _asan_loaded(), reason="fork with running threads can hang in the AddressSanitizer allocator")


def run_children(code, before="", args=None, timeout=90):
    """Runs `before`, the helpers of test_run_signals, then `code` in child
    interpreters, all at once: one per entry of `args` (its sys.argv[1:]),
    RUNS of them by default. Returns (status, stdout lines, stderr) of each."""
    script = textwrap.dedent(before) + PRELUDE + textwrap.dedent(code)
    children = [
        subprocess.Popen([sys.executable, "-c", script, *child_args], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True,
                         cwd=tempfile.gettempdir())  # away from the source tree's korvane/
        for child_args in (args if args is not None else [[]] * RUNS)
    ]
    results = []
    for child in children:
        out, err = child.communicate(timeout=timeout)
        results.append((child.returncode, out.splitlines(), err))
    return results


def assert_clean_ends(results, stdout, stderr=""):
    for status, out, err in results:
        # an abort: "terminate called ...", glibc's "FATAL: exception not
        # rethrown", the interpreter's "Fatal Python error: ..."
        assert (status, out, err) == (0, stdout, stderr)


# ---- the end of the interpreter ---------------------------------------------

# (id, code run before the module is imported, the script, its stdout)
EXIT_CASES = [
    ("daemon_threads_make_start_and_drop_feeds", "", """
def churn():
    while True:
        feed = refusing_feed()
        try:
            feed.start()
        except RuntimeError:
            return  # the interpreter is exiting
        del feed
for _ in range(2):
    threading.Thread(target=churn, daemon=True).start()
time.sleep(0.3)
say("end")
""", ["end"]),
    ("daemon_thread_drops_the_last_reference_as_the_script_ends", "", """
holder = [refusing_feed(level=LogLevel.DEBUG)]
holder[0].start(on_log=lambda *args: None)
time.sleep(0.2)
threading.Thread(target=holder.clear, daemon=True).start()
say("end")
""", ["end"]),
    # the exit hook stops the feed, run() returns and the feed is freed on
    # that thread while the hook still joins another, slower one
    ("daemon_thread_runs_a_feed_of_its_own", "", """
running = threading.Event()
def body():
    feed = refusing_feed(level=LogLevel.DEBUG)
    feed.start(on_log=lambda *args: None)
    running.set()
    feed.run(handle_signals=False)
threading.Thread(target=body, daemon=True).start()
running.wait()
other = refusing_feed()
other.start(on_shutdown=lambda: time.sleep(0.3))
say("end")
""", ["end"]),
    # registered first, so it runs after the module's exit hook has stopped the feeds
    ("exit_hook_after_the_modules_own_starts_a_feed", """
import atexit
def start_late():
    feed = refusing_feed(level=LogLevel.DEBUG)
    try:
        feed.start(on_log=lambda *args: None)
        say("started")
    except RuntimeError as e:
        say(e)
atexit.register(start_late)
""", """
say("end")
""", ["end", "MergedFeed.start() called while the interpreter is exiting"]),
]


@pytest.mark.parametrize("before, script, stdout", [c[1:] for c in EXIT_CASES], ids=[c[0] for c in EXIT_CASES])
def test_interpreter_exit_given_threads_still_using_feeds_ends_cleanly(before, script, stdout):
    assert_clean_ends(run_children(script, before=before), stdout)


# on_tick is held past both join phases of the exit hook (2 x 5 s) and comes
# back while the interpreter finalizes: its thread cannot have the lock again.
BLOCKED_CALLBACK = """
import gc
entered = threading.Event()
def on_tick(tick):
    if not entered.is_set():
        entered.set()
        time.sleep(11.5)
feed = MergedFeed([Credentials("a", sys.argv[1], "U1", "tok", min_log_level=LogLevel.ERROR)])
feed.start(on_tick=on_tick)
feed.subscribe(["NSE|22"])
say("entered" if entered.wait(10) else "no tick")

class HoldsTheEndUp:
    # Collected while the interpreter finalizes, from 10 s on.
    def __del__(self, sleep=time.sleep, write=os.write):
        write(1, b"finalizing\\n")
        sleep(3)
        write(1, b"finalized\\n")
gc.disable()
held = HoldsTheEndUp()
held.cycle = held
del held
"""


def test_interpreter_exit_given_callback_returning_while_it_finalizes_ends_cleanly(make_broker):
    # one stand-in broker per child; each child's first tick waits for its login
    brokers = [make_broker(f"b{i}") for i in range(RUNS)]
    for broker in brokers:
        broker.send({"t": "tf", "e": "NSE", "tk": "22", "lp": "100", "ft": "1700000000"})
    results = run_children(BLOCKED_CALLBACK, args=[[broker.endpoint] for broker in brokers])
    # the exit hook reports the stuck worker once; the end of the process goes on
    assert_clean_ends(results, ["entered", "finalizing", "finalized"], LEAK_LINE)


# ---- a forked child -----------------------------------------------------------

# The child's part runs with `feed` started by the parent (and `idle`, made
# there but not started); the parent then waits for the child, stops and
# joins its own feed.
FORK = """
import warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
feed = refusing_feed()
feed.start()
idle = refusing_feed()
began = time.monotonic()
if os.fork() == 0:
{child}
    sys.exit(0)
_, status = os.wait()
took = time.monotonic() - began
say("child", os.waitstatus_to_exitcode(status), "within 5 s" if took < 5 else "after %.1f s" % took)
feed.stop()
feed.run(handle_signals=False)
say("parent joined")
"""

FORK_CASES = [
    # its exit hook and the deallocation leave the parent's feeds alone
    ("exits", "    pass", []),
    ("drops_the_parents_feeds", "    del feed, idle\n    say('dropped')", ["dropped"]),
    ("cannot_start_a_feed_of_the_parent", """
    try:
        idle.start()
    except RuntimeError as e:
        say(e)""", ["MergedFeed.start() called in a forked child; the feed belongs to the parent process"]),
    # a feed of its own is joined by its exit hook as in any process (it is
    # not started: its threads and TLS setup would need locks that a thread
    # of the parent may have held at the fork)
    ("makes_a_feed_of_its_own", """
    own = refusing_feed()
    say("made")""", ["made"]),
    # none of them waits, returns True or does nothing as if the feed were here
    ("uses_the_parents_feeds", """
    calls = [("start()", lambda f: f.start()), ("stop()", lambda f: f.stop()),
             ("subscribe()", lambda f: f.subscribe(["NSE|22"])),
             ("unsubscribe()", lambda f: f.unsubscribe(["NSE|22"])),
             ("wait_connected()", lambda f: f.wait_connected(0)), ("run()", lambda f: f.run(False)),
             ("run()", lambda f: f.run()), ("broker_count", lambda f: f.broker_count),
             ("dropped_ticks", lambda f: f.dropped_ticks), ("dropped_candles", lambda f: f.dropped_candles),
             ("on_tick", lambda f: setattr(f, "on_tick", print)),
             ("on_order", lambda f: setattr(f, "on_order", print)),
             ("_enable_async_ticks()", lambda f: f._enable_async_ticks()),
             ("_begin_candles_wait()", lambda f: f._begin_candles_wait()),
             ("_pop_tick()", lambda f: f._pop_tick())]
    for which, f in (("started", feed), ("idle", idle)):
        refused = 0
        for name, call in calls:
            try:
                call(f)
            except RuntimeError as e:
                refused += str(e) == ("MergedFeed.%s called in a forked child; the feed belongs to "
                                      "the parent process" % name)
        say(which, "refused", refused, "of", len(calls))""", ["started refused 15 of 15", "idle refused 15 of 15"]),
]


@_FORK_UNDER_ASAN
@pytest.mark.parametrize("child, said", [c[1:] for c in FORK_CASES], ids=[c[0] for c in FORK_CASES])
def test_forked_child_given_parents_feeds_ends_at_once_without_a_word(child, said):
    results = run_children(FORK.format(child=child))
    assert_clean_ends(results, said + ["child 0 within 5 s", "parent joined"])


# ---- a child forked while the main thread waits in run() --------------------

# The main thread waits in run(), which holds SIGINT and SIGTERM; a worker
# thread starts processes with multiprocessing's default start method
# (fork). Each child must have the signal handlers the parent had before
# run(), and no run() of its own in progress.
FORKED_DURING_RUN = """
import multiprocessing
feed = refusing_feed()
feed.start()

def own_feed(ready):
    own = refusing_feed()
    own.start()
    threading.Timer(0.2, own.stop).start()
    try:
        own.run()
        ready.put("own run() returned")
    except RuntimeError as e:
        ready.put(str(e))
    time.sleep(600)

def sleeper(ready):
    ready.put("sleeping")
    time.sleep(600)

def worker():
    while not sleeps_in_poll():
        time.sleep(0.002)
    for target, signo in ((own_feed, signal.SIGTERM), (sleeper, signal.SIGINT)):
        ready = multiprocessing.Queue()
        child = multiprocessing.Process(target=target, args=(ready,))
        child.start()
        say(ready.get(timeout=20))
        os.kill(child.pid, signo)  # SIGTERM is what terminate() sends
        child.join(30)  # None: still at its job
        say(signal.Signals(signo).name, "ended the child with", child.exitcode)
        child.kill()
    feed.stop()

threading.Thread(target=worker).start()
feed.run()
say("run() returned")
"""


@_FORK_UNDER_ASAN
def test_child_forked_while_main_thread_runs_has_the_previous_signal_handlers_and_no_run():
    [(status, out, err)] = run_children(FORKED_DURING_RUN, args=[[]])
    # SIGTERM's default action ends the child; SIGINT raises KeyboardInterrupt there (exit code 1)
    assert (status, out) == (0, ["own run() returned", "SIGTERM ended the child with -15",
                                 "sleeping", "SIGINT ended the child with 1", "run() returned"]), err
    assert "KeyboardInterrupt" in err


# One Ctrl-C, as a terminal sends it: SIGINT to every process of the group.
CTRL_C_WITH_A_CHILD_AT_WORK = """
import multiprocessing
feed = refusing_feed()
feed.start(on_shutdown=lambda: say("shutdown"))

def job(ready):
    ready.set()
    time.sleep(600)

def worker():
    while not sleeps_in_poll():
        time.sleep(0.002)
    ready = multiprocessing.Event()
    child = multiprocessing.Process(target=job, args=(ready,))
    child.start()
    ready.wait(20)
    say("ready")
    child.join()

threading.Thread(target=worker).start()
try:
    feed.run()
except KeyboardInterrupt:
    say("KeyboardInterrupt")
"""


@_FORK_UNDER_ASAN
def test_one_ctrl_c_ends_the_parent_in_run_and_its_forked_child_together():
    script = textwrap.dedent(PRELUDE) + textwrap.dedent(CTRL_C_WITH_A_CHILD_AT_WORK)
    with subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, cwd=tempfile.gettempdir(), start_new_session=True) as parent:
        assert parent.stdout.readline() == "ready\n"
        time.sleep(0.5)  # the child is at work
        os.killpg(parent.pid, signal.SIGINT)
        try:
            # the program waits for its child, which would sleep for 600 s
            out, err = parent.communicate(timeout=60)
        finally:
            try:
                os.killpg(parent.pid, signal.SIGKILL)  # whatever is left of the group
            except ProcessLookupError:
                pass
    assert (parent.returncode, out.splitlines()) == (0, ["shutdown", "KeyboardInterrupt"]), err

