import os
import subprocess
import sys
import textwrap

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
