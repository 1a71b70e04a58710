"""What a new user meets first: importing from the source folder, and the
README's first script against the stand-in brokers."""

import ast
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_import_given_the_source_folder_says_to_run_elsewhere():
    # -S: no site-packages, so nothing but the current folder (the
    # repository's root) can provide korvane, as for a user whose install
    # lives elsewhere; -E: PYTHONPATH is not looked at either.
    result = subprocess.run([sys.executable, "-S", "-E", "-c", "import korvane.feed_merge"],
                            cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: korvane was imported from its source folder "
                           f"{os.path.join(ROOT, 'korvane')}, which holds no built extension module."), \
        result.stderr
    assert "run your script from another folder" in last


def _events(output):
    """(kind, dict) for each "tick" or "candle" line the script printed."""
    events = []
    for line in output.splitlines():
        kind, _, rest = line.partition(" ")
        if kind in ("tick", "candle"):
            events.append((kind, ast.literal_eval(rest.strip())))
    return events


def test_first_feed_example_prints_each_kind_of_tick_and_candle(tmp_path):
    result = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "first_feed.py"), ROOT],
                            cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    events = _events(result.stdout)

    # Keys beyond the meta keys, per tick: the repeats of the other broker
    # give none, and the merged ticks carry only what changed.
    meta = {"t", "e", "tk", "ts", "ft", "broker"}
    ticks = [(t["broker"], t["t"], sorted(set(t) - meta)) for kind, t in events if kind == "tick"]
    assert ticks == [
        ("alpha", "tk", ["lp", "oi", "v"]),
        ("beta", "tf", ["lp", "v"]),
        ("alpha", "tf", ["lp", "oi", "v"]),
        ("alpha", "tf", ["lp", "v"]),
        ("beta", "df", ["bp1", "bq1", "lp", "ltt", "sp1", "sq1", "v"]),
    ], result.stdout

    def shape(candle):
        if "previous" not in candle:
            return ("plain", candle["period"], "is_new" in candle)
        previous, current = candle["previous"], candle["current"]
        return ("pair", previous and previous["period"], current and current["is_new"])

    candles = [shape(c) for kind, c in events if kind == "candle"]
    assert candles == [
        ("pair", None, True),  # the live minute opens
        ("pair", None, False),  # and is updated
        ("pair", 60, True),  # a tick of the next minute closes it and opens the next
        ("pair", 60, True),
        ("plain", 300, False),  # the closed-only 5 minutes, closed by a tick
        ("pair", None, True),  # an hour-old minute opens
        ("pair", 60, None),  # and is finalised by the clock
    ], result.stdout
    # Every candle dict has the twelve keys, in order.
    keys = ["e", "tk", "ts", "period", "time", "o", "h", "l", "c", "v", "oi", "oi_delta"]
    plain = next(c for kind, c in events if kind == "candle" and "previous" not in c)
    assert list(plain) == keys
