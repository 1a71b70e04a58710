"""Asyncio delivery queues: the ring through a running feed, the wake socket,
the private methods' rules, and an asyncio consumer over a long run."""

import asyncio
import gc
import socket
import threading
import time
import weakref

import pytest

from korvane import _bridge_probe as probe
from korvane.feed_merge import Credentials, MergedFeed

FT0 = 1_699_999_980  # a bucket start for 60 s candles with anchor 0


def make_feed(broker, **kwargs):
    return MergedFeed([Credentials("b1", broker.endpoint, "user", "tok")], **kwargs)


def frame(i, tk="22"):
    """The i-th touchline frame of one instrument: one feed-time second and
    one price step after the previous one."""
    return {"t": "tf", "e": "NSE", "tk": tk, "lp": "%.2f" % (100 + i * 0.05),
            "v": str(1000 + i), "ft": str(FT0 + i)}


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError("condition not met")
        time.sleep(0.005)


def pop_until(pop, count, timeout=10.0):
    """Pops until `count` items have come; returns them."""
    items = []
    deadline = time.monotonic() + timeout
    while len(items) < count:
        item = pop()
        if item is not None:
            items.append(item)
        elif time.monotonic() > deadline:
            raise TimeoutError(f"{len(items)} of {count} items came")
        else:
            time.sleep(0.002)
    return items


def read_datagrams(sock):
    out = []
    while True:
        try:
            out.append(sock.recv(64))
        except BlockingIOError:
            return out


@pytest.fixture
def stopped():
    """Feeds stopped and joined after the test, before their brokers close."""
    feeds = []
    yield feeds.append
    for feed in feeds:
        feed.stop()
    feeds.clear()  # deallocation joins the brokers' threads
    gc.collect()


def test_queue_methods_given_no_queue_do_nothing_and_read_zero(make_broker):
    feed = make_feed(make_broker())
    assert feed._pop_tick() is None
    assert feed._pop_candle() is None
    for method in (feed._begin_ticks_wait, feed._end_ticks_wait,
                   feed._begin_candles_wait, feed._end_candles_wait):
        assert method() is None
    assert feed.dropped_ticks == 0
    assert feed.dropped_candles == 0


@pytest.mark.parametrize("name", ["_enable_async_ticks", "_enable_async_candles", "_pop_tick",
                                  "_pop_candle", "_begin_ticks_wait", "_end_ticks_wait",
                                  "_begin_candles_wait", "_end_candles_wait"])
def test_queue_method_given_arguments_raises_type_error(make_broker, name):
    method = getattr(make_feed(make_broker()), name)
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes exactly 0 positional arguments \(1 given\)$"):
        method(1)
    with pytest.raises(TypeError, match=rf"^{name}\(\) got an unexpected keyword argument 'x'$"):
        method(x=1)


@pytest.mark.parametrize("enable", ["_enable_async_ticks", "_enable_async_candles"])
def test_enable_gives_loopback_socket_connected_to_itself(make_broker, enable):
    sock = getattr(make_feed(make_broker()), enable)()
    assert sock.family == socket.AF_INET
    assert sock.type == socket.SOCK_DGRAM
    host, port = sock.getsockname()
    assert host == "127.0.0.1" and port != 0
    assert sock.getpeername() == (host, port)
    assert sock.getblocking() is False
    assert read_datagrams(sock) == []


@pytest.mark.parametrize("kind", ["tick", "candle"])
def test_enable_twice_before_start_gives_new_socket_and_empty_queue(make_broker, kind):
    def push():
        if kind == "tick":
            probe.raise_event(feed, "tick", fields=[("e", "NSE"), ("tk", "22")])
        else:
            probe.raise_event(feed, "candles", candles=[{"time": 60}])

    feed = make_feed(make_broker(), **{f"{kind}_queue_capacity": 1, f"{kind}_queue_overwrite": False})
    enable = getattr(feed, f"_enable_async_{kind}s")
    pop = getattr(feed, f"_pop_{kind}")
    first = enable()
    push()
    push()
    assert getattr(feed, f"dropped_{kind}s") == 1
    first_ref = weakref.ref(first)
    first_port = first.getsockname()[1]
    del first
    second = enable()
    gc.collect()
    assert first_ref() is None, "the feed still holds the first socket"
    assert second.getsockname()[1] != first_port
    assert pop() is None, "the new queue starts empty"
    assert getattr(feed, f"dropped_{kind}s") == 0
    push()
    assert pop() is not None


@pytest.mark.parametrize("kind", ["tick", "candle"])
@pytest.mark.parametrize("capacity, limit", [
    (0, "at least 1"), (-1, "at least 1"), (-100000, "at least 1"),
    # the slots are allocated at once, with the interpreter lock held
    (1_000_001, "at most 1000000"), (2**31 - 1, "at most 1000000"),
])
def test_enable_given_capacity_out_of_range_raises_value_error(make_broker, kind, capacity, limit):
    feed = make_feed(make_broker(), **{f"{kind}_queue_capacity": capacity})
    with pytest.raises(ValueError) as info:
        getattr(feed, f"_enable_async_{kind}s")()
    assert str(info.value) == f"{kind}_queue_capacity must be {limit}, got {capacity}"
    # Nothing was made: the methods still act as without a queue.
    assert getattr(feed, f"_pop_{kind}")() is None
    assert getattr(feed, f"dropped_{kind}s") == 0


def test_enable_given_the_largest_capacity_makes_the_queue(make_broker):
    feed = make_feed(make_broker(), tick_queue_capacity=1_000_000, tick_queue_overwrite=False)
    feed._enable_async_ticks()
    probe.raise_event(feed, "tick", fields=[("e", "NSE"), ("tk", "22")])
    assert feed._pop_tick()["tk"] == "22"


def test_enable_after_start_raises_runtime_error(make_broker, stopped):
    broker = make_broker()
    feed = make_feed(broker)
    stopped(feed)
    feed._enable_async_ticks()
    feed.start()
    for enable in (feed._enable_async_ticks, feed._enable_async_candles):
        with pytest.raises(RuntimeError, match="start"):
            enable()
    # The queue enabled before start() is still the one in use.
    broker.wait_logins(1)
    broker.send(frame(0))
    assert pop_until(feed._pop_tick, 1)[0]["lp"] == 100.0


@pytest.mark.parametrize("overwrite,expected", [(True, [1, 2, 3]), (False, [0, 1, 2])])
def test_full_tick_queue_evicts_or_drops_and_counts(make_broker, stopped, overwrite, expected):
    broker = make_broker()
    feed = make_feed(broker, tick_queue_capacity=3, tick_queue_overwrite=overwrite)
    stopped(feed)
    sock = feed._enable_async_ticks()
    feed.start()
    broker.wait_logins(1)
    broker.send(*[frame(i) for i in range(4)])
    wait_until(lambda: feed.dropped_ticks == 1)
    ticks = []
    while (tick := feed._pop_tick()) is not None:
        ticks.append(tick)
    assert [t["ft"] - FT0 for t in ticks] == expected
    assert feed.dropped_ticks == 1
    assert read_datagrams(sock) == [], "never armed, so never woken"


@pytest.mark.parametrize("overwrite,expected", [(True, [2, 3, 4]), (False, [0, 1, 2])])
def test_full_candle_queue_evicts_or_drops_and_counts(make_broker, stopped, overwrite, expected):
    # Not live: each tick after the first closes the previous minute's
    # candle, so six ticks close the candles of minutes 0 to 4.
    broker = make_broker()
    feed = make_feed(broker, candle_timeframes=[(60, False, False)], exchange_anchors=None,
                     candle_queue_capacity=3, candle_queue_overwrite=overwrite)
    stopped(feed)
    feed._enable_async_candles()
    feed.start()
    broker.wait_logins(1)
    broker.send(*[dict(frame(i), ft=str(FT0 + 60 * i)) for i in range(6)])
    wait_until(lambda: feed.dropped_candles == 2)
    candles = []
    while (candle := feed._pop_candle()) is not None:
        candles.append(candle)
    # A closed candle of a timeframe that is not live comes as a plain dict.
    assert [(c["time"] - FT0) // 60 for c in candles] == expected
    assert all("is_new" not in c and c["period"] == 60 for c in candles)
    assert feed.dropped_candles == 2


def test_wake_byte_once_per_arming_through_the_feed(make_broker, stopped):
    broker = make_broker()
    feed = make_feed(broker)
    stopped(feed)
    sock = feed._enable_async_ticks()
    feed.start()
    broker.wait_logins(1)

    broker.send(frame(0))
    pop_until(feed._pop_tick, 1)
    assert read_datagrams(sock) == [], "disarmed: no byte"

    # The first push after arming sends the byte before the next push, so it
    # is there once the last tick has been popped.
    feed._begin_ticks_wait()
    broker.send(frame(1), frame(2), frame(3))
    pop_until(feed._pop_tick, 3)
    assert read_datagrams(sock) == [b"\x01"]

    feed._begin_ticks_wait()
    feed._end_ticks_wait()
    broker.send(frame(4))
    pop_until(feed._pop_tick, 1)
    assert read_datagrams(sock) == [], "armed and disarmed again before the tick"


class ProtocolConsumer:
    """Drains one queue of a feed from an asyncio loop by the wake-up
    protocol: drain, arm, pop once more, wait for the socket, read every
    datagram, disarm."""

    def __init__(self, feed, sock, kind, wake_timeout=10.0):
        self.pop = getattr(feed, f"_pop_{kind}")
        self.begin = getattr(feed, f"_begin_{kind}s_wait")
        self.end = getattr(feed, f"_end_{kind}s_wait")
        self.sock = sock
        self.wake_timeout = wake_timeout
        self.items = []
        self.armings = 0
        self.waits = 0
        self.bytes = []

    async def run(self, total):
        loop = asyncio.get_running_loop()
        readable = asyncio.Event()
        loop.add_reader(self.sock.fileno(), readable.set)
        try:
            while True:
                while (item := self.pop()) is not None:
                    self.items.append(item)
                if len(self.items) >= total:
                    return
                self.begin()
                self.armings += 1
                item = self.pop()
                if item is not None:
                    self.end()
                    self.items.append(item)
                    continue
                self.waits += 1
                try:
                    await asyncio.wait_for(readable.wait(), self.wake_timeout)
                except TimeoutError:
                    raise AssertionError(
                        f"armed with {len(self.items)} of {total} items and never woken") from None
                readable.clear()
                self.bytes.extend(read_datagrams(self.sock))
                self.end()
        finally:
            loop.remove_reader(self.sock.fileno())


def test_asyncio_consumer_receives_ticks_and_candles_in_order_without_lost_wakeups(
        make_broker, stopped):
    total = 20000
    broker = make_broker()
    feed = make_feed(broker, candle_timeframes=[(60, True, False)], exchange_anchors=None)
    stopped(feed)
    tick_sock = feed._enable_async_ticks()
    candle_sock = feed._enable_async_candles()
    called = []
    feed.start(on_tick=called.append, on_candle=called.append)
    broker.wait_logins(1)

    frames = [frame(i, tk=str(20 + i % 3)) for i in range(total)]

    def send_in_bursts():
        # Bursts of varying size with pauses, so the consumers keep catching
        # up, arming and sleeping.
        i = 0
        while i < total:
            n = 1 + (i * 7) % 40
            broker.send(*frames[i:i + n])
            i += n
            time.sleep(0.0005 * (i % 3))

    ticks = ProtocolConsumer(feed, tick_sock, "tick")
    candles = ProtocolConsumer(feed, candle_sock, "candle")

    async def consume():
        await asyncio.gather(ticks.run(total), candles.run(total))

    sender = threading.Thread(target=send_in_bursts)
    sender.start()
    try:
        asyncio.run(consume())
    finally:
        sender.join()

    assert called == [], "a callback was called although a queue was enabled"
    assert feed.dropped_ticks == 0 and feed.dropped_candles == 0
    assert len(ticks.items) == total and len(candles.items) == total
    # Per instrument, ticks come in the order sent, each converted whole.
    for tk in ("20", "21", "22"):
        sent = [f for f in frames if f["tk"] == tk]
        got = [t for t in ticks.items if t["tk"] == tk]
        assert [(t["ft"], t["v"], t["lp"], t["broker"]) for t in got] == \
            [(int(f["ft"]), int(f["v"]), float(f["lp"]), "b1") for f in sent]
        # One live candle batch per tick; its current candle closes at the tick's price.
        cur = [c["current"] for c in candles.items if (c["current"] or c["previous"])["tk"] == tk]
        assert [c["c"] for c in cur] == [float(f["lp"]) for f in sent]
        assert [c["time"] for c in cur] == [FT0 + (int(f["ft"]) - FT0) // 60 * 60 for f in sent]
    assert ticks.waits > 0 and candles.waits > 0, "the consumers never had to wait"
    assert set(ticks.bytes + candles.bytes) == {b"\x01"}
    assert len(ticks.bytes) <= ticks.armings and len(candles.bytes) <= candles.armings


def test_pop_tick_given_invalid_utf8_raises_and_the_tick_is_gone(make_broker):
    feed = make_feed(make_broker())
    feed._enable_async_ticks()
    probe.raise_event(feed, "tick", fields=[("e", b"\xffNSE"), ("tk", "22")])
    probe.raise_event(feed, "tick", fields=[("e", "NSE"), ("tk", "23")])
    with pytest.raises(UnicodeDecodeError):
        feed._pop_tick()
    assert feed._pop_tick() == {"e": "NSE", "tk": "23"}
    assert feed._pop_tick() is None


@pytest.mark.parametrize("candles,expected", [
    # One closed candle of a timeframe that is not live: the plain dict.
    ([{"time": 60, "c": 1.5}], lambda d: "is_new" not in d and d["time"] == 60),
    # One live candle in progress: previous None, current with is_new.
    ([{"time": 60, "closed": False, "live": True, "is_new": True}],
     lambda d: d["previous"] is None and d["current"]["is_new"] is True),
    # A just-closed candle and the next one.
    ([{"time": 60, "live": True}, {"time": 120, "closed": False, "live": True}],
     lambda d: d["previous"]["time"] == 60 and "is_new" not in d["previous"]
     and d["current"]["time"] == 120 and d["current"]["is_new"] is False),
])
def test_pop_candle_converts_like_on_candle(make_broker, candles, expected):
    feed = make_feed(make_broker())
    feed._enable_async_candles()
    called = []
    feed.on_candle = called.append
    probe.raise_event(feed, "candles", candles=candles)
    popped = feed._pop_candle()
    assert expected(popped), popped
    assert popped == probe.candle_value(candles)
    assert feed._pop_candle() is None
    assert called == []
