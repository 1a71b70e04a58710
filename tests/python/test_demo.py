"""scripts/demo.py at its edges: the exit status of each way it can end, and
that it leaves nothing in the temporary folder; its arguments; its market's
clock over long runs; the check of its own stream."""

import importlib.util
import os
import re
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


def run_demo(folder, triggers, arguments=SMALL):
    """Runs the demo; sends each signal of `triggers`, a list of (line start,
    signal) or (line start, signal, delay in seconds), once a line of its
    output starts with that text (and the delay has passed), in turn.
    Returns (exit status, output, what was in `folder` as the demo ended)."""
    process = subprocess.Popen([sys.executable, DEMO, *arguments], cwd=folder, env=dict(os.environ, TMPDIR=folder),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    timer = threading.Timer(120, process.kill)  # only a hang gets here
    timer.start()
    lines = []
    pending = list(triggers)
    delayed = []
    try:
        for line in process.stdout:
            lines.append(line)
            if pending and line.startswith(pending[0][0]):
                _, signum, *delay = pending.pop(0)
                if delay:
                    delayed.append(threading.Timer(delay[0], process.send_signal, (signum,)))
                    delayed[-1].start()
                else:
                    process.send_signal(signum)
        process.wait()
        left_at_end = sorted(os.listdir(folder))
    finally:
        timer.cancel()
        for t in delayed:
            t.join()
    return process.returncode, "".join(lines), left_at_end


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
    returncode, output, _ = run_demo(temp_folder, [(after, signum)])
    assert returncode == status, output
    assert "Traceback" not in output, output
    # SIGTERM and SIGHUP end it silently, with no status line after the signal.
    assert output.rstrip().splitlines()[-1].startswith(last), output
    if signum == signal.SIGINT and after == STREAMING:
        assert "  stopped by          Ctrl-C" in output, output
    assert left_in(temp_folder) == []


# The report is printed, then the feed, the stand-ins and the database go: in
# about 0.2 s from this line on.
CLEAN_UP = "Stored 1-minute candles"


@pytest.mark.parametrize("signum, delay", [
    (signal.SIGTERM, 0.0), (signal.SIGTERM, 0.05), (signal.SIGHUP, 0.0), (signal.SIGHUP, 0.05),
], ids=["sigterm-at-once", "sigterm-50ms-on", "sighup-at-once", "sighup-50ms-on"])
def test_demo_given_a_signal_during_the_final_clean_up_ends_by_it_and_leaves_nothing(temp_folder, signum, delay):
    returncode, output, left_at_end = run_demo(
        temp_folder, [(CLEAN_UP, signum, delay)], ["--seconds", "2", "--instruments", "20", "--rate", "200"])
    assert returncode == -signum, output
    assert "Traceback" not in output, output
    assert "Stopped cleanly" not in output, output  # the signal came before the end of the clean-up
    # Gone as it ends, the database included: not left to its watchdog.
    assert left_at_end == [], output
    assert left_in(temp_folder) == []


def test_demo_given_a_ctrl_c_after_the_summary_prints_nothing_below_it(temp_folder):
    # The first Ctrl-C ends the streaming, the second one comes during the
    # clean-up that follows the summary, and changes nothing.
    returncode, output, _ = run_demo(temp_folder, [(STREAMING, signal.SIGINT), ("  queue drops", signal.SIGINT)])
    assert returncode == 130, output
    assert "Traceback" not in output, output
    assert output.rstrip().splitlines()[-1] == "Stopped cleanly; the stand-ins and the database are gone.", output
    assert left_in(temp_folder) == []


@pytest.mark.parametrize("argument, value, says", [
    ("--instruments", "0", "must be at least 1 and at most 10000, got 0"),
    ("--instruments", "-3", "must be at least 1 and at most 10000, got -3"),
    ("--instruments", "10001", "must be at least 1 and at most 10000, got 10001"),
    ("--instruments", "1e3", "must be a whole number, got '1e3'"),
    ("--rate", "0", "must be at least 1 and at most 10000, got 0"),
    ("--rate", "1000000000", "must be at least 1 and at most 10000, got 1000000000"),
    ("--rate", "2.5", "must be a whole number, got '2.5'"),
    ("--speed", "0", "must be above 0 and at most 3600, got 0"),
    ("--speed", "1e9", "must be above 0 and at most 3600, got 1e9"),
    ("--speed", "inf", "must be a finite number, got 'inf'"),
    ("--speed", "nan", "must be a finite number, got 'nan'"),
    ("--speed", "abc", "must be a number, got 'abc'"),
    ("--seconds", "-1", "must be above 0, got -1"),
    ("--seconds", "inf", "must be a finite number, got 'inf'"),
])
def test_demo_given_a_value_out_of_range_refuses_it_as_an_argument_error(argument, value, says, tmp_path):
    result = subprocess.run([sys.executable, DEMO, argument, value], cwd=tmp_path,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert "Traceback" not in result.stderr
    assert result.stderr.strip().splitlines()[-1] == f"demo.py: error: argument {argument}: {says}", result.stderr
    assert result.stdout == ""


def load_demo():
    spec = importlib.util.spec_from_file_location("korvane_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class FakeClock:
    def __init__(self, now):
        self.now = now

    def __call__(self):
        return self.now


@pytest.mark.parametrize("seconds, speed, reaches_now_after", [
    (45, 20, 45), (120, 20, 120), (600, 20, 600),  # the present as the run ends
    (600, 3600, 600),
    (86400 * 30, 3600, 365 * 86400 / 3599),  # a year back at most: the present well before the end
    (600, 1, 0), (600, 0.5, 0),  # never faster than this machine's clock: from the present
])
def test_demo_market_clock_runs_speed_times_faster_but_never_ahead_of_this_machine(
        seconds, speed, reaches_now_after):
    demo = load_demo()
    start = 1_797_000_000.0
    clock = FakeClock(start)
    market = demo.Market([], (None, None), speed, 3000, None, seconds=seconds, clock=clock)
    first = market.feed_time()
    previous = first
    # Every 0.25 s to the end and as long again, as a run that overran would.
    for step in range(1, int(seconds * 8) + 1, max(1, int(seconds * 8) // 20000)):
        clock.now = start + step / 4
        feed = market.feed_time()
        assert previous <= feed <= int(clock.now), (step / 4, feed - clock.now)
        if clock.now - start <= min(seconds, reaches_now_after) and speed >= 1:
            # Compressed by `speed` until it reaches this machine's time.
            assert abs((feed - first) - (clock.now - start) * speed) <= 1, step / 4
        previous = feed
    clock.now = start + reaches_now_after
    assert market.feed_time() >= int(clock.now) - 1  # it has caught up by then


STATUS = re.compile(r"\[ *[0-9.]+s\] frames sent: .* merged ticks +(\d+) \|")


@pytest.mark.parametrize("speed, seconds", [("20", "6"), ("3600", "4")], ids=["default-speed", "fastest"])
def test_demo_given_a_market_clock_hours_ahead_of_the_run_merges_to_the_end_and_warns_of_nothing(
        temp_folder, speed, seconds):
    # At x3600, 4 s cover 4 hours of market: as long as 12 minutes at x20.
    returncode, output, _ = run_demo(temp_folder, [], ["--seconds", seconds, "--speed", speed,
                                                       "--instruments", "50", "--rate", "1000"])
    assert returncode == 0, output
    merged = [int(m.group(1)) for m in STATUS.finditer(output)]
    assert len(merged) >= int(seconds) - 1, output
    assert all(a < b for a, b in zip(merged, merged[1:])), output
    summary = dict(re.findall(r"^  (candles closed|rows stored|queue drops) +(\d+)", output, re.MULTILINE))
    assert int(summary["candles closed"]) > 0 and summary["rows stored"] == summary["candles closed"], output
    assert summary["queue drops"] == "0", output
    assert "  warnings " not in output, output
    assert left_in(temp_folder) == []


def test_demo_says_the_tick_rate_it_sent_not_the_one_asked_for(temp_folder):
    returncode, output, _ = run_demo(temp_folder, [], ["--seconds", "4", "--instruments", "50", "--rate", "3000"])
    assert returncode == 0, output
    streaming = [line for line in output.splitlines() if line.startswith("Streaming ")]
    assert len(streaming) == 1 and "ticks/s" not in streaming[0], output
    stated = re.search(r"^  market ticks +(\d+), at about (\d+) ticks/s$", output, re.MULTILINE)
    sent = re.search(r"^  frames sent +alpha (\d+), beta (\d+)$", output, re.MULTILINE)
    assert stated and sent, output
    ticks, rate = int(stated[1]), int(stated[2])
    # Each broker carries about 93 % of the market's ticks, after one snapshot
    # of each instrument: the ticks counted are the ones sent.
    for frames in (int(sent[1]), int(sent[2])):
        assert abs((frames - 50) - 0.93 * ticks) <= 0.05 * ticks, output
    # Over the run's 4 s, and the moment the market takes to stop.
    assert ticks / 4.5 <= rate <= ticks / 3.9, output


def test_demo_given_its_market_fails_ends_with_status_1_and_says_so(temp_folder):
    # The market's random walk raises at its first step, as --speed inf once
    # made its clock do; the demo used to print "Stopped cleanly" and end with 0.
    fail_at_first_step = (
        "import random, runpy, sys\n"
        "def fail(*args): raise OverflowError('cannot convert float infinity to integer')\n"
        "random.Random.gauss = fail\n"
        f"sys.argv = [{DEMO!r}, *sys.argv[1:]]\n"
        f"runpy.run_path({DEMO!r}, run_name='__main__')\n")
    result = subprocess.run([sys.executable, "-c", fail_at_first_step, *SMALL], cwd=temp_folder,
                            env=dict(os.environ, TMPDIR=temp_folder), capture_output=True, text=True, timeout=120)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "  stopped by          the market's failure" in result.stdout, result.stdout
    assert ("The synthetic market failed (OverflowError: cannot convert float infinity to integer); "
            "its traceback is above.") in result.stderr, result.stderr
    assert left_in(temp_folder) == []


COUNTS = re.compile(r"^  v fell +(\d+) of (\d+) merged ticks\n  trades repeated +(\d+)\n"
                    r"  candles wrong +(\d+) of (\d+) stored, (\d+) missing\n", re.MULTILINE)


@pytest.mark.parametrize("beta", [[], ["--beta-in-order"]], ids=["beta-as-sent", "beta-in-order"])
def test_demo_main_job_checks_its_own_stream_and_finds_no_fault(temp_folder, beta):
    # The main job as `bash scripts/demo.sh` runs it, with beta reordering
    # and delaying frames as a user's broker does, and with beta in order.
    returncode, output, _ = run_demo(temp_folder, [], ["--seconds", "30", *beta])
    counts = COUNTS.search(output)
    assert counts, output
    falls, ticks, repeats, wrong, stored, missing = map(int, counts.groups())
    assert ticks > 10_000 and stored > 1000, output
    assert (falls, repeats, wrong, missing) == (0, 0, 0, 0), output
    assert returncode == 0, output
    assert left_in(temp_folder) == []


def load_check():
    spec = importlib.util.spec_from_file_location("korvane_demo_check", os.path.join(ROOT, "scripts", "demo_check.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


T = 1_797_310_020  # a whole minute after NSE's anchor: one 1-minute bucket from T to T + 59
FRAMES = {  # the market: v -> (lp, ft); 0 is the snapshot
    0: (100.0, T), 100: (100.0, T + 1), 200: (105.0, T + 2), 300: (101.0, T + 3), 400: (102.0, T + 60)}


@pytest.mark.parametrize("alpha, beta, ticks, stored, counts", [
    # Both in order; the feed delivers each trade once.
    ([0, 100, 200, 300, 400], [0, 100, 200, 300, 400], [("alpha", v) for v in (0, 100, 200, 300, 400)],
     (100.0, 105.0, 100.0, 101.0, 300), (0, 0, 0, 0)),
    # Beta swaps two frames of one second and the feed passes its older one
    # again: "v" falls, a trade repeats, the candle closes on the old price.
    ([0, 100, 200, 300, 400], [0, 100, 300, 200, 400],
     [("alpha", 0), ("alpha", 100), ("alpha", 200), ("alpha", 300), ("beta", 200), ("alpha", 400)],
     (100.0, 105.0, 100.0, 105.0, 200), (1, 1, 1, 0)),
    # Only beta carries v 200, behind v 300: late by the rule, so the
    # candle without its price is explained.
    ([0, 100, 300, 400], [0, 100, 300, 200, 400], [("alpha", v) for v in (0, 100, 300, 400)],
     (100.0, 101.0, 100.0, 101.0, 300), (0, 0, 0, 1)),
    # Only beta carries v 200, in order, but the feed has delivered alpha's
    # v 300 before beta's next tick tells that it has read its v 200: late.
    ([0, 100, 300, 400], [0, 100, 200, 300, 400], [("alpha", 0), ("alpha", 100), ("alpha", 300), ("beta", 400)],
     (100.0, 101.0, 100.0, 101.0, 300), (0, 0, 0, 1)),
    # The same candle when alpha carried v 200 in order is wrong.
    ([0, 100, 200, 300, 400], [0, 100, 300, 200, 400], [("alpha", v) for v in (0, 100, 300, 400)],
     (100.0, 101.0, 100.0, 101.0, 300), (0, 0, 1, 0)),
], ids=["clean", "beta-reorders-and-old-frame-passes", "late-frame-explained", "frame-read-after-higher-v-explained",
        "lost-frame-not-explained"])
def test_demo_stream_check_counts_falls_repeats_and_wrong_candles(alpha, beta, ticks, stored, counts):
    check = load_check().StreamCheck([60, 300], ("alpha", "beta"))

    def frame(v):
        lp, ft = FRAMES[v]
        return {"t": "tf", "e": "NSE", "tk": "22", "lp": f"{lp:.2f}", "v": str(v), "ft": str(ft)}

    made = {v: frame(v) for v in FRAMES}
    check.generated([(made[v], (v in alpha) + (v in beta)) for v in sorted(FRAMES)])
    check.handed("alpha", [made[v] for v in alpha])
    check.handed("beta", [made[v] for v in beta])
    for broker, v in ticks:
        check.on_tick({"t": "tf", "e": "NSE", "tk": "22", "broker": broker, "ft": FRAMES[v][1], "v": v})
    rows = {60: [("NSE", "22", T, *stored)], 300: []}
    result = check.result(rows.__getitem__)
    assert (result.falls, result.repeats, result.wrong, result.explained) == counts
    assert result.ticks == len(ticks) and result.candles == 1 and result.missing == 0
