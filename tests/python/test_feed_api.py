"""MergedFeed construction, control methods and callback properties, without a broker."""

import gc
import inspect
import types
import weakref

import pytest

from korvane import _bridge_probe as probe
from korvane.feed_merge import Credentials, FeedType, LogLevel, MergedFeed, TableMode, TimescaleConfig
from numpy_values import np, with_numpy

# Nothing listens on the discard port of loopback: a started broker only
# retries its connection until it is stopped.
ENDPOINT = "wss://127.0.0.1:9/"


def creds(name="b1", **kwargs):
    return Credentials(name, ENDPOINT, "U1", "tok", **kwargs)


class ListSubclass(list):
    pass


class WrongLength:
    """A sequence whose length says 3 but whose iteration yields `n` items."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return 3

    def __iter__(self):
        return iter(range(self.n))


def timescale_like(**overrides):
    attrs = dict(host="/nonexistent-korvane-socket-dir", port=5432, dbname="db", user="u", password="p",
                 table="candles", table_mode=TableMode.SINGLE.value, connect_timeout=1.0,
                 auto_bootstrap_schema=True)
    attrs.update(overrides)
    return types.SimpleNamespace(**attrs)


def timescale_without(name):
    ts = timescale_like()
    delattr(ts, name)
    return ts


class GrowingKey(str):
    """An exchange code whose encode() adds an entry to the dict being read."""

    target = None

    def encode(self, *args):
        GrowingKey.target["ZZZ"] = 1
        return str(self).encode(*args)


def growing_anchors():
    anchors = {GrowingKey("NSE"): 1, "BSE": 2}
    GrowingKey.target = anchors
    return anchors


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, TypeError, "__init__() takes at least 1 positional argument (0 given)"),
        (([creds()], None, None, None, 1, True, 1, True, 9), {}, TypeError,
         "__init__() takes at most 8 positional arguments (9 given)"),
        (([creds()],), {"bogus": 1}, TypeError, "__init__() got an unexpected keyword argument 'bogus'"),
        (([creds()],), {"brokers": []}, TypeError, "__init__() got multiple values for keyword argument 'brokers'"),
        (((creds(),),), {}, TypeError, "Argument 'brokers' has incorrect type (expected list, got tuple)"),
        ((ListSubclass([creds()]),), {}, TypeError,
         "Argument 'brokers' has incorrect type (expected list, got ListSubclass)"),
        (([creds()], ((60, True, False),)), {}, TypeError,
         "Argument 'candle_timeframes' has incorrect type (expected list, got tuple)"),
        (([creds()], None, [("NSE", 1)]), {}, TypeError,
         "Argument 'exchange_anchors' has incorrect type (expected dict, got list)"),
        ((None,), {}, TypeError, "Argument 'brokers' has incorrect type (expected list, got NoneType)"),
        (([creds(), 5],), {}, TypeError, "brokers[1] must be a Credentials, got int"),
        (([None],), {}, TypeError, "brokers[0] must be a Credentials, got None"),
        (([],), {}, ValueError, "korvane::MergedFeed: at least one broker is required"),
        (([creds("a"), creds("b"), creds("a")],), {}, ValueError,
         "korvane::MergedFeed: broker names must be non-empty and unique (got 'a')"),
        (([creds("")],), {}, ValueError, "korvane::MergedFeed: broker names must be non-empty and unique (got '')"),
        # C strings would end at the NUL: lines and messages would name another broker
        (([creds("a\0b")],), {}, ValueError, "broker name 'a\\x00b' contains a NUL character"),
        # a plain text must be the value of an AccessType member
        (([creds(access_type="api")],), {}, ValueError,
         "access_type of broker 'b1' must be a member of AccessType or one of its values 'API', 'WEB', 'MOB', "
         "got 'api'"),
        (([creds(access_type=TableMode.SINGLE)],), {}, ValueError,
         "access_type of broker 'b1' must be a member of AccessType or one of its values 'API', 'WEB', 'MOB', "
         "got <TableMode.SINGLE: 'single'>"),
        (([creds(access_type=None)],), {}, TypeError, "access_type of broker 'b1' must be an AccessType, got None"),
        (([creds(access_type=10**5000)],), {}, TypeError,
         "access_type of broker 'b1' must be an AccessType, got an int of 16610 bits"),
        (([creds(min_log_level=99)],), {}, ValueError, "min_log_level of broker 'b1' must be a LogLevel (0 to 3), got 99"),
        (([creds(min_log_level=-7)],), {}, ValueError, "min_log_level of broker 'b1' must be a LogLevel (0 to 3), got -7"),
        (([creds(min_log_level=None)],), {}, TypeError, "min_log_level of broker 'b1' must be a LogLevel, got None"),
        (([creds(min_log_level=1.5)],), {}, TypeError, "min_log_level of broker 'b1' must be a LogLevel, got 1.5"),
        # with several brokers, the message says which one
        (([creds(idle_ping_timeout=float("nan"))],), {}, ValueError,
         "idle_ping_timeout of broker 'b1' must be a finite number of seconds, got nan"),
        (([creds(ping_reply_timeout=1e300)],), {}, ValueError,
         "ping_reply_timeout of broker 'b1' must be at most 9.2e15 seconds, got 1e+300"),
        (([creds("a"), creds("b2", idle_ping_timeout=float("-inf"))],), {}, ValueError,
         "idle_ping_timeout of broker 'b2' must be a finite number of seconds, got -inf"),
        # a heartbeat that never waits for the answer: the session drops right after connecting
        (([creds(ping_reply_timeout=-0.001)],), {}, ValueError,
         "ping_reply_timeout of broker 'b1' must not be negative, got -0.001"),
        (([creds(idle_ping_timeout=-1)],), {}, ValueError,
         "idle_ping_timeout of broker 'b1' must not be negative, got -1.0"),
        # what a DataFrame or an array gives, refused by its full type name
        with_numpy(([creds(min_log_level=np.int64(9))],), {}, ValueError,
                   "min_log_level of broker 'b1' must be a LogLevel (0 to 3), got np.int64(9)"),
        with_numpy(([creds(min_log_level=np.float64(1.0))],), {}, TypeError,
                   "min_log_level of broker 'b1' must be a LogLevel, got np.float64(1.0)"),
        with_numpy(([creds(min_log_level=np.True_)],), {}, TypeError,
                   "min_log_level of broker 'b1' must be a LogLevel, got np.True_"),
        with_numpy(([creds()],), {"tick_queue_overwrite": np.str_("yes")}, TypeError,
                   "tick_queue_overwrite must be True or False, got numpy.str_"),
        with_numpy(([creds()],), {"candle_queue_capacity": np.True_}, TypeError,
                   "candle_queue_capacity must be a number, got numpy.bool"),
        with_numpy(([creds()], [(60, np.int64(2), False)]), {}, ValueError,
                   "candle_timeframes entry (60, np.int64(2), False): live must be True or False, got np.int64(2)"),
        # the endpoint and token form the request line and the Host header of
        # the connection, user id and token the login; the text is not shown
        (([Credentials("b1", ENDPOINT, "U1", "to\0ken")],), {}, ValueError,
         "token of broker 'b1' contains the control character '\\x00' at byte 2"),
        (([Credentials("b1", "wss://127.0.0.1:9/x\r\nX-Injected: 1", "U1", "tok")],), {}, ValueError,
         "ws_endpoint of broker 'b1' contains the control character '\\r' at byte 19"),
        (([Credentials("b1", "wss://127.0.0.1:9\t/", "U1", "tok")],), {}, ValueError,
         "ws_endpoint of broker 'b1' contains the control character '\\t' at byte 17"),
        (([Credentials("b1", ENDPOINT, "U\n1", "tok")],), {}, ValueError,
         "user_id of broker 'b1' contains the control character '\\n' at byte 1"),
        (([creds("a"), Credentials("b", ENDPOINT, "U1", "tok\x7f")],), {}, ValueError,
         "token of broker 'b' contains the control character '\\x7f' at byte 3"),
        (([Credentials("b1", ENDPOINT, "U1", "to\ud800k")],), {}, ValueError,
         "token of broker 'b1' holds a lone surrogate at position 2, which UTF-8 cannot carry"),
        # an endpoint no connection could use was retried for good; the
        # token is appended to it, so nothing must follow the host but a path
        (([Credentials("b1", "not a url", "U1", "tok")],), {}, ValueError,
         "ws_endpoint of broker 'b1' cannot be used: it does not start with wss:// (or ws://)"),
        (([Credentials("b1", "https://127.0.0.1/", "U1", "tok")],), {}, ValueError,
         "ws_endpoint of broker 'b1' cannot be used: its scheme is neither wss nor ws"),
        # the scheme in any case is still a scheme, and checked as such
        (([Credentials("b1", "HTTPS://127.0.0.1/", "U1", "tok")],), {}, ValueError,
         "ws_endpoint of broker 'b1' cannot be used: its scheme is neither wss nor ws"),
        (([Credentials("b1", "WSS://127.0.0.1", "U1", "tok")],), {}, ValueError,
         "ws_endpoint of broker 'b1' cannot be used: nothing follows its host: the token would become part of "
         "the host or the port (end it with '/')"),
        (([Credentials("b1", "wss://127.0.0.1:99999/", "U1", "tok")],), {}, ValueError,
         "ws_endpoint of broker 'b1' cannot be used: its port is outside 1 to 65535"),
        (([Credentials("b1", "wss://127.0.0.1:0/", "U1", "tok")],), {}, ValueError,
         "ws_endpoint of broker 'b1' cannot be used: its port is outside 1 to 65535"),
        (([Credentials("b1", "wss:///feed/", "U1", "tok")],), {}, ValueError,
         "ws_endpoint of broker 'b1' cannot be used: its host is empty"),
        (([Credentials("b1", "wss://127.0.0.1:9/ab HTTP/1.0", "U1", "tok")],), {}, ValueError,
         "ws_endpoint of broker 'b1' cannot be used: a blank at byte 20 cannot be part of a URL"),
        (([Credentials("b1", "wss://127.0.0.1:9/caf\u00e9/", "U1", "tok")],), {}, ValueError,
         "ws_endpoint of broker 'b1' cannot be used: a non-ASCII byte at byte 21 cannot be part of a URL"),
        (([Credentials("b1", "wss://127.0.0.1:9/x#", "U1", "tok")],), {}, ValueError,
         "ws_endpoint of broker 'b1' cannot be used: '#' at byte 19 cannot be part of a URL"),
        (([Credentials("b1", "wss://127.0.0.1:9/100%/", "U1", "tok")],), {}, ValueError,
         "ws_endpoint of broker 'b1' cannot be used: '%' at byte 21 does not start a %XX escape (a '%' itself is %25)"),
        (([Credentials("b1", "wss://127.0.0.1:9", "U1", "tok")],), {}, ValueError,
         "ws_endpoint of broker 'b1' cannot be used: nothing follows its host: the token would become part of "
         "the host or the port (end it with '/')"),
        # the numbers and flags: converted as given, or refused by name
        (([creds()],), {"tick_queue_capacity": "many"}, TypeError, "tick_queue_capacity must be an int, got str"),
        (([creds()],), {"candle_queue_capacity": True}, TypeError, "candle_queue_capacity must be a number, got bool"),
        (([creds()],), {"candle_queue_capacity": float("nan")}, ValueError,
         "candle_queue_capacity must be a finite number, got nan"),
        (([creds()],), {"tick_queue_overwrite": None}, TypeError, "tick_queue_overwrite must be True or False, got None"),
        (([creds()],), {"candle_queue_overwrite": "yes"}, TypeError,
         "candle_queue_overwrite must be True or False, got str"),
        (([creds()],), {"candle_queue_overwrite": 2}, ValueError, "candle_queue_overwrite must be True or False, got 2"),
        (([creds()], [(60, True)]), {}, ValueError,
         "each candle_timeframes entry must be a 3-tuple (seconds, live, auto_finalize) or a 4-tuple "
         "adding auto_finalize_grace_seconds, got (60, True)"),
        (([creds()], [(60, True, False), 60]), {}, TypeError, "object of type 'int' has no len()"),
        # a timeframe of no length would never build a candle
        (([creds()], [(60, True, False), (0, True, False)]), {}, ValueError,
         "candle_timeframes entry (0, True, False): seconds must be at least 1, got 0"),
        (([creds()], [[-60, False, True, 4]]), {}, ValueError,
         "candle_timeframes entry [-60, False, True, 4]: seconds must be at least 1, got -60"),
        (([creds()], [(0.9, True, False)]), {}, ValueError,
         "candle_timeframes entry (0.9, True, False): seconds must be at least 1, got 0.9"),
        (([creds()], [(60, None, False)]), {}, TypeError,
         "candle_timeframes entry (60, None, False): live must be True or False, got None"),
        (([creds()], [(60, True, "no")]), {}, TypeError,
         "candle_timeframes entry (60, True, 'no'): auto_finalize must be True or False, got str"),
        (([creds()], [("60", True, False)]), {}, TypeError,
         "candle_timeframes entry ('60', True, False): seconds must be an int, got str"),
        (([creds()], [(2**70, True, False)]), {}, ValueError,
         "candle_timeframes entry (1180591620717411303424, True, False): seconds must be at most "
         "9223372036854775807, got 1180591620717411303424"),
        # an int too long to print as text still gets its argument named
        (([creds()], [(10**5000, True, False)]), {}, ValueError,
         "candle_timeframes entry a tuple too long to print: seconds must be at most 9223372036854775807, "
         "got an int of 16610 bits"),
        (([creds()], [(60, True, True, float("inf"))]), {}, ValueError,
         "candle_timeframes entry (60, True, True, inf): auto_finalize_grace_seconds must be a finite number, got inf"),
        # a candle closed by the clock before its bucket has ended
        (([creds()], [(60, True, True, -1)]), {}, ValueError,
         "candle_timeframes entry (60, True, True, -1): auto_finalize_grace_seconds must not be negative, got -1"),
        (([creds()], [WrongLength(2)]), {}, ValueError, "need more than 2 values to unpack"),
        (([creds()], [WrongLength(4)]), {}, ValueError, "too many values to unpack (expected 3)"),
        (([creds()], [(60, True, False)], {5: 13500}), {}, TypeError,
         "exchange_anchors keys must be exchange codes (str), got int 5"),
        (([creds()], [(60, True, False)], {b"NSE": 13500}), {}, TypeError,
         "exchange_anchors keys must be exchange codes (str), got bytes b'NSE'"),
        (([creds()], [(60, True, False)], {"NSE": "x"}), {}, TypeError, "exchange_anchors['NSE'] must be an int, got str"),
        (([creds()], [(60, True, False)], {"NSE": 13500000}), {}, ValueError,
         "exchange_anchors['NSE'] must be at most 86400, got 13500000"),
        (([creds()], [(60, True, False)], {"NSE": None}), {}, TypeError,
         "exchange_anchors['NSE'] must be an int, got None"),
        (([creds()], [(60, True, False)], growing_anchors), {}, RuntimeError,
         "dictionary changed size during iteration"),
        (([creds()],), {"timescale": timescale_like(port=70000)}, ValueError, "port must be at most 65535, got 70000"),
        (([creds()],), {"timescale": timescale_like(port=-1)}, ValueError, "port must be at least 1, got -1"),
        (([creds()],), {"timescale": timescale_like(port=0.5)}, ValueError, "port must be at least 1, got 0.5"),
        (([creds()],), {"timescale": timescale_like(port=True)}, TypeError, "port must be a number, got bool"),
        (([creds()],), {"timescale": timescale_like(table_mode="weekly")}, ValueError,
         "table_mode must be a TableMode ('single' or 'per_timeframe'), got 'weekly'"),
        (([creds()],), {"timescale": timescale_like(table_mode=None)}, TypeError,
         "table_mode must be a TableMode, got None"),
        (([creds()],), {"timescale": timescale_like(auto_bootstrap_schema=None)}, TypeError,
         "auto_bootstrap_schema must be True or False, got None"),
        (([creds()],), {"timescale": timescale_without("table_mode")}, AttributeError, "table_mode"),
        (([creds()],), {"timescale": timescale_like(connect_timeout=-2.5)}, ValueError,
         "connect_timeout must not be negative, got -2.5"),
        (([creds()],), {"timescale": timescale_like(connect_timeout=1e308)}, ValueError,
         "connect_timeout must be at most 9.2e15 seconds, got 1e+308"),
        (([creds()],), {"timescale": timescale_like(connect_timeout=float("nan"))}, ValueError,
         "connect_timeout must be a finite number of seconds, got nan"),
        (([creds()],), {"timescale": timescale_like(connect_timeout="5")}, TypeError,
         "connect_timeout must be a number of seconds, got str"),
        (([creds()],), {"timescale": timescale_like(host=None)}, TypeError, "timescale.host must be a str, got None"),
        (([creds()],), {"timescale": timescale_like(password=b"p")}, TypeError,
         "timescale.password must be a str, got bytes"),
        # libpq takes C strings: the rest would be cut off (the password is not shown)
        (([creds()],), {"timescale": timescale_like(password="se\0cret")}, ValueError,
         "timescale.password contains a NUL character"),
        (([creds()],), {"timescale": timescale_like(host="127.0.0.1\0")}, ValueError,
         "timescale.host contains a NUL character"),
        (([creds()],), {"timescale": TimescaleConfig("127.0.0.1", "db\0x", "u", "p")}, ValueError,
         "timescale.dbname contains a NUL character"),
        (([creds()],), {"timescale": timescale_like(user="\0")}, ValueError,
         "timescale.user contains a NUL character"),
        (([creds()],), {"timescale": timescale_like(table="candles\0; DROP TABLE x")}, ValueError,
         "timescale.table contains a NUL character"),
        with_numpy(([creds()],), {"timescale": timescale_like(auto_bootstrap_schema=np.int64(3))}, ValueError,
                   "auto_bootstrap_schema must be True or False, got np.int64(3)"),
    ],
)
def test_merged_feed_given_bad_arguments_raises(args, kwargs, error, message):
    args = tuple(a() if callable(a) and a is growing_anchors else a for a in args)
    with pytest.raises(error) as info:
        MergedFeed(*args, **kwargs)
    if error is AttributeError and " " not in message:
        assert message in str(info.value)
    else:
        assert str(info.value) == message


@pytest.mark.parametrize("field, message", [
    ("name", "brokers[0].name must be a str, got None"),
    ("ws_endpoint", "ws_endpoint of broker 'b1' must be a str, got None"),
    ("user_id", "user_id of broker 'b1' must be a str, got None"),
    ("token", "token of broker 'b1' must be a str, got None"),
    ("ping_payload", "ping_payload of broker 'b1' must be a str, got None"),
])
def test_merged_feed_given_credentials_text_none_raises_type_error_naming_it(field, message):
    # Set after construction (the constructor refuses None itself).
    c = creds()
    setattr(c, field, None)
    with pytest.raises(TypeError) as info:
        MergedFeed([c])
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"candle_timeframes": None, "exchange_anchors": None},
        {"candle_timeframes": []},
        # without timeframes the anchors are not read at all
        {"candle_timeframes": [], "exchange_anchors": {5: object()}},
        {"candle_timeframes": [(60, True, False), [300, 0, 1, 2.7], (60.9, 1, 0, 2.7), (1, False, False)]},
        {"candle_timeframes": [(60, True, True)], "exchange_anchors": {}},
        {"candle_timeframes": [(60, True, False)], "exchange_anchors": {"NSE": 13500.9}},
        # the range of a capacity is looked at when its queue is enabled
        {"tick_queue_capacity": 2.9, "tick_queue_overwrite": 0, "candle_queue_capacity": 0,
         "candle_queue_overwrite": 1},
        {"candle_timeframes": [(60, True, False)], "exchange_anchors": {"X": -86400, "Y": 86400}},
        {"timescale": timescale_like(port=5432.9, table_mode=TableMode.TIMEFRAME, auto_bootstrap_schema=0)},
        {"timescale": timescale_like()},
        {"timescale": timescale_like(table_mode="per_timeframe", connect_timeout=0.0004)},
        # integers (operator.index) and booleans as numpy gives them
        with_numpy({"candle_timeframes": [(np.int64(60), np.True_, np.False_, np.int32(4)),
                                          (np.float64(300.5), np.int8(1), np.bool_(True))],
                    "exchange_anchors": {np.str_("NSE"): np.int64(13500)},
                    "tick_queue_capacity": np.int64(10), "tick_queue_overwrite": np.False_,
                    "candle_queue_overwrite": np.int64(1)}),
        with_numpy({"timescale": timescale_like(port=np.uint16(5432), connect_timeout=np.float32(1.5),
                                                auto_bootstrap_schema=np.True_)}),
    ],
)
def test_merged_feed_given_valid_arguments_builds_without_starting(kwargs):
    feed = MergedFeed([creds("a"), creds("b")], **kwargs)
    assert feed.broker_count == 2
    assert (feed.dropped_ticks, feed.dropped_candles) == (0, 0)
    feed.stop()  # before start(): nothing to stop
    feed.subscribe(["NSE|1"])  # before start(): no lasting effect
    feed.unsubscribe(["NSE|1"])


@pytest.mark.parametrize("kwargs", [
    {"min_log_level": LogLevel.WARN, "verify_ssl": False},
    {"min_log_level": 3},
    with_numpy({"min_log_level": np.int64(2), "verify_ssl": np.True_, "enable_ip_pinning": np.False_,
                "idle_ping_timeout": np.float64(3), "ping_reply_timeout": np.int32(2)}),
])
def test_merged_feed_given_credentials_of_integers_and_flags_as_numpy_gives_them_builds(kwargs):
    feed = MergedFeed([creds("a", **kwargs), creds("b")])
    assert feed.broker_count == 2


def test_merged_feed_class_docstring_starts_with_its_signature():
    assert MergedFeed.__doc__.split("\n")[0] == (
        "MergedFeed(list brokers, list candle_timeframes=None, dict exchange_anchors={'NSE': 13500, "
        "'BSE': 13500, 'NFO': 13500, 'BFO': 13500, 'MCX': 12600, 'CDS': 12600, 'BCD': 12600}, "
        "timescale=None, int tick_queue_capacity=100000, bool tick_queue_overwrite=True, "
        "int candle_queue_capacity=100000, bool candle_queue_overwrite=True)")
    # Methods carry their signature as Python reads it, not a copy in the docstring.
    assert str(inspect.signature(MergedFeed.start)) == (
        "(self, on_tick=None, on_candle=None, on_order=None, on_error=None, on_open=None, "
        "on_close=None, on_stalled=None, on_shutdown=None, on_log=None)")
    for name in ("subscribe", "unsubscribe"):
        method = getattr(MergedFeed, name)
        assert list(inspect.signature(method).parameters) == ["self", "instruments", "feed_type", "target"]
        assert method.__doc__.split("\n")[0].startswith(name.capitalize() + " instruments")


@pytest.fixture
def feed():
    feed = MergedFeed([creds("a"), creds("b")])
    yield feed
    feed.stop()


@pytest.mark.parametrize(
    "method, args, kwargs, error, message",
    [
        ("stop", (1,), {}, TypeError, "stop() takes exactly 0 positional arguments (1 given)"),
        ("stop", (), {"now": True}, TypeError, "stop() got an unexpected keyword argument 'now'"),
        ("start", tuple(range(10)), {}, TypeError, "start() takes at most 9 positional arguments (10 given)"),
        ("start", (), {"on_bar": print}, TypeError, "start() got an unexpected keyword argument 'on_bar'"),
        ("start", (print,), {"on_tick": print}, TypeError,
         "start() got multiple values for keyword argument 'on_tick'"),
        ("subscribe", (), {}, TypeError, "subscribe() takes at least 1 positional argument (0 given)"),
        ("unsubscribe", ([], 0, "", 1), {}, TypeError,
         "unsubscribe() takes at most 3 positional arguments (4 given)"),
        ("subscribe", (("NSE|1",),), {}, TypeError,
         "Argument 'instruments' has incorrect type (expected list, got tuple)"),
        ("unsubscribe", (ListSubclass(),), {}, TypeError,
         "Argument 'instruments' has incorrect type (expected list, got ListSubclass)"),
        ("subscribe", (["NSE|1"],), {"target": b"a"}, TypeError,
         "Argument 'target' has incorrect type (expected str, got bytes)"),
        ("subscribe", (["NSE|1"],), {"feed_type": "depth"}, TypeError,
         "feed_type must be FeedType.Touchline or FeedType.SnapQuote, got 'depth'"),
        # a value outside the enum, a fraction, a bool: no longer a touchline request
        ("subscribe", (["NSE|1"], -1), {}, ValueError,
         "feed_type must be FeedType.Touchline (0) or FeedType.SnapQuote (1), got -1"),
        ("unsubscribe", (["NSE|1"],), {"feed_type": 7}, ValueError,
         "feed_type must be FeedType.Touchline (0) or FeedType.SnapQuote (1), got 7"),
        ("subscribe", (["NSE|1"], 0.5), {}, TypeError,
         "feed_type must be FeedType.Touchline or FeedType.SnapQuote, got 0.5"),
        ("subscribe", (["NSE|1"], True), {}, TypeError,
         "feed_type must be FeedType.Touchline or FeedType.SnapQuote, got True"),
        ("subscribe", (["NSE|1"], None), {}, TypeError,
         "feed_type must be FeedType.Touchline or FeedType.SnapQuote, got None"),
        with_numpy("subscribe", (["NSE|1"], np.int64(7)), {}, ValueError,
                   "feed_type must be FeedType.Touchline (0) or FeedType.SnapQuote (1), got np.int64(7)"),
        with_numpy("unsubscribe", (["NSE|1"], np.True_), {}, TypeError,
                   "feed_type must be FeedType.Touchline or FeedType.SnapQuote, got np.True_"),
        # numpy's text is a str subclass: refused where an exact str is asked for
        with_numpy("subscribe", (["NSE|1"], 1, np.str_("a")), {}, TypeError,
                   "Argument 'target' has incorrect type (expected str, got numpy.str_)"),
        # a callback that cannot be called is refused when it is set, not at every event
        ("start", (), {"on_tick": 5}, TypeError, "on_tick must be callable or None, got int"),
        ("start", (print, "print"), {}, TypeError, "on_candle must be callable or None, got str"),
        ("start", (), {"on_log": print, "on_shutdown": FeedType.SnapQuote}, TypeError,
         "on_shutdown must be callable or None, got korvane.feed_merge.FeedType"),
        ("subscribe", (None,), {}, TypeError, "instruments must be a list of instrument keys, got None"),
        ("unsubscribe", (None,), {}, TypeError, "instruments must be a list of instrument keys, got None"),
        ("subscribe", (["NSE|1", 22],), {}, TypeError, "instruments[1] must be a str, got int"),
        ("unsubscribe", ([b"NSE|1"],), {}, TypeError, "instruments[0] must be a str, got bytes"),
        ("subscribe", (["NSE|\ud800"],), {}, ValueError,
         "instruments[0] holds a lone surrogate at position 4, which UTF-8 cannot carry"),
        # subscribe converts the list before the target, unsubscribe the target first
        ("subscribe", ([22],), {"target": None}, TypeError, "instruments[0] must be a str, got int"),
        ("unsubscribe", ([22],), {"target": None}, TypeError,
         "target must be a broker's name, or '' for every broker, got None"),
        # keys travel joined with "#" in one message: one key must not name two instruments or split it
        ("subscribe", (["NSE|1", "NSE|1#NSE|2"],), {}, ValueError,
         "instrument key 'NSE|1#NSE|2' contains '#', which separates the keys of a subscription"),
        ("unsubscribe", (["NSE|1#"], FeedType.SnapQuote), {}, ValueError,
         "instrument key 'NSE|1#' contains '#', which separates the keys of a subscription"),
        ("subscribe", (["NSE|1\nNSE|2"],), {}, ValueError,
         "instrument key 'NSE|1\\nNSE|2' contains a control character"),
        ("unsubscribe", (["NSE|\x00"],), {}, ValueError, "instrument key 'NSE|\\x00' contains a control character"),
    ],
)
def test_merged_feed_method_given_bad_arguments_raises(feed, method, args, kwargs, error, message):
    with pytest.raises(error) as info:
        getattr(feed, method)(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((["NSE|1", "NSE|1", "NFO|2"],), {}),
        ((["NSE|1"], FeedType.SnapQuote, "a"), {}),
        (([],), {"feed_type": 1, "target": "nobody"}),
        ((["NSE|1"],), {"feed_type": 0}),
        with_numpy((["NSE|1"], np.int64(1), "a"), {}),
        with_numpy(([np.str_("NSE|1")],), {"feed_type": np.uint8(0)}),
    ],
)
def test_merged_feed_subscriptions_given_valid_arguments_return_none(feed, args, kwargs):
    assert feed.subscribe(*args, **kwargs) is None
    assert feed.unsubscribe(*args, **kwargs) is None


CALLBACKS = ["on_tick", "on_candle", "on_order", "on_error", "on_open", "on_close", "on_stalled",
             "on_shutdown", "on_log"]


@pytest.mark.parametrize("name", CALLBACKS)
def test_merged_feed_callback_properties_are_write_only(feed, name):
    setattr(feed, name, print)
    setattr(feed, name, None)
    with pytest.raises(AttributeError, match="not readable"):
        getattr(feed, name)
    with pytest.raises(NotImplementedError, match=r"^__del__$"):
        delattr(feed, name)


@pytest.mark.parametrize("name", CALLBACKS)
def test_merged_feed_callback_property_given_a_value_that_cannot_be_called_refuses_it_and_keeps_the_last(name):
    feed = MergedFeed([creds()])
    got = []
    feed.on_tick = got.append
    with pytest.raises(TypeError) as info:
        setattr(feed, name, {"not": "callable"})
    assert str(info.value) == f"{name} must be callable or None, got dict"
    feed.start()
    probe.raise_event(feed, "tick", fields=[("e", "NSE"), ("tk", "1")])
    assert got == [{"e": "NSE", "tk": "1"}]
    feed.stop()
    del feed
    gc.collect()


def test_merged_feed_start_given_a_callback_that_cannot_be_called_sets_none_and_starts_nothing():
    feed = MergedFeed([creds()])
    got = []
    with pytest.raises(TypeError):
        feed.start(on_tick=got.append, on_log=7)
    feed.start()  # the refused call started nothing
    probe.raise_event(feed, "tick", fields=[("e", "NSE"), ("tk", "1")])
    assert got == []
    feed.stop()
    del feed
    gc.collect()


@pytest.mark.parametrize("name", ["broker_count", "dropped_ticks", "dropped_candles"])
def test_merged_feed_counters_are_read_only(feed, name):
    with pytest.raises(AttributeError, match="not writable"):
        setattr(feed, name, 1)


def test_merged_feed_json_wrapper_cannot_be_called_from_python(feed):
    with pytest.raises(AttributeError):
        feed._wrap_json


def test_merged_feed_second_start_raises_and_keeps_the_callbacks(capfd):
    feed = MergedFeed([creds()])
    got = []
    feed.start(on_tick=got.append)
    replacement = []
    with pytest.raises(RuntimeError, match="more than once"):
        feed.start(on_tick=replacement.append)
    probe.raise_event(feed, "tick", fields=[("e", "NSE"), ("tk", "1")])
    assert got == [{"e": "NSE", "tk": "1"}] and replacement == []
    feed.stop()
    del feed
    gc.collect()


def test_merged_feed_unsubscribe_on_another_thread_during_start_is_safe():
    # unsubscribe() lets go of the interpreter lock once the feed runs; while
    # start() sets the brokers up it must not, or it reads them half made.
    import threading

    for _ in range(20):
        feed = MergedFeed([creds("a"), creds("b"), creds("c")], [(60, True, False)])
        go, done = threading.Event(), threading.Event()

        def unsubscribing():
            go.set()
            while not done.is_set():
                feed.unsubscribe(["NSE|1", "NSE|2"])

        thread = threading.Thread(target=unsubscribing)
        thread.start()
        go.wait()
        feed.start()
        done.set()
        thread.join()
        feed.stop()
        feed.run(handle_signals=False)


def test_merged_feed_started_then_dropped_joins_its_brokers_and_releases_callbacks():
    class Sink:
        def __call__(self, *args):
            pass

    sink = Sink()
    ref = weakref.ref(sink)
    feed = MergedFeed([creds("a"), creds("b")], [(60, True, True)])
    feed.start(*([sink] * 9))
    feed.subscribe(["NSE|1"])
    del sink, feed
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize(
    "setup",
    [
        "feed.start(on_tick=print, on_close=print, on_log=lambda *a: None)",
        "feed.start()",
        "feed.on_log = lambda *a: print('log', *a)",  # never started: only the sink's thread runs
    ],
    ids=["started with callbacks", "started bare", "not started"],
)
def test_merged_feed_left_running_at_exit_stops_cleanly(run_fresh, setup):
    result = run_fresh(f"""
        import time, types
        from korvane.feed_merge import Credentials, MergedFeed
        ts = types.SimpleNamespace(host="/nonexistent-korvane-socket-dir", port=5432, dbname="d", user="u",
                                   password="p", table="candles", table_mode="single", connect_timeout=1.0,
                                   auto_bootstrap_schema=True)
        feed = MergedFeed([Credentials("a", "{ENDPOINT}", "U1", "tok"), Credentials("b", "{ENDPOINT}", "U1", "tok")],
                          [(60, True, True)], timescale=ts)
        {setup}
        time.sleep(0.2)
        print("end of script")
    """)
    assert result.returncode == 0, result.stderr
    assert "end of script" in result.stdout
    assert "FATAL" not in result.stderr and "terminate" not in result.stderr


def test_merged_feed_init_called_again_raises_and_keeps_the_feed(feed):
    with pytest.raises(RuntimeError, match="already built"):
        feed.__init__([creds("c")])
    assert feed.broker_count == 2


def test_merged_feed_used_without_init_raises_runtime_error():
    feed = MergedFeed.__new__(MergedFeed)
    for call in (feed.stop, lambda: feed.subscribe([]), lambda: setattr(feed, "on_tick", print),
                 lambda: feed.broker_count):
        with pytest.raises(RuntimeError, match="has not completed"):
            call()


def json_wrapper_of(feed):
    # The wrapper is private; the collector reaches it through the feed.
    (wrapper,) = {id(r): r for r in gc.get_referents(feed) if getattr(r, "__name__", "") == "_decoded"}.values()
    return wrapper


def test_json_wrapper_is_a_two_argument_function_that_decodes_then_calls(feed):
    feed.on_error = lambda broker, msg: ("called", broker, msg)
    wrapper = json_wrapper_of(feed)
    assert wrapper.__qualname__ == "MergedFeed._wrap_json.<locals>._decoded"
    assert wrapper("b1", '{"s":"NOT_OK"}') == ("called", "b1", {"s": "NOT_OK"})
    assert wrapper(broker="b1", msg="[1]") == ("called", "b1", [1])
    with pytest.raises(TypeError, match=r"^_decoded\(\) takes exactly 2 positional arguments \(1 given\)$"):
        wrapper("b1")
    with pytest.raises(TypeError, match="an unexpected keyword argument 'text'"):
        wrapper("b1", text="{}")
    with pytest.raises(TypeError):  # not text: the decoder's own error propagates
        wrapper("b1", 42)
