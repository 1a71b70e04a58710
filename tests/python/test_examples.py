"""The examples for real accounts, run as a user runs them, against stand-in brokers."""

import ast
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = ["real_accounts.py", "asyncio_consumer.py"]


def write_accounts(folder, primary_endpoint, backup_endpoint, backup_extra, subscribe):
    """An accounts.toml with the brokers "primary" and "backup" (tokens in
    EXAMPLE_PRIMARY_TOKEN and EXAMPLE_BACKUP_TOKEN) and a [subscribe] table."""
    (folder / "accounts.toml").write_text(f"""
[[broker]]
name = "primary"
ws_endpoint = "{primary_endpoint}"
user_id = "AB1234"
token_env = "EXAMPLE_PRIMARY_TOKEN"

[[broker]]
name = "backup"
ws_endpoint = "{backup_endpoint}"
user_id = "CD5678"
token_env = "EXAMPLE_BACKUP_TOKEN"
{backup_extra}
[subscribe]
{subscribe}
""")


@pytest.mark.parametrize("script", EXAMPLES)
def test_example_given_no_accounts_file_says_to_copy_the_example(script, tmp_path):
    result = subprocess.run([sys.executable, os.path.join(ROOT, "examples", script), "accounts.toml"],
                            cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    example = os.path.join(ROOT, "examples", "accounts.example.toml")
    assert result.stderr.strip() == (
        f"accounts.toml: no such file. Copy {example} to accounts.toml and edit it: "
        "the brokers' endpoints, user ids and the variables that hold their tokens.")


@pytest.mark.parametrize("script", EXAMPLES)
def test_example_given_both_lists_subscribes_touchline_and_snap_quote(script, tmp_path, make_broker):
    # The feed trusts the stand-ins' CA through SSL_CERT_FILE, which the
    # session's CA fixture has set and the example inherits.
    primary, backup = make_broker("primary"), make_broker("backup")
    write_accounts(tmp_path, primary.endpoint, backup.endpoint, 'access_type = "WEB"\n',
                   'touchline = ["NSE|26000", "NFO|35001"]\nsnap_quote = ["NSE|2885"]')
    env = dict(os.environ, EXAMPLE_PRIMARY_TOKEN="tok-p", EXAMPLE_BACKUP_TOKEN="tok-b")
    process = subprocess.Popen([sys.executable, os.path.join(ROOT, "examples", script), "accounts.toml"],
                               cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for broker in (primary, backup):
            # "t" is the touchline request, "d" the snap-quote (depth) one.
            broker.wait_for(lambda b=broker: {kind for kind, _ in b.subscriptions()} >= {"t", "d"}, timeout=20)
            assert sorted(broker.subscriptions()) == [("d", ["NSE|2885"]), ("t", ["NSE|26000", "NFO|35001"])]
    finally:
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
    assert "Traceback" not in err, err


def test_real_accounts_given_a_broker_never_reached_says_so_once_and_a_dropped_session_once(
        make_broker, tmp_path):
    primary = make_broker("primary")
    with socket.socket() as unused:  # a loopback port nothing listens on
        unused.bind(("127.0.0.1", 0))
        closed_port = unused.getsockname()[1]
    write_accounts(tmp_path, primary.endpoint, f"wss://127.0.0.1:{closed_port}/", "",
                   'touchline = ["NSE|26000"]')
    env = dict(os.environ, EXAMPLE_PRIMARY_TOKEN="tok-p", EXAMPLE_BACKUP_TOKEN="tok-b")
    process = subprocess.Popen([sys.executable, os.path.join(ROOT, "examples", "real_accounts.py"), "accounts.toml"],
                               cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        primary.wait_logins(1, timeout=20)
        primary.drop_connections()
        primary.wait_logins(2, timeout=20)
        time.sleep(2)  # the backup keeps failing meanwhile, several times
    finally:
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
    assert "Traceback" not in err, err
    said = [line for line in out.splitlines() if line.startswith(("primary:", "backup:"))]
    # The last session ends with the Ctrl-C.
    assert [line for line in said if line.startswith("primary:")] == [
        "primary: logged in", "primary: session ended", "primary: logged in", "primary: session ended"], out
    assert [line for line in said if line.startswith("backup:")] == ["backup: not connected yet, retrying"], out
    assert err.count("[korvane][WARN] backup: Connect failed (Connection refused)") >= 2, err


def test_real_accounts_given_two_brokers_failing_at_once_prints_each_message_on_its_own_line(tmp_path):
    # Both fail their first attempts at the same moment, on two threads.
    # Unbuffered, as when the output is watched as it comes, each write of
    # print() is a write of its own: a run had the two lines run together
    # about one time in three. Several runs at once make that all but sure.
    ports = []
    for _ in range(2):
        with socket.socket() as unused:
            unused.bind(("127.0.0.1", 0))
            ports.append(unused.getsockname()[1])
    write_accounts(tmp_path, f"wss://127.0.0.1:{ports[0]}/", f"wss://127.0.0.1:{ports[1]}/", "",
                   'touchline = ["NSE|26000"]')
    env = dict(os.environ, EXAMPLE_PRIMARY_TOKEN="tok-p", EXAMPLE_BACKUP_TOKEN="tok-b", PYTHONUNBUFFERED="1")
    processes = [subprocess.Popen([sys.executable, os.path.join(ROOT, "examples", "real_accounts.py"),
                                   "accounts.toml"], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True) for _ in range(6)]
    outputs = [[] for _ in processes]
    readers = [threading.Thread(target=lambda p=p, out=out: out.extend(p.stdout), daemon=True)
               for p, out in zip(processes, outputs)]
    for reader in readers:
        reader.start()
    # Until each has said both (slow under a sanitizer), then Ctrl-C.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not all("".join(out).count("retrying") >= 2 for out in outputs):
        time.sleep(0.1)
    time.sleep(0.5)  # each is in feed.run() by then, where Ctrl-C stops it cleanly
    for process in processes:
        process.send_signal(signal.SIGINT)
    for process, reader, out in zip(processes, readers, outputs):
        assert process.wait(timeout=30) == 0
        reader.join(10)
        lines = "".join(out).splitlines()
        assert sorted(line for line in lines if "retrying" in line) == [
            "backup: not connected yet, retrying", "primary: not connected yet, retrying"], out
        assert all(re.fullmatch(r"(primary|backup): not connected yet, retrying|ticks \d+, candle batches \d+; "
                                r"|stopped", line) for line in lines), out


# ---- examples/first_feed.py against what the README shows ---------------------------

FIRST_FEED = os.path.join(ROOT, "examples", "first_feed.py")
# Runs the example with its start time (its one call of time.time()) set to
# argv[1]; every other clock, the feed's included, stays this machine's.
AT_START_TIME = """
import runpy, sys, time
start, path = float(sys.argv[1]), sys.argv[2]
real = time.time
time.time = lambda: start if sys._getframe(1).f_code.co_filename == path else real()
sys.argv = sys.argv[2:]
runpy.run_path(path, run_name="__main__")
"""
EPOCH = re.compile(r"\b1\d{9}\b")


def readme_first_feed_output():
    with open(os.path.join(ROOT, "README.md")) as readme:
        text = readme.read()
    after = text[text.index("Its output, from a real run"):]
    block = after[after.index("```\n") + 4:]
    return block[:block.index("```")].splitlines()


def what_stays(lines):
    """The lines with each epoch time written as T0+N, T0 being the first
    candle's bucket, and each port as PORT: what stays from run to run."""
    candles = [line for line in lines if line.startswith("candle")]
    base = ast.literal_eval(candles[0][7:])["current"]["time"] if candles else 0
    lines = [EPOCH.sub(lambda m: f"T0{int(m.group()) - base:+d}", line) for line in lines]
    return [re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:PORT", line) for line in lines]


def mark_seconds_ago(seconds_after_mark):
    """The latest time, not later than now, that lies this many seconds after a 5-minute mark."""
    now = time.time()
    return now - (now - seconds_after_mark) % 300


@pytest.mark.parametrize("start", [None, 0, 9, 10], ids=["now", "on-a-5-minute-mark", "9-s-after", "10-s-after"])
def test_first_feed_given_any_start_time_prints_what_the_readme_shows(start, tmp_path):
    # At 0-9 s after a mark the frames lie furthest back; at 10 s the last
    # NFO frame is stamped with the start time itself.
    if start is None:
        command = [sys.executable, FIRST_FEED, ROOT]
    else:
        command = [sys.executable, "-c", AT_START_TIME, repr(mark_seconds_ago(start)), FIRST_FEED, ROOT]
    result = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    finished = time.time()
    assert result.returncode == 0, result.stderr
    shown = readme_first_feed_output()
    shown_out = what_stays([line for line in shown if not line.startswith("[korvane]")])
    shown_err = what_stays([line for line in shown if line.startswith("[korvane]")])
    # Standard output line by line; the log lines on standard error (no
    # WARN among them) in any order, the two brokers' being independent.
    assert what_stays(result.stdout.splitlines()) == shown_out, result.stdout
    assert sorted(what_stays(result.stderr.splitlines())) == sorted(shown_err), result.stderr
    feed_times = [ast.literal_eval(line[7:])["ft"] for line in result.stdout.splitlines() if line.startswith("tick")]
    assert max(feed_times) <= finished
