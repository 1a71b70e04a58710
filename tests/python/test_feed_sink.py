"""MergedFeed with a TimescaleConfig: closed candles land in PostgreSQL."""

import time

import pytest

from korvane.feed_merge import Credentials, TableMode, TimescaleConfig

DAY = 86400
T0 = 19_600 * DAY + 13500 + 3600  # 10:15 IST, a bucket start


def rows(pg_cluster, dbname, table, count, timeout=10.0):
    """The table's rows once it holds `count` (polled; the sink writes on its own thread)."""
    import psycopg
    import psycopg.sql

    query = psycopg.sql.SQL(
        'SELECT exchange, token, trading_symbol, period, "time", ts::text, open, high, low, close, volume, '
        'open_interest, oi_delta FROM {} ORDER BY period, "time"').format(psycopg.sql.Identifier(table))
    deadline = time.monotonic() + timeout
    found = []
    while time.monotonic() < deadline:
        try:
            with pg_cluster.connect(dbname) as conn:
                found = conn.execute(query).fetchall()
        except psycopg.errors.UndefinedTable:
            found = []
        if len(found) >= count:
            return found
        time.sleep(0.05)
    raise TimeoutError(f"{table}: {len(found)} rows of {count} within {timeout} s: {found}")


def sink_output(rec, capfd, predicate=lambda text: True, timeout=5.0):
    """What the sink has logged, once `predicate` accepts it: through on_log once
    the feed has started, on standard error before (it connects while the feed
    is being built)."""
    err = ""
    deadline = time.monotonic() + timeout
    while True:
        err += capfd.readouterr().err
        said = err + "".join(text + "\n" for name, _, text in rec.logs() if name == "timescale")
        if predicate(said):
            return said
        if time.monotonic() > deadline:
            raise TimeoutError(f"the sink did not say what was expected within {timeout} s: {said!r}")
        time.sleep(0.02)


@pytest.mark.parametrize(("mode", "tables"), [
    (TableMode.TIMEFRAME, {60: "candles_60", 300: "candles_300"}),
    (TableMode.SINGLE, {60: "candles", 300: "candles"}),
])
def test_feed_stores_closed_candles_in_postgresql(make_broker, run_feed, pg_cluster, pg_database, capfd, mode,
                                                 tables):
    broker = make_broker()
    tick = {"t": "tf", "e": "NFO", "tk": "35001"}
    broker.send(
        {"t": "tk", "e": "NFO", "tk": "35001", "ts": "NIFTY-FUT", "lp": "100", "v": "1000", "oi": "50",
         "ft": T0 + 5},
        {**tick, "lp": "105.25", "v": "1200", "ft": T0 + 30},
        {**tick, "lp": "98", "v": "1300", "oi": "55", "ft": T0 + 70},
        {**tick, "lp": "101", "v": "1500", "oi": "60", "ft": T0 + 310},
    )
    timescale = TimescaleConfig(pg_cluster.host, pg_database, "postgres", "unused", port=pg_cluster.port,
                                table_mode=mode, connect_timeout=5.0)
    feed, rec = run_feed([Credentials("a", broker.endpoint, "U1", "tok")], timescale=timescale,
                         candle_timeframes=[(60, False, False), (300, True, False)])
    # 60 s: T0 and T0+60 closed; 300 s: T0 closed (the live updates are not stored)
    rec.wait_count("candle", 6)

    ist = lambda seconds: time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds + 19800))
    expected = [
        ("NFO", "35001", "NIFTY-FUT", 60, T0, ist(T0), 100.0, 105.25, 100.0, 105.25, 1200, 50, 50),
        ("NFO", "35001", "NIFTY-FUT", 60, T0 + 60, ist(T0 + 60), 98.0, 98.0, 98.0, 98.0, 100, 55, 5),
        ("NFO", "35001", "NIFTY-FUT", 300, T0, ist(T0), 100.0, 105.25, 98.0, 98.0, 1300, 55, 55),
    ]
    stored = []
    for table in sorted(set(tables.values())):
        wanted = [row for row in expected if tables[row[3]] == table]
        stored += rows(pg_cluster, pg_database, table, len(wanted))
    assert sorted(stored) == sorted(expected)
    assert ist(T0).endswith("10:15:00")

    # Without TimescaleDB on the server the tables stay plain ones, and the sink
    # says so once per table.
    said = sink_output(rec, capfd)
    for table in set(tables.values()):
        assert said.count(f"TimescaleDB extension unavailable (missing privilege, or not installed on the "
                          f"server) -- '{table}' will be a regular Postgres table, not a hypertable. "
                          f"Everything still works.") == 1


def test_feed_given_unreachable_database_goes_on_without_persistence(make_broker, run_feed, capfd, tmp_path):
    broker = make_broker()
    broker.send({"t": "tf", "e": "NSE", "tk": "22", "lp": "1", "ft": T0},
                {"t": "tf", "e": "NSE", "tk": "22", "lp": "2", "ft": T0 + 60})
    timescale = TimescaleConfig(str(tmp_path), "nothing", "postgres", "x", connect_timeout=2.0)
    feed, rec = run_feed([Credentials("a", broker.endpoint, "U1", "tok")], timescale=timescale,
                         candle_timeframes=[(60, False, False)])
    (closed,) = rec.wait_count("candle", 1)
    assert closed[0]["time"] == T0
    rec.wait_count("tick", 2)
    said = sink_output(rec, capfd, lambda text: "candle persistence disabled" in text)
    assert "TimescaleDB sink: cannot connect (" in said
    assert ") -- candle persistence disabled; everything else continues normally." in said
