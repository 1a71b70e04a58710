# cython: language_level=3
# distutils: language = c++
"""Entry points into the feed bridge for the tests and the delivery benchmark.

Events are raised on a thread of their own that lives like an engine thread;
no broker is needed.
"""

from korvane.bridge_probe cimport (
    Candle, CandleBatch, Event, FieldMap, build_tick_dicts as _build_tick_dicts,
    candle_batch_to_py, candle_pair_to_dict, deliver_ticks as _deliver_ticks,
    deliver_ticks_timed as _deliver_ticks_timed, DeliveryTimes, parse_tick, push_candle,
    raise_event as _raise_event, set_integer, set_none, set_real, set_text, shut_down as _shut_down,
    tick_to_dict, waiter_bytes as _waiter_bytes,
)
from korvane.feed_merge cimport MergedFeed, _printable
from korvane.pybridge cimport PyMergedFeedBridge
from libc.stdint cimport int64_t
from libcpp.string cimport string

# Event names, in the order of the C++ Event values.
cdef tuple _events = ("tick", "candles", "order", "error", "open", "close", "stalled", "log",
                      "shutdown", "state_change")


cdef FieldMap _field_map(fields) except *:
    # (name, value) pairs; a bytes value is text taken as is (it may be invalid UTF-8).
    cdef FieldMap tick
    for name, value in fields:
        key = name.encode("utf-8")
        if value is None:
            set_none(tick, key)
        elif isinstance(value, bytes):
            set_text(tick, key, value)
        elif isinstance(value, str):
            set_text(tick, key, value.encode("utf-8"))
        elif isinstance(value, int):
            set_integer(tick, key, value)
        elif isinstance(value, float):
            set_real(tick, key, value)
        else:
            raise TypeError(f"no field value of type {type(value).__name__}")
    return tick


cdef CandleBatch _batch(candles) except *:
    cdef CandleBatch batch
    cdef Candle c
    for d in candles:
        c.exchange = d.get("e", "NSE").encode("utf-8")
        c.token = d.get("tk", "1").encode("utf-8")
        ts = d.get("ts", "SYM")
        c.trading_symbol = ts if isinstance(ts, bytes) else ts.encode("utf-8")
        c.period = d.get("period", 60)
        c.time = d.get("time", 0)
        c.open = d.get("o", 0.0)
        c.high = d.get("h", 0.0)
        c.low = d.get("l", 0.0)
        c.close = d.get("c", 0.0)
        c.volume = d.get("v", 0)
        c.open_interest = d.get("oi", 0)
        c.oi_delta = d.get("oi_delta", 0)
        c.closed = d.get("closed", True)
        c.live = d.get("live", False)
        c.is_new = d.get("is_new", False)
        push_candle(batch, c)
    return batch


cdef PyMergedFeedBridge* _bridge_of(MergedFeed feed) except NULL:
    # A feed made with __new__ alone, or whose __init__ failed, has no bridge.
    if feed._bridge == NULL:
        raise RuntimeError("MergedFeed.__init__() has not completed")
    return feed._bridge


def tick_dict(fields):
    """The dict a tick of these (name, value) fields reaches on_tick as."""
    return tick_to_dict(_field_map(fields))


def candle_value(candles):
    """What on_candle receives for a batch of these candles (dicts of fields)."""
    return candle_batch_to_py(_batch(candles))


def candle_pair(candles):
    """The {"previous", "current"} dict of a batch of these candles."""
    return candle_pair_to_dict(_batch(candles))


def raise_event(MergedFeed feed not None, str event, broker=b"b1", text=b"", long long number=0,
                fields=(), candles=()):
    """Raises one engine event through the feed's bridge on an engine-like thread."""
    cdef Event kind = <Event><int>_events.index(event)
    cdef FieldMap tick = _field_map(fields)
    cdef CandleBatch batch = _batch(candles)
    cdef string broker_name = broker
    cdef string payload = text
    cdef PyMergedFeedBridge* bridge = _bridge_of(feed)
    with nogil:
        _raise_event(bridge[0], kind, broker_name, payload, number, tick, batch)


def waiter_bytes(MergedFeed feed not None, str event):
    """Bytes a registered waiter pipe receives while `event` is raised."""
    cdef Event kind = <Event><int>_events.index(event)
    cdef int n
    cdef PyMergedFeedBridge* bridge = _bridge_of(feed)
    with nogil:
        n = _waiter_bytes(bridge[0], kind)
    return n


def shut_down(MergedFeed feed not None):
    return _shut_down(_bridge_of(feed)[0])


def deliver_ticks(MergedFeed feed not None, bytes frame, long long count):
    """Nanoseconds for `count` deliveries of the tick `frame` parses into, from one engine thread."""
    cdef FieldMap tick = parse_tick(b"b1", frame)
    cdef long long ns
    cdef PyMergedFeedBridge* bridge = _bridge_of(feed)
    with nogil:
        ns = _deliver_ticks(bridge[0], tick, count)
    return ns


def deliver_ticks_timed(MergedFeed feed not None, bytes frame, long long count, double rate=0,
                        double limit_seconds=60):
    """Up to `count` deliveries of the tick `frame` parses into, from one
    engine thread, at most `rate` per second (0: no pacing), for at most
    `limit_seconds`. Returns (ticks delivered, nanoseconds, slowest single
    delivery in ns, deliveries over 100 us, nanoseconds spent in those)."""
    cdef FieldMap tick = parse_tick(b"b1", frame)
    cdef DeliveryTimes times
    cdef int64_t limit_ns = <int64_t>(limit_seconds * 1e9)
    cdef PyMergedFeedBridge* bridge = _bridge_of(feed)
    with nogil:
        times = _deliver_ticks_timed(bridge[0], tick, count, rate, limit_ns)
    return times.delivered, times.elapsed_ns, times.longest_ns, times.slow, times.slow_ns


def build_tick_dicts(bytes frame, long long count):
    """Nanoseconds for building and dropping `count` dicts of that tick, lock held."""
    cdef FieldMap tick = parse_tick(b"b1", frame)
    return _build_tick_dicts(tick, count)


def frame_tick(bytes frame):
    """The tick dict a broker frame parses into."""
    return tick_to_dict(parse_tick(b"b1", frame))


def malformed_lines(MergedFeed feed not None):
    """The feed's limiter of lines about messages that are not JSON (its `clock` may be replaced)."""
    return feed._lines()


def printable(str text not None):
    """`text` as the feed's log lines quote peer text."""
    return _printable(text)
