import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

# The stand-in services live in the repository's top-level standin/ package. At
# the end of the path, so the installed korvane is still the one imported.
_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if _ROOT not in sys.path:
    sys.path.append(_ROOT)

from standin import PgCluster, StandinBroker, TestCA  # noqa: E402


@pytest.fixture
def run_fresh(tmp_path):
    """Runs Python code in a new interpreter process and returns its result.

    For behaviour that depends on the module's process-wide state (first
    import, re-import, other interpreters), which one test process cannot reset.
    """

    def run(code):
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            cwd=tmp_path,  # so the source tree's korvane/ cannot shadow the install
            capture_output=True,
            text=True,
            timeout=60,
        )

    return run


@pytest.fixture(scope="session")
def test_ca():
    """The stand-in brokers' CA, trusted by every feed this session starts.

    Feeds read SSL_CERT_FILE when they start, so it is set for the whole session.
    """
    with TestCA() as ca:
        previous = ca.trust_in_environment()
        try:
            yield ca
        finally:
            if previous is None:
                os.environ.pop("SSL_CERT_FILE", None)
            else:
                os.environ["SSL_CERT_FILE"] = previous


@pytest.fixture
def make_broker(test_ca):
    """Starts stand-in brokers on loopback; all are closed after the test."""
    started = []

    def make(name="standin", **kwargs):
        broker = StandinBroker(test_ca, name=name, **kwargs)
        started.append(broker)
        return broker

    yield make
    for broker in reversed(started):
        broker.close()


@pytest.fixture(scope="session")
def pg_cluster():
    """One throw-away PostgreSQL server for the session, removed afterwards."""
    with PgCluster() as cluster:
        yield cluster


@pytest.fixture
def pg_database(pg_cluster):
    """A fresh database on the session's server; returns its name."""
    return pg_cluster.create_database("korvane_test")


CALLBACKS = ("on_tick", "on_candle", "on_order", "on_error", "on_open", "on_close", "on_stalled",
             "on_shutdown", "on_log")


class Recorder:
    """Records every feed event as (kind, args), kind being the callback's name
    without "on_", in arrival order, from whichever thread delivers it."""

    def __init__(self):
        self.cond = threading.Condition()
        self.events = []
        for name in CALLBACKS:
            setattr(self, name, self._make(name[3:]))

    def _make(self, kind):
        def record(*args):
            with self.cond:
                self.events.append((kind, args))
                self.cond.notify_all()
        record.__name__ = "on_" + kind
        return record

    def of(self, kind):
        """The argument tuples of every event of `kind`, in order."""
        with self.cond:
            return [args for k, args in self.events if k == kind]

    def first(self, kind):
        """The single argument of each event of `kind` (ticks, candles)."""
        return [args[0] for args in self.of(kind)]

    def logs(self, broker=None):
        return [(b, level, text) for b, level, text in self.of("log") if broker is None or b == broker]

    def kinds(self):
        with self.cond:
            return [k for k, _ in self.events]

    def wait_for(self, predicate, timeout=5.0, what="condition"):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{what} not met within {timeout} s; events: {self.events[-30:]}")
                self.cond.wait(min(left, 0.05))

    def wait_count(self, kind, count, timeout=5.0):
        self.wait_for(lambda: sum(1 for k, _ in self.events if k == kind) >= count, timeout,
                      f"{count} {kind} event(s)")
        return self.of(kind)


@pytest.fixture
def run_feed():
    """Builds and starts feeds with a Recorder behind every callback (except
    those named in `without`); after the test each started feed is stopped, its
    shutdown awaited, and the feed released."""
    from korvane.feed_merge import MergedFeed

    made = []

    def make(brokers, without=(), start=True, **kwargs):
        feed = MergedFeed(brokers, **kwargs)
        recorder = Recorder()
        entry = [feed, recorder, False]
        made.append(entry)
        if start:
            callbacks = {name: getattr(recorder, name) for name in CALLBACKS if name not in without}
            callbacks["on_shutdown"] = recorder.on_shutdown  # the teardown waits for it
            feed.start(**callbacks)
            entry[2] = True
        return feed, recorder

    def started(feed):
        # For a feed the test started itself: stop it and wait for its shutdown too.
        for entry in made:
            if entry[0] is feed:
                entry[2] = True

    make.started = started
    yield make
    try:
        for feed, recorder, is_started in made:
            if is_started:
                feed.stop()
        for feed, recorder, is_started in made:
            if is_started:
                recorder.wait_count("shutdown", 1, timeout=15)
    finally:
        made.clear()
        gc.collect()
