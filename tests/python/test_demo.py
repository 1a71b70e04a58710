"""scripts/demo.py at its edges: the exit status of each way it can end, and
that it leaves nothing in the temporary folder."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(ROOT, "scripts", "demo.py")
# A small market, so that a run starts quickly; long enough never to end by itself.
SMALL = ["--seconds", "120", "--instruments", "20", "--rate", "200"]


@pytest.fixture
def temp_folder():
    # Short and open to others: the demo's PostgreSQL, run as user postgres,
    # then lives here too rather than falling back to /tmp.
    folder = tempfile.mkdtemp(prefix="kdemo-", dir="/tmp")
    os.chmod(folder, 0o755)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def run_demo(folder, triggers):
    """Runs the demo; sends each signal of `triggers`, a list of (line start,
    signal), once a line of its output starts with that text, in turn.
    Returns (exit status, output)."""
    process = subprocess.Popen([sys.executable, DEMO, *SMALL], cwd=folder, env=dict(os.environ, TMPDIR=folder),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    timer = threading.Timer(120, process.kill)  # only a hang gets here
    timer.start()
    lines = []
    pending = list(triggers)
    try:
        for line in process.stdout:
            lines.append(line)
            if pending and line.startswith(pending[0][0]):
                process.send_signal(pending.pop(0)[1])
        process.wait()
    finally:
        timer.cancel()
    return process.returncode, "".join(lines)


def left_in(folder):
    """What is still in `folder` a few seconds on: the CA's files go at the
    interpreter's exit, the database's at its watchdog's, just after."""
    deadline = time.monotonic() + 10
    while os.listdir(folder) and time.monotonic() < deadline:
        time.sleep(0.1)
    return os.listdir(folder)


SET_UP = "Starting a throw-away PostgreSQL"
STREAMING = "[  1.0s]"


@pytest.mark.parametrize("signum, after, status, last", [
    (signal.SIGINT, SET_UP, 130,
     "Ctrl-C while starting a throw-away PostgreSQL: stopped; the stand-ins and the database are gone."),
    (signal.SIGINT, STREAMING, 130, "Stopped cleanly; the stand-ins and the database are gone."),
    (signal.SIGTERM, SET_UP, -signal.SIGTERM, SET_UP),
    (signal.SIGTERM, STREAMING, -signal.SIGTERM, STREAMING),
    (signal.SIGHUP, STREAMING, -signal.SIGHUP, STREAMING),
], ids=["ctrl-c-set-up", "ctrl-c-streaming", "sigterm-set-up", "sigterm-streaming", "sighup-streaming"])
def test_demo_given_a_signal_ends_by_its_rule_and_leaves_nothing(temp_folder, signum, after, status, last):
    returncode, output = run_demo(temp_folder, [(after, signum)])
    assert returncode == status, output
    assert "Traceback" not in output, output
    # SIGTERM and SIGHUP end it silently, with no status line after the signal.
    assert output.rstrip().splitlines()[-1].startswith(last), output
    if signum == signal.SIGINT and after == STREAMING:
        assert "  stopped by          Ctrl-C" in output, output
    assert left_in(temp_folder) == []


def test_demo_given_a_ctrl_c_after_the_summary_prints_nothing_below_it(temp_folder):
    # The first Ctrl-C ends the streaming, the second one comes during the
    # clean-up that follows the summary, and changes nothing.
    returncode, output = run_demo(temp_folder, [(STREAMING, signal.SIGINT), ("  queue drops", signal.SIGINT)])
    assert returncode == 130, output
    assert "Traceback" not in output, output
    assert output.rstrip().splitlines()[-1] == "Stopped cleanly; the stand-ins and the database are gone.", output
    assert left_in(temp_folder) == []


@pytest.mark.parametrize("argument, value", [
    ("--instruments", "0"), ("--instruments", "-3"), ("--rate", "0"), ("--speed", "0"), ("--seconds", "-1"),
])
def test_demo_given_a_value_out_of_range_refuses_it_as_an_argument_error(argument, value, tmp_path):
    result = subprocess.run([sys.executable, DEMO, argument, value], cwd=tmp_path,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert "Traceback" not in result.stderr
    assert result.stderr.strip().splitlines()[-1].startswith(f"demo.py: error: argument {argument}: must be "), \
        result.stderr
    assert result.stdout == ""
