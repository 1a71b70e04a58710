"""Market data through MergedFeed: tick dicts, the merge of two brokers, candle dicts."""

import queue
import threading
import time

from korvane.feed_merge import Credentials

DAY = 86400
NSE_ANCHOR = 13500  # 09:15 IST in seconds after 00:00 UTC
# 10:15 IST on a day in the past: a bucket start for every timeframe used below.
T0 = 19_600 * DAY + NSE_ANCHOR + 3600

TICK_HEAD = ["t", "e", "tk", "ts", "ft", "broker", "lp", "pc", "v", "ap", "oi", "poi", "toi",
             "o", "h", "l", "c", "pp", "ti", "ls"]
DEPTH_KEYS = [f"{side}{kind}{level}" for level in range(1, 6) for side in "bs" for kind in "pqo"]
CANDLE_KEYS = ["e", "tk", "ts", "period", "time", "o", "h", "l", "c", "v", "oi", "oi_delta"]


def creds(name, broker):
    return Credentials(name, broker.endpoint, "U1", "tok")


def typed_items(mapping):
    return [(key, value, type(value)) for key, value in mapping.items()]


# ---- tick dicts -------------------------------------------------------------------


def test_feed_tick_dict_keys_come_in_fixed_order_with_schema_types(make_broker, run_feed):
    broker = make_broker()
    depth = {}
    for n in range(1, 6):
        depth.update({f"bp{n}": f"{2100 - n}.25", f"bq{n}": str(10 * n), f"bo{n}": str(n),
                      f"sp{n}": f"{2100 + n}.75", f"sq{n}": str(20 * n), f"so{n}": str(n + 1)})
    # Members in an order unlike the dict's, strings and numbers mixed.
    dk = {"zz": "not in the schema", "week52_low": "1500.00", "so5": "6", "ml": "x", "t": "dk",
          "uc": "2304.40", "tk": "22", "e": "NSE", "ts": "ACC-EQ", "pp": "2", "ls": "1", "ti": "0.05",
          "lp": "2100.50", "pc": "0.55", "v": 12345, "o": "2090", "h": 2110, "l": "2085.50", "c": "2095",
          "ap": "2101.20", "ltt": "10:15:00", "ltq": "5", "tbq": "1000", "tsq": "900", "lc": "1885.50",
          "oi": "0", "poi": "0", "toi": "7", "week52_high": "2500", "ft": str(T0), **depth}
    tk = {"t": "tk", "e": "NSE", "tk": "2885", "ts": "RELIANCE-EQ", "pp": 2, "ls": "1", "ti": "0.05",
          "lp": 2500, "v": "10", "ft": T0}
    tf = {"t": "tf", "e": "NSE", "tk": "2885", "ts": "ignored in tf", "lp": "2501", "ft": T0 + 1}
    broker.send(dk, tk, tf)
    feed, rec = run_feed([creds("a", broker)])
    ticks = rec.wait_count("tick", 3)
    assert all(len(args) == 1 and type(args[0]) is dict for args in ticks)
    dk_tick, tk_tick, tf_tick = (args[0] for args in ticks)

    depth_values = []
    for n in range(1, 6):
        depth_values += [(f"bp{n}", 2100 - n + 0.25, float), (f"bq{n}", 10 * n, int), (f"bo{n}", n, int),
                         (f"sp{n}", 2100 + n + 0.75, float), (f"sq{n}", 20 * n, int), (f"so{n}", n + 1, int)]
    assert typed_items(dk_tick) == [
        ("t", "dk", str), ("e", "NSE", str), ("tk", "22", str), ("ts", "ACC-EQ", str), ("ft", T0, int),
        ("broker", "a", str), ("lp", 2100.5, float), ("pc", 0.55, float), ("v", 12345, int),
        ("ap", 2101.2, float), ("oi", 0, int), ("poi", 0, int), ("toi", 7, int), ("o", 2090.0, float),
        ("h", 2110.0, float), ("l", 2085.5, float), ("c", 2095.0, float),
        # text in depth frames
        ("pp", "2", str), ("ti", "0.05", str), ("ls", "1", str),
        *depth_values,
        # then the other fields, in byte order of their names
        ("lc", 1885.5, float), ("ltq", 5, int), ("ltt", "10:15:00", str), ("ml", "x", str),
        ("tbq", 1000, int), ("tsq", 900, int), ("uc", 2304.4, float), ("week52_high", 2500.0, float),
        ("week52_low", 1500.0, float),
    ]
    assert list(dk_tick)[:len(TICK_HEAD) + len(DEPTH_KEYS)] == TICK_HEAD + DEPTH_KEYS

    # numbers in touchline acknowledgements
    assert typed_items(tk_tick) == [
        ("t", "tk", str), ("e", "NSE", str), ("tk", "2885", str), ("ts", "RELIANCE-EQ", str),
        ("ft", T0, int), ("broker", "a", str), ("lp", 2500.0, float), ("v", 10, int), ("pp", 2, int),
        ("ti", 0.05, float), ("ls", 1, int)]
    # one broker: every frame passes as the instrument's whole state; "ts" is not
    # read from "tf" frames, the earlier one stays
    assert typed_items(tf_tick) == [
        ("t", "tf", str), ("e", "NSE", str), ("tk", "2885", str), ("ts", "RELIANCE-EQ", str),
        ("ft", T0 + 1, int), ("broker", "a", str), ("lp", 2501.0, float), ("v", 10, int), ("pp", 2, int),
        ("ti", 0.05, float), ("ls", 1, int)]


def test_feed_single_broker_passes_repeated_frames(make_broker, run_feed):
    broker = make_broker()
    frame = {"t": "tf", "e": "NSE", "tk": "22", "lp": "10", "ft": T0}
    broker.send(frame, frame)
    feed, rec = run_feed([creds("a", broker)])
    ticks = rec.wait_count("tick", 2)
    assert ticks[0] == ticks[1]


# ---- two brokers ------------------------------------------------------------------


def test_feed_two_brokers_with_the_same_market_give_each_change_once_in_order(make_broker, run_feed):
    a, b = make_broker("a"), make_broker("b")
    steps = 40
    frames = [{"t": "tf", "e": "NSE", "tk": tk, "lp": f"{100 + i}.5", "v": str(1000 + 10 * i), "ft": T0 + i}
              for i in range(steps) for tk in ("22", "2885")]
    a.send(*frames)
    b.send(*frames)
    feed, rec = run_feed([creds("a", a), creds("b", b)])
    a.wait_drained()
    b.wait_drained()
    # Each broker's frames are handled in order: once its last marker is in,
    # everything it sent before has been merged.
    a.send({"t": "tf", "e": "NSE", "tk": "marker-a", "lp": "1", "ft": T0})
    b.send({"t": "tf", "e": "NSE", "tk": "marker-b", "lp": "1", "ft": T0})
    rec.wait_for(lambda: {"marker-a", "marker-b"} <= {t["tk"] for t in rec.first("tick")}, what="markers")

    ticks = [t for t in rec.first("tick") if not t["tk"].startswith("marker")]
    for tk in ("22", "2885"):
        mine = [t for t in ticks if t["tk"] == tk]
        assert all(list(t) == ["t", "e", "tk", "ft", "broker", "lp", "v"] for t in mine)
        # Each change once, in merge order, whichever broker's thread delivered it.
        assert [(t["ft"], t["lp"], t["v"]) for t in mine] == [
            (T0 + i, 100 + i + 0.5, 1000 + 10 * i) for i in range(steps)]
        assert {t["broker"] for t in mine} <= {"a", "b"}


def test_pair_logic_handed_to_a_thread_of_its_own_sees_every_pair_from_brokers_that_carry_both_legs(
        make_broker, run_feed):
    """The callbacks' advice for a pair of instruments: on_tick only hands the
    tick over, and the logic that waits for the other leg runs on a thread of
    the program's own. (Waiting inside on_tick instead would hold up the very
    broker threads that bring the other leg.)"""
    a, b = make_broker("a"), make_broker("b")
    steps = 200
    frames = [{"t": "tf", "e": "NSE", "tk": tk, "lp": f"{price + i}", "ft": T0 + i}
              for i in range(steps) for tk, price in (("22", 100), ("2885", 500))]
    feed, rec = run_feed([creds("a", a), creds("b", b)], start=False)
    handed = queue.Queue()
    pairs = []

    def pair_logic():
        waiting = {}  # each leg's ticks not yet paired, by feed time
        while (tick := handed.get()) is not None:
            waiting.setdefault(tick["ft"], {})[tick["tk"]] = tick["lp"]
            legs = waiting[tick["ft"]]
            if len(legs) == 2:  # the other leg has come: the pair is whole
                pairs.append((tick["ft"] - T0, legs["22"], legs["2885"]))
                del waiting[tick["ft"]]

    worker = threading.Thread(target=pair_logic)
    worker.start()
    try:
        feed.start(on_tick=handed.put, on_shutdown=rec.on_shutdown)
        run_feed.started(feed)
        a.send(*frames)
        b.send(*frames)
        rec.wait_for(lambda: len(pairs) == steps, timeout=15, what="every pair")
    finally:
        handed.put(None)
        worker.join()
    assert sorted(pairs) == [(i, 100.0 + i, 500.0 + i) for i in range(steps)]


def test_feed_two_brokers_pass_only_changed_fields_and_drop_repeats(make_broker, run_feed):
    a, b = make_broker("a"), make_broker("b")
    feed, rec = run_feed([creds("a", a), creds("b", b)])
    a.wait_logins(1)
    b.wait_logins(1)

    def deliver(broker, frame, count):
        broker.send(frame)
        broker.wait_drained()
        return rec.wait_count("tick", count)

    first = {"t": "tf", "e": "NSE", "tk": "22", "lp": "100", "v": "10", "oi": "5", "ft": T0}
    (tick,) = deliver(a, first, 1)
    assert tick == ({"t": "tf", "e": "NSE", "tk": "22", "ft": T0, "broker": "a", "lp": 100.0, "v": 10,
                     "oi": 5},)
    # b repeats a's tick: nothing; b's change in the same second at the same volume: nothing
    # either, as a led there and b may be repeating it; b's trade (more volume): b leads
    b.send(first)
    b.send({"t": "tf", "e": "NSE", "tk": "22", "lp": "101", "ft": T0})
    ticks = deliver(b, {"t": "tf", "e": "NSE", "tk": "22", "lp": "101.5", "v": "11", "ft": T0}, 2)
    assert ticks[1] == ({"t": "tf", "e": "NSE", "tk": "22", "ft": T0, "broker": "b", "lp": 101.5, "v": 11},)
    # a's next second: whatever of a's state differs from what the feed shows
    ticks = deliver(a, {"t": "tf", "e": "NSE", "tk": "22", "v": "20", "ft": T0 + 1}, 3)
    assert ticks[2] == ({"t": "tf", "e": "NSE", "tk": "22", "ft": T0 + 1, "broker": "a", "lp": 100.0,
                         "v": 20},)
    # b's frame of an older second is late: nothing, whatever it holds
    b.send({"t": "tf", "e": "NSE", "tk": "22", "lp": "999", "ft": T0})
    deliver(a, {"t": "tf", "e": "NSE", "tk": "22", "oi": "6", "ft": T0 + 1}, 4)
    assert [t["lp"] for (t,) in rec.of("tick") if "lp" in t] == [100.0, 101.5, 100.0]
    assert rec.of("tick")[3] == ({"t": "tf", "e": "NSE", "tk": "22", "ft": T0 + 1, "broker": "a",
                                  "oi": 6},)


# ---- candles ----------------------------------------------------------------------


def candle(period, time_, o, h, l, c, v, oi, oi_delta, is_new=None, ts="NIFTY-FUT"):
    out = {"e": "NFO", "tk": "35001", "ts": ts, "period": period, "time": time_, "o": o, "h": h, "l": l,
           "c": c, "v": v, "oi": oi, "oi_delta": oi_delta}
    if is_new is not None:
        out["is_new"] = is_new
    return out


def assert_candle_types(value):
    if set(value) == {"previous", "current"}:
        assert list(value) == ["previous", "current"]
        for key in ("previous", "current"):
            if value[key] is not None:
                assert_candle_types(value[key])
        if value["previous"] is not None:
            assert "is_new" not in value["previous"]
        if value["current"] is not None:
            assert list(value["current"]) == CANDLE_KEYS + ["is_new"]
            assert type(value["current"]["is_new"]) is bool
        return
    assert list(value)[:12] == CANDLE_KEYS
    for key, kind in zip(CANDLE_KEYS, (str, str, str, int, int, float, float, float, float, int, int, int)):
        assert type(value[key]) is kind, (key, value)


def test_feed_candles_plain_when_closed_pairs_when_live(make_broker, run_feed):
    broker = make_broker()
    tick = {"t": "tf", "e": "NFO", "tk": "35001"}
    broker.send(
        # the acknowledgement carries the trading symbol
        {"t": "tk", "e": "NFO", "tk": "35001", "ts": "NIFTY-FUT", "lp": "100", "v": "1000", "oi": "50",
         "ft": T0 + 5},
        {**tick, "lp": "105", "v": "1200", "ft": T0 + 30},
        {**tick, "lp": "98", "v": "1300", "oi": "55", "ft": T0 + 70},
        {**tick, "lp": "101", "v": "1500", "oi": "60", "ft": T0 + 130},
    )
    feed, rec = run_feed([creds("a", broker)], candle_timeframes=[(60, False, False), (120, True, False)])
    candles = rec.wait_count("candle", 6)
    assert all(len(args) == 1 for args in candles)
    candles = [args[0] for args in candles]
    for value in candles:
        assert_candle_types(value)
    assert candles == [
        # live 120 s: the candle opens
        {"previous": None, "current": candle(120, T0, 100.0, 100.0, 100.0, 100.0, 1000, 50, 50, True)},
        # and is updated
        {"previous": None, "current": candle(120, T0, 100.0, 105.0, 100.0, 105.0, 1200, 50, 50, False)},
        # 60 s, not live: the first minute closes, as a plain dict
        candle(60, T0, 100.0, 105.0, 100.0, 105.0, 1200, 50, 50),
        {"previous": None, "current": candle(120, T0, 100.0, 105.0, 98.0, 98.0, 1300, 55, 55, False)},
        # volume and open interest count from the previous candle
        candle(60, T0 + 60, 98.0, 98.0, 98.0, 98.0, 100, 55, 5),
        # live: the closed candle and the new one in one batch
        {"previous": candle(120, T0, 100.0, 105.0, 98.0, 98.0, 1300, 55, 55),
         "current": candle(120, T0 + 120, 101.0, 101.0, 101.0, 101.0, 200, 60, 5, True)},
    ]
    assert rec.of("candle")[6:] == []


def test_feed_candles_finalised_by_the_clock_close_alone(make_broker, run_feed):
    broker = make_broker()
    # A feed time well in the past: the candle thread finalises at its next round.
    ft = (int(time.time()) // 60 - 10) * 60 + 7
    bucket = ft - 7
    broker.send({"t": "tk", "e": "NFO", "tk": "35001", "ts": "NIFTY-FUT", "lp": "100", "v": "1000",
                 "oi": "50", "ft": ft})
    feed, rec = run_feed([creds("a", broker)], exchange_anchors={},
                         candle_timeframes=[(60, True, True, 0), (60, False, True)])
    candles = [args[0] for args in rec.wait_count("candle", 3)]
    for value in candles:
        assert_candle_types(value)
    opened = candle(60, bucket, 100.0, 100.0, 100.0, 100.0, 1000, 50, 50)
    assert candles == [
        {"previous": None, "current": {**opened, "is_new": True}},
        # closed alone: a live candle as previous with current None (its deadline
        # comes first), a non-live one as a plain dict
        {"previous": opened, "current": None},
        opened,
    ]


# ---- unsubscribe -------------------------------------------------------------------


def test_feed_unsubscribe_forgets_what_the_merge_passed_on(make_broker, run_feed):
    a, b = make_broker("a"), make_broker("b")
    feed, rec = run_feed([creds("a", a), creds("b", b)])
    frame = {"t": "tf", "e": "NSE", "tk": "22", "lp": "100", "v": "10", "ft": T0}
    full = {"t": "tf", "e": "NSE", "tk": "22", "ft": T0, "broker": "a", "lp": 100.0, "v": 10}
    rec.wait_count("open", 2)  # both logged in: the unsubscribe request reaches both
    a.send(frame, frame, {"t": "tf", "e": "NSE", "tk": "marker", "lp": "1", "ft": T0})
    rec.wait_count("tick", 2)
    assert rec.first("tick") == [full, {"t": "tf", "e": "NSE", "tk": "marker", "ft": T0, "broker": "a",
                                        "lp": 1.0}]  # the repeat gave nothing

    feed.unsubscribe(["NSE|22"])
    a.send(frame)
    rec.wait_count("tick", 3)
    assert rec.first("tick")[2] == full  # passed in full again
    a.wait_for(lambda: ("u", ["NSE|22"]) in a.subscriptions())
    b.wait_for(lambda: ("u", ["NSE|22"]) in b.subscriptions())


def test_feed_unsubscribe_drops_candles_in_progress(make_broker, run_feed):
    broker = make_broker()
    feed, rec = run_feed([creds("a", broker)], candle_timeframes=[(60, False, False)])
    tick = {"t": "tf", "e": "NFO", "tk": "35001"}
    broker.send({**tick, "lp": "100", "v": "1000", "ft": T0})
    rec.wait_count("tick", 1)
    feed.unsubscribe(["NFO|35001"])
    broker.send({**tick, "lp": "101", "v": "1100", "ft": T0 + 60}, {**tick, "lp": "102", "v": "1150", "ft": T0 + 120})
    rec.wait_count("tick", 3)
    # the candle of T0 was dropped unseen; the first one closed is T0+60's, counted afresh
    assert rec.first("candle") == [
        {"e": "NFO", "tk": "35001", "ts": "", "period": 60, "time": T0 + 60, "o": 101.0, "h": 101.0,
         "l": 101.0, "c": 101.0, "v": 1100, "oi": 0, "oi_delta": 0}]
