"""The bridge's deliveries into Python, raised on an engine-like thread without
a broker: tick and candle dicts, broker events, log lines, shutdown and waiters."""

import gc
import random
import weakref

import pytest

from korvane import _bridge_probe as probe
from korvane.feed_merge import Credentials, MergedFeed

KNOWN_KEYS = [
    "t", "e", "tk", "ts", "ft", "broker", "lp", "pc", "v", "ap", "oi", "poi", "toi",
    "o", "h", "l", "c", "pp", "ti", "ls",
] + [f"{side}{what}{level}" for level in range(1, 6) for side in "bs" for what in "pqo"]


@pytest.fixture
def feed():
    feed = MergedFeed([Credentials("b1", "wss://127.0.0.1:9/", "U1", "tok")])
    yield feed
    del feed
    gc.collect()


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)


# ---- tick dicts ----------------------------------------------------------------


def test_tick_dict_given_known_and_other_keys_puts_known_order_first():
    d = probe.tick_dict([("broker", "b1"), ("e", "NSE"), ("tk", "22"), ("lp", 101.5), ("zz", None)])
    assert list(d) == ["e", "tk", "broker", "lp", "zz"]
    assert d == {"e": "NSE", "tk": "22", "broker": "b1", "lp": 101.5, "zz": None}


def test_tick_dict_given_every_known_key_and_many_others_keeps_both_orders():
    # 50 known keys and 20 others (more than fit the inline table), shuffled
    others = sorted(f"x{i:02d}" for i in range(20)) + ["bp6", "bx1", "sp0", "b", "poix", "brokers", "\u00e9t"]
    fields = [(k, i) for i, k in enumerate(KNOWN_KEYS + others)]
    random.Random(7).shuffle(fields)
    d = probe.tick_dict(fields)
    # others come in the map's own order: ascending bytes of the UTF-8 key
    assert list(d) == KNOWN_KEYS + sorted(others, key=lambda k: k.encode())
    assert d == dict(fields)


@pytest.mark.parametrize(
    "value, expected_type",
    [(None, type(None)), ("NSE", str), ("\u20b9 caf\u00e9", str), (-(2**63), int), (2**63 - 1, int),
     (1.25, float), (float("inf"), float)],
)
def test_tick_dict_given_value_alternative_converts_to_its_python_type(value, expected_type):
    d = probe.tick_dict([("lp", value), ("other", value)])
    for key in ("lp", "other"):
        assert type(d[key]) is expected_type and d[key] == value


def test_tick_dict_given_invalid_utf8_text_raises_unicode_decode_error():
    with pytest.raises(UnicodeDecodeError):
        probe.tick_dict([("e", "NSE"), ("ts", b"\xff\xfe")])


def test_tick_dict_keys_are_shared_interned_strings():
    a, b = probe.tick_dict([("lp", 1.0)]), probe.tick_dict([("lp", 2.0)])
    assert next(iter(a)) is next(iter(b))


def test_deliver_tick_given_on_tick_calls_it_with_the_dict(feed):
    rec = Recorder()
    feed.on_tick = rec
    probe.raise_event(feed, "tick", fields=[("tk", "1"), ("e", "NSE"), ("v", 10)])
    assert rec.calls == [({"e": "NSE", "tk": "1", "v": 10},)]
    assert [list(args[0]) for args in rec.calls] == [["e", "tk", "v"]]


def test_deliver_tick_given_invalid_utf8_prints_and_skips_the_call(feed, capfd):
    rec = Recorder()
    feed.on_tick = rec
    probe.raise_event(feed, "tick", fields=[("e", b"\xc3\x28")])
    probe.raise_event(feed, "tick", fields=[("e", "NSE")])
    assert rec.calls == [({"e": "NSE"},)]
    assert "UnicodeDecodeError" in capfd.readouterr().err


def test_deliver_tick_without_on_tick_or_after_unsetting_drops_ticks(feed):
    probe.raise_event(feed, "tick", fields=[("e", "NSE")])  # nothing set: dropped
    rec = Recorder()
    feed.on_tick = rec
    feed.on_tick = None
    probe.raise_event(feed, "tick", fields=[("e", "NSE")])
    assert rec.calls == []


# ---- candle dicts -------------------------------------------------------------

CANDLE_KEYS = ["e", "tk", "ts", "period", "time", "o", "h", "l", "c", "v", "oi", "oi_delta"]


def candle(**kw):
    base = dict(e="NSE", tk="22", ts="ACME-EQ", period=60, time=1700000040, o=10.0, h=12.5, l=9.5, c=11.0,
                v=1500, oi=300, oi_delta=-20, closed=True, live=False, is_new=False)
    base.update(kw)
    return base


def as_dict(c, with_is_new=False):
    d = {k: c[k] for k in CANDLE_KEYS}
    if with_is_new:
        d["is_new"] = c["is_new"]
    return d


def test_candle_dict_has_its_keys_in_order_with_their_types():
    c = candle()
    d = probe.candle_value([c])
    assert list(d) == CANDLE_KEYS
    assert d == as_dict(c)
    assert [type(d[k]) for k in CANDLE_KEYS] == [str, str, str, int, int, float, float, float, float, int, int, int]


first, second = candle(time=1700000040, closed=True, live=True), candle(time=1700000100, closed=False, live=True,
                                                                        is_new=True)


@pytest.mark.parametrize(
    "batch, expected",
    [
        ([candle()], as_dict(candle())),
        ([candle(live=True, closed=False, is_new=True)],
         {"previous": None, "current": as_dict(candle(is_new=True), True)}),
        ([candle(live=True, closed=True)], {"previous": as_dict(candle()), "current": None}),
        ([first, second], {"previous": as_dict(first), "current": as_dict(second, True)}),
        ([candle(live=False), candle(live=False, closed=False, is_new=False)],
         {"previous": as_dict(candle()), "current": as_dict(candle(is_new=False), True)}),
    ],
    ids=["one closed, not live", "one live in progress", "one live just closed", "two live", "two not live"],
)
def test_candle_value_given_batch_gives_plain_or_pair_dict(batch, expected):
    value = probe.candle_value(batch)
    assert value == expected
    if "previous" in expected:
        assert list(value) == ["previous", "current"]
        for part in ("previous", "current"):
            if value[part] is not None:
                assert list(value[part]) == CANDLE_KEYS + (["is_new"] if part == "current" else [])


def test_candle_pair_given_one_closed_candle_of_a_non_live_timeframe_still_pairs():
    assert probe.candle_pair([candle()]) == {"previous": as_dict(candle()), "current": None}


def test_deliver_candles_calls_on_candle_or_prints_a_conversion_error(feed, capfd):
    rec = Recorder()
    feed.on_candle = rec
    probe.raise_event(feed, "candles", candles=[candle()])
    probe.raise_event(feed, "candles", candles=[])  # an empty batch is ignored
    probe.raise_event(feed, "candles", candles=[candle(ts=b"\xff")])
    assert rec.calls == [(as_dict(candle()),)]
    assert "UnicodeDecodeError" in capfd.readouterr().err


# ---- broker events --------------------------------------------------------------


@pytest.mark.parametrize(
    "event, prop, text, number, expected",
    [
        ("order", "on_order", b'{"t":"om","norenordno":"1"}', 0, ("b1", {"t": "om", "norenordno": "1"})),
        ("error", "on_error", b'{"t":"ck","s":"NOT_OK"}', 0, ("b1", {"t": "ck", "s": "NOT_OK"})),
        ("open", "on_open", b'{"t":"ak","s":"OK"}', 0, ("b1", {"t": "ak", "s": "OK"})),
        ("close", "on_close", b"", 0, ("b1",)),
        ("stalled", "on_stalled", b"", 10, ("b1", 10)),
        ("stalled", "on_stalled", b"", 2**32 - 1, ("b1", 2**32 - 1)),
        ("log", "on_log", b"Connected", 1, ("b1", 1, "Connected")),
        ("log", "on_log", b"debug line", -3, ("b1", -3, "debug line")),
        ("shutdown", "on_shutdown", b"", 0, ()),
    ],
)
def test_event_given_callback_reaches_it_with_its_arguments(feed, event, prop, text, number, expected):
    rec = Recorder()
    setattr(feed, prop, rec)
    probe.raise_event(feed, event, broker=b"b1", text=text, number=number)
    assert rec.calls == [expected]


@pytest.mark.parametrize("event", ["order", "error", "open", "close", "stalled", "shutdown", "state_change"])
def test_event_without_callback_is_dropped_quietly(feed, capfd, event):
    probe.raise_event(feed, event, text=b"{}")
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("prop, event", [("on_order", "order"), ("on_error", "error"), ("on_open", "open")])
def test_json_wrapper_given_malformed_json_warns_once_and_skips(feed, capfd, prop, event):
    rec = Recorder()
    setattr(feed, prop, rec)
    probe.raise_event(feed, event, broker=b"b\xc3\xa9", text=b"HTTP 403 Forbidden")
    assert rec.calls == []
    err = capfd.readouterr().err
    assert err.startswith(f"[korvane][WARN] malformed JSON from [b\u00e9] on {prop}, skipped: ")
    assert err.count("\n") == 1 and len(err) > len(f"[korvane][WARN] malformed JSON from [b\u00e9] on {prop}, skipped: \n")


def test_json_wrapper_passes_on_what_the_decoder_gives_and_the_callback_raises(feed, capfd):
    got = []

    def on_order(broker, msg):
        got.append((broker, msg))
        raise KeyError("from the callback")

    feed.on_order = on_order
    probe.raise_event(feed, "order", text=b'[1, 2.5, "x", null]')
    assert got == [("b1", [1, 2.5, "x", None])]
    assert "KeyError: 'from the callback'" in capfd.readouterr().err


def test_event_given_invalid_utf8_text_prints_unicode_decode_error_and_calls_nothing(feed, capfd):
    rec = Recorder()
    feed.on_order = rec
    feed.on_log = rec
    probe.raise_event(feed, "order", text=b'{"t":"\xff"}')
    probe.raise_event(feed, "log", text=b"\xff", number=1)
    assert rec.calls == []
    assert capfd.readouterr().err.count("UnicodeDecodeError") == 2


def test_callback_that_raises_is_printed_and_later_events_still_arrive(feed, capfd):
    calls = []

    def on_close(broker):
        calls.append(broker)
        if len(calls) == 1:
            raise RuntimeError("boom")

    feed.on_close = on_close
    probe.raise_event(feed, "close")
    probe.raise_event(feed, "close")
    assert calls == ["b1", "b1"]
    err = capfd.readouterr().err
    assert "Traceback" in err and "RuntimeError: boom" in err


def test_callback_that_is_not_callable_is_refused_when_set_and_the_last_one_stays(feed, capfd):
    # Refused at once, rather than failing at every event on the feed's threads.
    closed = []
    feed.on_close = closed.append
    with pytest.raises(TypeError) as info:
        feed.on_close = 42
    assert str(info.value) == "on_close must be callable or None, got int"
    probe.raise_event(feed, "close")
    assert closed == ["b1"]
    assert capfd.readouterr().err == ""


def test_callback_that_unsets_itself_finishes_and_is_then_released(feed):
    class SelfRemoving:
        def __call__(self, broker):
            feed.on_close = None  # drops the feed's and the bridge's references
            gc.collect()
            self.finished = broker

    cb = SelfRemoving()
    ref = weakref.ref(cb)
    feed.on_close = cb
    del cb
    probe.raise_event(feed, "close")
    gc.collect()
    assert ref() is None


def test_replaced_callbacks_are_released(feed):
    cbs = [Recorder() for _ in range(3)]
    refs = [weakref.ref(cb) for cb in cbs]
    feed.on_tick, feed.on_order, feed.on_log = cbs
    del cbs
    feed.on_tick = feed.on_order = feed.on_log = None
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


# ---- log lines -----------------------------------------------------------------


@pytest.mark.parametrize(
    "level, expected",
    [(0, "[korvane][DEBUG] b1: line\n"), (1, "[korvane][INFO] b1: line\n"), (2, "[korvane][WARN] b1: line\n"),
     (3, "[korvane][ERROR] b1: line\n"), (-1, "")],
)
def test_log_without_on_log_goes_to_stderr_with_the_broker_name(feed, capfd, level, expected):
    probe.raise_event(feed, "log", text=b"line", number=level)
    assert capfd.readouterr().err == expected


def test_log_after_unsetting_on_log_goes_to_stderr_again(feed, capfd):
    rec = Recorder()
    feed.on_log = rec
    probe.raise_event(feed, "log", broker=b"timescale", text=b"connected", number=1)
    assert capfd.readouterr().err == ""
    feed.on_log = None
    probe.raise_event(feed, "log", broker=b"timescale", text=b"connected", number=1)
    assert rec.calls == [("timescale", 1, "connected")]
    assert capfd.readouterr().err == "[korvane][INFO] timescale: connected\n"


# ---- shutdown and waiters -----------------------------------------------------------


def test_state_change_wakes_each_waiter_with_one_byte(feed):
    assert probe.waiter_bytes(feed, "state_change") == 1
    assert probe.waiter_bytes(feed, "close") == 0
    assert not probe.shut_down(feed)


def test_shutdown_whose_callback_raises_still_marks_shut_down_and_wakes_waiters(feed, capfd):
    def on_shutdown():
        raise ValueError("in on_shutdown")

    feed.on_shutdown = on_shutdown
    assert probe.waiter_bytes(feed, "shutdown") == 1
    assert probe.shut_down(feed)
    assert "ValueError: in on_shutdown" in capfd.readouterr().err

