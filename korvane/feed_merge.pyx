# cython: language_level=3, embedsignature=False, autotestdict=False
# distutils: language = c++
# help() shows each method's signature as Python reads it, then its docstring;
# an embedded copy would repeat it (and show "-> void"). The classes' docstrings
# start with their constructor's signature, written out.
"""Merged live market data from several broker accounts, with candles.

A MergedFeed keeps one TLS WebSocket session per broker account (Credentials),
logs in, subscribes the instruments asked for and reconnects by itself. The
ticks the brokers send for one instrument are merged into one stream that
carries each change once; from it the feed builds OHLC candles with volume and
open interest for each timeframe asked for, aligned to each exchange's trading
day. Ticks and candles reach Python callbacks (or asyncio queues), and closed
candles can be stored in PostgreSQL, in TimescaleDB hypertables where that
extension is installed (TimescaleConfig).

    feed = MergedFeed([Credentials("primary", "wss://broker.example/feed/", "AB1234", token)],
                      candle_timeframes=[(60, True, True)])  # (seconds, live, auto_finalize)
    feed.start(on_tick=print, on_candle=print)
    feed.subscribe(["NSE|26000", "NFO|35001"])
    feed.run()  # until Ctrl-C or SIGTERM, or every broker giving up

Callbacks run on the feed's own threads (one per broker, the candle thread, the
database sink's thread) with the interpreter lock held. One that raises has its
exception printed with the traceback on standard error, and the feed goes on.

Classes: MergedFeed, Credentials, TimescaleConfig.
Enums: FeedType, AccessType, TableMode, LogLevel.
"""

cimport cython
# The Python bool type: arguments typed with it take exactly True, False or None.
from cpython cimport bool
from cpython.exc cimport PyErr_CheckSignals
from cpython.number cimport PyNumber_Index
from cpython.object cimport Py_TYPE
from cpython.ref cimport PyObject
from libc.math cimport isfinite
from libc.signal cimport raise_
from libc.stdint cimport INT64_MAX, int64_t
from libc.stdio cimport fflush, fprintf, stderr
from posix.time cimport CLOCK_MONOTONIC, clock_gettime, timespec
from libcpp.string cimport string
from libcpp.vector cimport vector

from korvane.pybridge cimport (
    CallbackSlot, GcTypeSlots, PyBrokerSpec, PyExchangeAnchor, PyMergedFeedBridge, PyTimeframeSpec,
    PyTimescaleParams, dispose_bridge, exit_begun, gc_inquiry, gc_traverseproc, gc_visitproc,
    install_exit_hook, join_feed, wait_connected, wait_handling_signals, wait_until_shut_down,
    ws_endpoint_problem,
)

# Under private names: the module's public names are those of __all__.
import threading as _threading
from enum import IntEnum as _IntEnum, StrEnum as _StrEnum
import msgspec as _msgspec


class AccessType(_StrEnum):
    """How a broker account logs in (Credentials.access_type): each gives the
    login message its own shape."""
    API = "API"
    WEB = "WEB"
    MOB = "MOB"


class TableMode(_StrEnum):
    """How closed candles are laid out in the database (TimescaleConfig.table_mode).

    SINGLE ("single"): one table, named by TimescaleConfig.table.
    TIMEFRAME ("per_timeframe"): one table per timeframe, the table name, "_"
    and the timeframe's seconds, such as candles_60.
    """
    SINGLE = "single"
    TIMEFRAME = "per_timeframe"


class LogLevel(_IntEnum):
    """Levels of the feed's log lines: DEBUG 0, INFO 1, WARN 2, ERROR 3.

    Credentials.min_log_level takes one. on_log receives the level as a plain
    int, which compares equal to these members; LogLevel(level) gives the member.
    """
    DEBUG = 0
    INFO = 1
    WARN = 2
    ERROR = 3


__all__ = ["Credentials", "TimescaleConfig", "MergedFeed", "FeedType", "AccessType", "TableMode", "LogLevel"]


cdef object _member_of(object enum_cls, object text, str what):
    # The enum member whose value equals `text` (a member itself, or a plain
    # str); any other text is refused with the values that would do.
    try:
        return enum_cls(text)
    except ValueError:
        allowed = ", ".join([repr(m.value) for m in enum_cls])
        raise ValueError(f"{what} must be a member of {enum_cls.__name__} or one of its values {allowed}, "
                         f"got {text!r}") from None


# How the values a program passes are taken. Each refusal names the argument
# and says what would do; a text that may be secret (a token, a password) is
# never shown, only its type.

cdef str _what_it_is(object value):
    # A type outside the builtins by its full name: numpy.bool, not a bool.
    if value is None:
        return "None"
    kind = type(value)
    module = getattr(kind, "__module__", None)
    if module is None or module == "builtins":
        return kind.__qualname__
    return f"{module}.{kind.__qualname__}"


cdef str _shown(object value):
    # The value as a message shows it; an int too long to print as text
    # (10**5000) by its size, and what holds one by its type.
    try:
        return repr(value)
    except ValueError:
        if isinstance(value, int):
            return f"an int of {value.bit_length()} bits"
        return f"a {_what_it_is(value)} too long to print"


# The modules imported so far: numpy is looked for there, never imported.
cdef dict _loaded_modules = __import__("sys").modules


cdef bint _is_numpy_bool(object value) except -1:
    # numpy's booleans are neither bool nor int; one exists only once a
    # program has imported numpy.
    numpy = _loaded_modules.get("numpy")
    if numpy is None:
        return 0
    kind = getattr(numpy, "bool_", None)
    return isinstance(kind, type) and isinstance(value, kind)


cdef object _index(object value):
    # The int of a value Python takes as an integer (operator.index: an int,
    # an IntEnum member, numpy's integers), or None; a bool is a flag, not
    # an integer.
    if isinstance(value, int):
        return None if isinstance(value, bool) else int(value)
    if not hasattr(type(value), "__index__") or _is_numpy_bool(value):
        return None
    try:
        return PyNumber_Index(value)
    except TypeError:
        # An __index__ that refuses (a numpy array of several items).
        return None


cdef bytes _utf8(object text, str what):
    # Through the object's own encode(), as for any text. A lone surrogate
    # has no UTF-8 form; the message shows where, not the text.
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError as e:
        raise ValueError(f"{what} holds a lone surrogate at position {e.start}, which UTF-8 cannot carry") from None


cdef int _true_or_false(object value) except -2:
    # 1 or 0 for True or False (numpy's too), -1 for anything else.
    if value is True:
        return 1
    if value is False:
        return 0
    if _is_numpy_bool(value):
        return 1 if value else 0
    return -1


cdef bint _flag(object value, str what) except -1:
    # True or False (numpy's too), or the integers 0 and 1. A truth test
    # would take None, "no" or [] without a word (and verify_ssl=None would
    # turn checking off).
    cdef int truth = _true_or_false(value)
    if truth >= 0:
        return truth
    n = _index(value)
    if n is not None:
        if n == 0 or n == 1:
            return n == 1
        raise ValueError(f"{what} must be True or False, got {_shown(value)}")
    raise TypeError(f"{what} must be True or False, got {_what_it_is(value)}")


cdef bint _bool_argument(object value, str name) except -1:
    # A constructor argument typed bool: exactly True or False, or one of
    # numpy's booleans; anything else is refused as for a typed argument.
    cdef int truth = _true_or_false(value)
    if truth >= 0:
        return truth
    _refuse_argument_type(value, "bool", name)


cdef int _str_argument(object value, str name) except -1:
    # A constructor argument typed str (exactly, not None), checked in the
    # body so that it keeps its place after the flags.
    if type(value) is not str:
        _refuse_argument_type(value, "str", name)
    return 0


cdef int _refuse_argument_type(object value, str expected, str name) except -1:
    # The text of Cython's own check of a typed argument.
    raise TypeError(f"Argument '{name}' has incorrect type (expected {expected}, "
                    f"got {Py_TYPE(value).tp_name.decode('utf-8', 'replace')})")


cdef object _integer(object value, str what):
    # An integer (an int, an IntEnum member, numpy's integers: anything
    # with __index__; not a bool), a float truncated toward zero, or an
    # object with __int__; a Python int of any size.
    if isinstance(value, bool) or _is_numpy_bool(value):
        raise TypeError(f"{what} must be a number, got {_what_it_is(value)}")
    n = _index(value)
    if n is not None:
        return n
    if isinstance(value, (str, bytes, bytearray)) or not hasattr(type(value), "__int__"):
        raise TypeError(f"{what} must be an int, got {_what_it_is(value)}")
    try:
        return int(value)
    except (ValueError, OverflowError):
        # NaN and the infinities, of floats and of other number types.
        raise ValueError(f"{what} must be a finite number, got {_shown(value)}") from None


cdef object _integer_in(object value, str what, object lowest, object highest):
    # _integer, within [lowest, highest]; the message shows the value given
    # (0.5, not the 0 it truncates to).
    n = _integer(value, what)
    if n < lowest:
        if lowest == 0:
            raise ValueError(f"{what} must not be negative, got {_shown(value)}")
        raise ValueError(f"{what} must be at least {lowest}, got {_shown(value)}")
    if n > highest:
        raise ValueError(f"{what} must be at most {highest}, got {_shown(value)}")
    return n


cdef double _seconds(object value, str what, bint finite=True, bint beyond=False) except? -1.0:
    # A number of seconds: an int, a float, or an object with __float__ or
    # __index__; finite unless the caller checks that later. With `beyond`,
    # a finite number past the float range (10**400) is taken as an
    # infinity of its sign, for callers where every large value means the
    # same; a real infinity or NaN is still refused.
    if isinstance(value, (bool, str, bytes, bytearray)) or value is None or _is_numpy_bool(value):
        raise TypeError(f"{what} must be a number of seconds, got {_what_it_is(value)}")
    cdef double seconds
    try:
        seconds = float(value)
    except TypeError:
        raise TypeError(f"{what} must be a number of seconds, got {_what_it_is(value)}") from None
    except OverflowError:
        # An int (or a Fraction) past the float range.
        if beyond:
            return float("inf") if value > 0 else float("-inf")
        raise ValueError(f"{what} must be a finite number of seconds, got {_shown(value)}") from None
    except ValueError:
        # A NaN that cannot even become a float: Decimal('sNaN').
        raise ValueError(f"{what} must be a finite number of seconds, got {_shown(value)}") from None
    if finite and not isfinite(seconds):
        if beyond and seconds == seconds and value != seconds:
            # Decimal('1e400'): finite, only past the float range.
            return seconds
        raise ValueError(f"{what} must be a finite number of seconds, got {_shown(value)}")
    return seconds


cdef bint _depth_feed(object feed_type) except -1:
    # FeedType.SnapQuote (or 1) selects the depth list, FeedType.Touchline
    # (or 0) the touchline list; nothing else names either.
    n = _index(feed_type)
    if n is not None:
        if n == 0 or n == 1:
            return n == 1
        raise ValueError(f"feed_type must be FeedType.Touchline (0) or FeedType.SnapQuote (1), "
                         f"got {_shown(feed_type)}")
    raise TypeError(f"feed_type must be FeedType.Touchline or FeedType.SnapQuote, got {_shown(feed_type)}")


cdef int _log_level(object value, str broker) except -1:
    # A LogLevel member, or its int: a level outside them would pass every
    # line, or none.
    n = _index(value)
    if n is not None:
        if 0 <= n <= 3:
            return n
        raise ValueError(f"min_log_level of broker {broker!r} must be a LogLevel (0 to 3), got {_shown(value)}")
    raise TypeError(f"min_log_level of broker {broker!r} must be a LogLevel, got {_shown(value)}")


# The callback properties in CallbackSlot order, for the messages.
cdef tuple _CALLBACK_NAMES = ("on_tick", "on_order", "on_error", "on_open", "on_close", "on_stalled",
                              "on_shutdown", "on_candle", "on_log")


cdef object _callback(object value, str name):
    # Refused when set: a value that cannot be called would fail at every
    # event, on the feed's threads.
    if value is not None and not callable(value):
        raise TypeError(f"{name} must be callable or None, got {_what_it_is(value)}")
    return value


cdef int _on_main_thread() except -1:
    # Looked up at call time, so a patched threading module is honoured.
    return _threading.current_thread() is _threading.main_thread()


cdef object _feed_type_to_py(FeedType value):
    # The FeedType member of an internal feed-type value (the default of
    # subscribe/unsubscribe); values outside the enum raise ValueError.
    return value


cdef str _of_broker(str field, object broker):
    # How a message names one broker's setting.
    return f"{field} of broker {broker!r}"


cdef class Credentials:
    """Credentials(str name, str ws_endpoint, str user_id, str token, access_type=AccessType.API, bool verify_ssl=True, bool enable_ip_pinning=False, double idle_ping_timeout=3.0, double ping_reply_timeout=2.0, str ping_payload='{"t":"h"}', min_log_level=LogLevel.INFO)

    One broker account. MergedFeed copies the attributes when it is built;
    changing them afterwards does not reach that feed.

    Arguments, each also a read/write attribute:
        name: the broker's name, non-empty and unique within one feed; every
            callback and log line names the broker by it, and subscribe() and
            unsubscribe() take it as their target.
        ws_endpoint: the URL of the broker's market-data WebSocket
            ("wss://host[:port]/path"). Each connection goes to ws_endpoint
            followed directly by token, with nothing in between. It must
            name a host (a name or an IPv4 address) and go on with '/' or
            '?' after it, and hold only what a URL may hold.
        user_id: the account's user id, sent at login.
        token: the session token from the broker's own login flow. It goes
            into the URL, percent-encoded (every byte but ASCII letters,
            digits and "-._~" as %XX, which the broker decodes back), and
            into the login message; never into a log line.
        access_type: AccessType.API, WEB or MOB (or its text): the shape of
            the login message.
        verify_ssl: verify the broker's TLS certificate and host name.
        enable_ip_pinning: after a failed connection, try the host's IPv4
            addresses one at a time, setting aside for a while those that
            failed.
        idle_ping_timeout: seconds without any message after which a ping
            is sent.
        ping_reply_timeout: seconds allowed for an answer to that ping,
            counted from when it has been written and taken by the broker;
            without one the session is dropped and a new one made after a
            back-off.
        ping_payload: the text of the ping ('' for the default).
        min_log_level: the lowest LogLevel of this broker's log lines that
            is passed on (to on_log, or to standard error).

    Raises TypeError when a text is not a str (None included), verify_ssl
    or enable_ip_pinning is not True or False (numpy's booleans count as
    such), or a timeout is not a number (a bool is not one); ValueError
    for a timeout that has no float value (Decimal('sNaN'), 10**400).
    Assigning a timeout or a flag applies the same rules, with the same
    messages (a flag also takes 1 and 0), and such a refusal names the
    broker too. MergedFeed checks the rest when it is built.
    """
    def __init__(self, str name not None, str ws_endpoint not None, str user_id not None,
                 str token not None, access_type=AccessType.API, verify_ssl=True,
                 enable_ip_pinning=False, idle_ping_timeout=3.0,
                 ping_reply_timeout=2.0, ping_payload='{"t":"h"}',
                 min_log_level=LogLevel.INFO):
        # The flags and ping_payload are checked here, in parameter order, as
        # typed arguments would be, so that numpy's booleans can be taken.
        cdef bint verify = _bool_argument(verify_ssl, "verify_ssl")
        cdef bint pinning = _bool_argument(enable_ip_pinning, "enable_ip_pinning")
        _str_argument(ping_payload, "ping_payload")
        # Their range is checked when a feed is built.
        cdef double idle_ping = _seconds(idle_ping_timeout, _of_broker("idle_ping_timeout", name), False)
        cdef double ping_reply = _seconds(ping_reply_timeout, _of_broker("ping_reply_timeout", name), False)
        self.name = name
        self.ws_endpoint = ws_endpoint
        self.user_id = user_id
        self.token = token
        self.access_type = access_type
        self.verify_ssl = verify
        self.enable_ip_pinning = pinning
        self.idle_ping_timeout = idle_ping
        self.ping_reply_timeout = ping_reply
        self.ping_payload = ping_payload
        self.min_log_level = min_log_level

    property verify_ssl:
        """Verify the broker's TLS certificate and host name: True or False
        (or 1 or 0); None is refused, never taken as off."""
        def __get__(self):
            return self.verify_ssl

        def __set__(self, value):
            self.verify_ssl = _flag(value, _of_broker("verify_ssl", self.name))

    property enable_ip_pinning:
        """Per-IP failover after a failed connection: True or False (or 1 or 0)."""
        def __get__(self):
            return self.enable_ip_pinning

        def __set__(self, value):
            self.enable_ip_pinning = _flag(value, _of_broker("enable_ip_pinning", self.name))

    property idle_ping_timeout:
        """Seconds without any message after which a ping is sent: a number,
        not a bool; its range is checked when a feed is built."""
        def __get__(self):
            return self.idle_ping_timeout

        def __set__(self, value):
            self.idle_ping_timeout = _seconds(value, _of_broker("idle_ping_timeout", self.name), False)

    property ping_reply_timeout:
        """Seconds allowed for the answer to a ping: a number, not a bool;
        its range is checked when a feed is built."""
        def __get__(self):
            return self.ping_reply_timeout

        def __set__(self, value):
            self.ping_reply_timeout = _seconds(value, _of_broker("ping_reply_timeout", self.name), False)


cdef class TimescaleConfig:
    """TimescaleConfig(str host, str dbname, str user, str password, int port=5432, str table='candles', table_mode=TableMode.TIMEFRAME, double connect_timeout=5.0, bool auto_bootstrap_schema=True)

    The PostgreSQL database that stores closed candles, given to
    MergedFeed(..., timescale=...), which reads the attributes once. Each
    closed candle is one INSERT that leaves a candle already stored as it is.

    Arguments, each also a read/write attribute:
        host: host name or address, or the folder of the server's Unix socket.
        dbname, user, password: the database, and the role that logs in
            (password '' for none).
        port: the server's port, 1 to 65535 (a float is truncated).
        table: the table's name, or the start of the per-timeframe names.
        table_mode: TableMode.TIMEFRAME (one table per timeframe, such as
            candles_60) or TableMode.SINGLE (one table), or its text. The
            attribute holds the text: "per_timeframe" or "single".
        connect_timeout: seconds allowed for each connection attempt.
        auto_bootstrap_schema: create each table when it is first needed
            and, where the server has TimescaleDB, make it a hypertable.

    Raises TypeError when a text is not a str (None included), the port or
    connect_timeout not a number (a bool is not one) or
    auto_bootstrap_schema not True or False; ValueError for a port outside
    1 to 65535 or a table_mode that names no TableMode. Assigning an
    attribute applies the same rules, with the same messages. MergedFeed
    refuses a text holding a NUL character (ValueError naming it).

    When the first connection attempt fails, candles are not stored for the
    life of the feed; a connection lost later is made again with growing
    delays. The sink's log lines reach on_log under the name "timescale".
    """
    def __init__(self, str host not None, str dbname not None, str user not None,
                 str password not None, port=5432, str table not None='candles',
                 table_mode=TableMode.TIMEFRAME, connect_timeout=5.0,
                 auto_bootstrap_schema=True):
        cdef int port_number = _integer_in(port, "port", 1, 65535)
        cdef double timeout = _seconds(connect_timeout, "connect_timeout", False)
        cdef bint bootstrap = _flag(auto_bootstrap_schema, "auto_bootstrap_schema")
        self.host = host
        self.port = port_number
        self.dbname = dbname
        self.user = user
        self.password = password
        self.table = table
        # The enum member's text is kept, not the member; a plain str names
        # the member whose value it is.
        if isinstance(table_mode, str):
            table_mode = _member_of(TableMode, table_mode, "table_mode")
        elif not hasattr(table_mode, "value"):
            raise TypeError(f"table_mode must be a TableMode, got {_shown(table_mode)}")
        self.table_mode = table_mode.value
        self.auto_bootstrap_schema = bootstrap
        self.connect_timeout = timeout

    property port:
        """The server's port, 1 to 65535 (a float is truncated)."""
        def __get__(self):
            return self.port

        def __set__(self, value):
            self.port = _integer_in(value, "port", 1, 65535)

    property auto_bootstrap_schema:
        """Create each table when first needed: True or False (or 1 or 0)."""
        def __get__(self):
            return self.auto_bootstrap_schema

        def __set__(self, value):
            self.auto_bootstrap_schema = _flag(value, "auto_bootstrap_schema")

    property connect_timeout:
        """Seconds allowed for each connection attempt: a number, not a bool;
        NaN or an infinity is refused when a feed is built."""
        def __get__(self):
            return self.connect_timeout

        def __set__(self, value):
            self.connect_timeout = _seconds(value, "connect_timeout", False)


cdef int _refuse_negative(object value, str what) except -1:
    # A time that has passed before it began: a heartbeat that never waits
    # for its answer, a candle closed before its bucket ends.
    if value < 0:
        raise ValueError(f"{what} must not be negative, got {value!r}")
    return 0


cdef inline int64_t _seconds_to_ms(double seconds, str what) except? -1:
    # Truncated toward zero; NaN or a value past the 64-bit range has no
    # meaning as a timeout and is refused rather than wrapped.
    if not isfinite(seconds):
        raise ValueError(f"{what} must be a finite number of seconds, got {seconds!r}")
    _refuse_negative(seconds, what)
    cdef double ms = seconds * 1000.0
    if ms >= 9.2e18:
        raise ValueError(f"{what} must be at most 9.2e15 seconds, got {seconds!r}")
    return <int64_t>ms


cdef Py_ssize_t _control_character_at(bytes text):
    # Index of the first control character (C0 or DEL), or -1.
    cdef const unsigned char* p = text
    cdef Py_ssize_t i
    for i in range(len(text)):
        if p[i] < 0x20 or p[i] == 0x7f:
            return i
    return -1


cdef int _check_credential_text(bytes text, str field, str broker) except -1:
    # The user id and the token go into the login message, the endpoint and
    # the token into the connection request: a control character there is a
    # mistake (the token is sent encoded, but the broker would get it back).
    # The text itself is not shown (a token is a secret).
    cdef Py_ssize_t at = _control_character_at(text)
    if at >= 0:
        raise ValueError(f"{field} of broker {broker!r} contains the control character "
                         f"{chr(text[at])!r} at byte {at}")
    return 0


cdef int _check_instrument_key(bytes key, object item) except -1:
    # Keys travel joined with "#" in one subscription message: a "#" would
    # name two instruments, a control character could split the message.
    if b"#" in key:
        raise ValueError(f"instrument key {item!r} contains '#', which separates the keys of a subscription")
    if _control_character_at(key) >= 0:
        raise ValueError(f"instrument key {item!r} contains a control character")
    return 0


# The largest queue capacity accepted. The slots are allocated, and zeroed,
# at once when a queue is enabled, with the interpreter lock held: a candle
# batch slot takes about 330 bytes (1,000,000 of them 330 MB, 0.2 s), and a
# tick queue of that length holds about 1 GB of ticks once it has filled.
# Ten times the default is slack enough for any consumer that keeps up.
cdef enum:
    _MAX_QUEUE_CAPACITY = 1000000


cdef int64_t _queue_capacity(object capacity, bint ticks) except? -1:
    # As given to the constructor, which took only its type.
    return _integer_in(capacity, "tick_queue_capacity" if ticks else "candle_queue_capacity",
                       1, _MAX_QUEUE_CAPACITY)


cdef bytes _credential_text(object text, str field, str broker):
    if not isinstance(text, str):
        raise TypeError(f"{field} of broker {broker!r} must be a str, got {_what_it_is(text)}")
    cdef bytes encoded = _utf8(text, f"{field} of broker {broker!r}")
    _check_credential_text(encoded, field, broker)
    return encoded


cdef PyBrokerSpec _broker_spec(object item, Py_ssize_t index) except *:
    if not isinstance(item, Credentials):
        # None included: it would be read as Credentials otherwise.
        raise TypeError(f"brokers[{index}] must be a Credentials, got {_what_it_is(item)}")
    cdef Credentials c = item
    cdef PyBrokerSpec spec
    if c.name is None:
        raise TypeError(f"brokers[{index}].name must be a str, got None")
    name = _utf8(c.name, f"brokers[{index}].name")
    if b"\0" in name:
        # C strings end at the NUL: log lines and messages would name another broker.
        raise ValueError(f"broker name {c.name!r} contains a NUL character")
    spec.name = name
    spec.ws_endpoint = _credential_text(c.ws_endpoint, "ws_endpoint", c.name)
    # Refused here rather than retried for good by the broker's thread.
    problem = ws_endpoint_problem(spec.ws_endpoint)
    if not problem.empty():
        raise ValueError(f"ws_endpoint of broker {c.name!r} cannot be used: {problem.decode()}")
    spec.user_id = _credential_text(c.user_id, "user_id", c.name)
    spec.token = _credential_text(c.token, "token", c.name)
    access_type = c.access_type
    if isinstance(access_type, str):
        access_type = _member_of(AccessType, access_type, f"access_type of broker {c.name!r}")
    else:
        raise TypeError(f"access_type of broker {c.name!r} must be an AccessType, got {_shown(access_type)}")
    spec.access_type = access_type.value.encode("utf-8")
    spec.verify_ssl = c.verify_ssl
    spec.enable_ip_pinning = c.enable_ip_pinning
    spec.idle_ping_ms = _seconds_to_ms(c.idle_ping_timeout, _of_broker("idle_ping_timeout", c.name))
    spec.ping_reply_ms = _seconds_to_ms(c.ping_reply_timeout, _of_broker("ping_reply_timeout", c.name))
    if c.ping_payload is None:
        raise TypeError(f"ping_payload of broker {c.name!r} must be a str, got None")
    spec.ping_payload = _utf8(c.ping_payload, f"ping_payload of broker {c.name!r}")
    spec.min_log_level = _log_level(c.min_log_level, c.name)
    return spec


cdef PyTimeframeSpec _timeframe_spec(object entry) except *:
    cdef PyTimeframeSpec spec
    if len(entry) == 4:
        seconds, live, auto_finalize, grace = entry
    elif len(entry) == 3:
        seconds, live, auto_finalize = entry
        grace = 4
    else:
        raise ValueError(
            "each candle_timeframes entry must be a 3-tuple (seconds, live, auto_finalize) "
            "or a 4-tuple adding auto_finalize_grace_seconds, got " + _shown(entry))
    what = f"candle_timeframes entry {_shown(entry)}: "
    # Whole seconds: a fraction is cut off. Below 1 the timeframe would never
    # build a candle, silently.
    spec.seconds = _integer_in(seconds, what + "seconds", 1, INT64_MAX)
    spec.live = _flag(live, what + "live")
    spec.auto_finalize = _flag(auto_finalize, what + "auto_finalize")
    spec.auto_finalize_grace_seconds = _integer_in(grace, what + "auto_finalize_grace_seconds", 0, INT64_MAX)
    return spec


cdef bytes _text_attribute(object ts, str name):
    # A missing attribute raises the lookup's AttributeError, which names it.
    value = getattr(ts, name)
    if not isinstance(value, str):
        raise TypeError(f"timescale.{name} must be a str, got {_what_it_is(value)}")
    cdef bytes text = _utf8(value, f"timescale.{name}")
    if b"\0" in text:
        # libpq takes C strings: the connection string or the statement
        # would end there. The text is not shown (it may be the password).
        raise ValueError(f"timescale.{name} contains a NUL character")
    return text


cdef PyTimescaleParams _timescale_params(object ts) except *:
    # Read by attribute name, so any object with TimescaleConfig's attributes serves.
    cdef PyTimescaleParams params
    params.host = _text_attribute(ts, "host")
    params.port = _integer_in(ts.port, "port", 1, 65535)
    params.dbname = _text_attribute(ts, "dbname")
    params.user = _text_attribute(ts, "user")
    params.password = _text_attribute(ts, "password")
    params.table = _text_attribute(ts, "table")
    table_mode = ts.table_mode
    if not isinstance(table_mode, str):
        raise TypeError(f"table_mode must be a TableMode, got {_shown(table_mode)}")
    if table_mode != "per_timeframe" and table_mode != "single":
        raise ValueError(f"table_mode must be a TableMode ('single' or 'per_timeframe'), got {table_mode!r}")
    params.table_mode = 1 if table_mode == "per_timeframe" else 0
    params.connect_timeout_ms = _seconds_to_ms(_seconds(ts.connect_timeout, "connect_timeout"), "connect_timeout")
    params.auto_bootstrap_schema = _flag(ts.auto_bootstrap_schema, "auto_bootstrap_schema")
    return params


cdef vector[string] _instrument_list(object instruments) except *:
    cdef vector[string] out
    if instruments is None:
        raise TypeError("instruments must be a list of instrument keys, got None")
    for i, item in enumerate(instruments):
        if not isinstance(item, str):
            raise TypeError(f"instruments[{i}] must be a str, got {_what_it_is(item)}")
        key = _utf8(item, f"instruments[{i}]")
        _check_instrument_key(key, item)
        out.push_back(key)
    return out


cdef string _target(object target) except *:
    # '' is every broker: None would be a broker's name gone missing.
    if target is None:
        raise TypeError("target must be a broker's name, or '' for every broker, got None")
    return _utf8(target, "target")


cdef class MergedFeed:
    """MergedFeed(list brokers, list candle_timeframes=None, dict exchange_anchors={'NSE': 13500, 'BSE': 13500, 'NFO': 13500, 'BFO': 13500, 'MCX': 12600, 'CDS': 12600, 'BCD': 12600}, timescale=None, int tick_queue_capacity=100000, bool tick_queue_overwrite=True, int candle_queue_capacity=100000, bool candle_queue_overwrite=True)

    One merged stream of ticks and candles from several broker accounts.
    Building it opens no broker connection: start() does. With timescale, the
    database connection is made at once, on the sink's own thread.

    Arguments:
        brokers: a list of Credentials, one per broker account.
        candle_timeframes: None for no candles, or a list of
            (seconds, live, auto_finalize) or
            (seconds, live, auto_finalize, grace_seconds). live also delivers
            the candle in progress at every tick; auto_finalize closes a
            candle by the clock grace_seconds (4 when not given) after its
            bucket ends, when no later tick has closed it.
        exchange_anchors: a dict from exchange code to the second after
            00:00 UTC at which that exchange's trading day starts; candle
            buckets are aligned to it. A dict given replaces the whole
            default (09:15 IST for NSE, BSE, NFO, BFO; 09:00 IST for MCX,
            CDS, BCD): an exchange it does not list is anchored at 00:00 UTC.
        timescale: None, or a TimescaleConfig (or an object with its
            attributes): closed candles are also stored in that database.
        tick_queue_capacity, tick_queue_overwrite: size of the asyncio tick
            queue (_enable_async_ticks) and what a full one does: True drops
            the oldest tick, False the arriving one.
        candle_queue_capacity, candle_queue_overwrite: the same for candles.

    Numbers of seconds in candle_timeframes and exchange_anchors are whole
    seconds: a fraction is cut off (60.5 is 60). Whole numbers may be any
    integers (numpy's too). Flags take True or False (numpy's too) or 1 or
    0, never None.

    Raises ValueError for an empty broker list, broker names that are empty
    or repeated, a ws_endpoint no connection could use (no wss:// or ws://,
    an empty host, a port outside 1 to 65535, a blank or other byte a URL
    cannot hold, nothing after the host), a control character in a broker's
    ws_endpoint, user_id or token, a min_log_level outside LogLevel, a
    negative or non-finite ping timeout or grace, a timeframe that is not a
    3- or 4-tuple or whose seconds are below 1, an anchor outside a day
    either way, a database port outside 1 to 65535, and a NUL character in
    a text of timescale; TypeError for arguments of the wrong type (None
    included where a value is needed). The messages name the argument and
    the broker, never a token.

    Callbacks (start(), or the write-only properties of the same names) run
    on the feed's threads with the interpreter lock held: on_tick, on_open,
    on_error, on_order, on_close and on_stalled on the thread of the broker
    concerned, on_candle there or on the candle thread, on_log there or on
    the database sink's thread, on_shutdown on the thread of the last broker
    to stop. An exception a callback raises is printed, and the feed goes on.
    A callback must be callable, or None to unset it: anything else is
    refused with TypeError when it is set.
    """
    # The default exchange_anchors, one dict made at import: the trading-day
    # start of each exchange, in seconds after 00:00 UTC.
    def __init__(self, list brokers not None, list candle_timeframes=None,
                 dict exchange_anchors={'NSE': 13500, 'BSE': 13500, 'NFO': 13500, 'BFO': 13500,
                                        'MCX': 12600, 'CDS': 12600, 'BCD': 12600},
                 timescale=None, tick_queue_capacity=100000, tick_queue_overwrite=True,
                 candle_queue_capacity=100000, candle_queue_overwrite=True):
        cdef vector[PyBrokerSpec] specs
        cdef vector[PyTimeframeSpec] timeframes
        cdef vector[PyExchangeAnchor] anchors
        cdef PyExchangeAnchor anchor
        if self._bridge != NULL:
            # A second bridge would orphan the first with its running threads.
            raise RuntimeError("MergedFeed.__init__() called on a feed already built")
        # The capacities' range is checked when a queue is enabled.
        _integer(tick_queue_capacity, "tick_queue_capacity")
        _integer(candle_queue_capacity, "candle_queue_capacity")
        cdef bint tick_overwrite = _flag(tick_queue_overwrite, "tick_queue_overwrite")
        cdef bint candle_overwrite = _flag(candle_queue_overwrite, "candle_queue_overwrite")
        min_levels = {}
        for index, item in enumerate(brokers):
            specs.push_back(_broker_spec(item, index))
            min_levels[item.name] = specs.back().min_log_level

        self._tick_queue_capacity = tick_queue_capacity
        self._tick_queue_overwrite = tick_overwrite
        self._candle_queue_capacity = candle_queue_capacity
        self._candle_queue_overwrite = candle_overwrite

        self._bridge = new PyMergedFeedBridge(specs)

        if candle_timeframes:
            for entry in candle_timeframes:
                timeframes.push_back(_timeframe_spec(entry))
            if exchange_anchors:
                for exchange, seconds in exchange_anchors.items():
                    if not isinstance(exchange, str):
                        raise TypeError(f"exchange_anchors keys must be exchange codes (str), "
                                        f"got {_what_it_is(exchange)} {_shown(exchange)}")
                    anchor.exchange = _utf8(exchange, "an exchange_anchors key")
                    # Whole seconds after 00:00 UTC (a fraction is cut off);
                    # more than a day either way is a mistake (milliseconds?).
                    anchor.seconds = _integer_in(seconds, f"exchange_anchors[{exchange!r}]", -86400, 86400)
                    anchors.push_back(anchor)
            self._bridge.configure_candles(timeframes, anchors)

        if timescale is not None:
            self._bridge.configure_timescale(_timescale_params(timescale))

        self._on_tick = None
        self._on_candle = None
        self._on_order = None
        self._on_error = None
        self._on_open = None
        self._on_close = None
        self._on_stalled = None
        self._on_shutdown = None
        self._on_log = None
        self._tick_sock = None
        self._candle_sock = None
        self._decoder = _msgspec.json.Decoder()
        self._lines().min_levels = min_levels
        self._started = 0

    def __dealloc__(self):
        if self._bridge == NULL:
            return
        # Joins and destroys the bridge, or leaks it when a worker is stuck;
        # on one of the feed's own threads that happens once the callback
        # running there has returned. A feed of the process this one was
        # forked from is left alone.
        dispose_bridge(self._bridge)
        self._bridge = NULL

    cdef int _check_bridge(self, str what) except -1:
        # `what`: the method or property used, for the messages.
        if self._bridge == NULL:
            raise RuntimeError("MergedFeed.__init__() has not completed")
        if not self._bridge.of_this_process():
            # Its threads and their state stayed in the parent; this process
            # could never join them.
            raise RuntimeError(f"MergedFeed.{what} called in a forked child; the feed belongs to the parent process")
        return 0

    cdef int _set_callback(self, CallbackSlot slot, object value) except -1:
        self._check_bridge(_CALLBACK_NAMES[<int>slot])
        self._bridge.set_callback(slot, <PyObject*>value)
        return 0

    cdef object _lines(self):
        # Made at first use: a wrapper may be made before __init__ has run.
        if self._malformed_lines is None:
            self._malformed_lines = _MalformedLines()
        return self._malformed_lines

    cdef object _wrap_json(self, cb, which):
        if cb is None:
            return None
        # The wrapper holds the feed's decoder and line limiter, not the feed:
        # through the feed's own callback slot that would be a cycle, and a
        # dropped feed would run on until the collector found it.
        decoder = self._decoder
        cdef _MalformedLines lines = <_MalformedLines>self._lines()

        def _decoded(broker, msg):
            try:
                data = decoder.decode(msg)
            except _msgspec.DecodeError as e:
                lines.report(broker, which, str(e))
                return None
            return cb(broker, data)

        return _decoded

    property on_tick:
        """Called with each merged tick, a dict of one instrument's fields under
        the broker's short names ("t", "e", "tk", "ts", "ft", "broker", then
        "lp", "v", "oi" and the others), on the thread of the broker it came
        from. Write-only; None unsets it."""
        def __set__(self, value):
            self._on_tick = _callback(value, "on_tick")
            self._set_callback(CallbackSlot.on_tick, value)

    property on_candle:
        """Called with each candle: a plain candle dict (a closed candle of a
        timeframe that is not live), or {"previous": closed candle or None,
        "current": candle in progress or None}. On the broker's thread, or on
        the candle thread for candles closed by the clock. Write-only."""
        def __set__(self, value):
            self._on_candle = _callback(value, "on_candle")
            self._set_callback(CallbackSlot.on_candle, value)

    property on_order:
        """Called as on_order(broker, msg) with the broker's name and each
        order update it sends, decoded from JSON, on that broker's thread.
        Write-only."""
        def __set__(self, value):
            self._on_order = _callback(value, "on_order")
            self._on_order = self._wrap_json(value, "on_order")
            self._set_callback(CallbackSlot.on_order, self._on_order)

    property on_error:
        """Called as on_error(broker, msg) with the broker's name and its
        refusal decoded from JSON: a login reply whose "s" is not "OK", or
        {"t": "upgrade_rejected", "s": "NOT_OK", "http_status": ..., "reason":
        ...} when the broker refused the WebSocket upgrade for good. On that
        broker's thread. Write-only."""
        def __set__(self, value):
            self._on_error = _callback(value, "on_error")
            self._on_error = self._wrap_json(value, "on_error")
            self._set_callback(CallbackSlot.on_error, self._on_error)

    property on_open:
        """Called as on_open(broker, msg) with the broker's name and its login
        acknowledgement decoded from JSON, at each accepted login (also after a
        reconnect), on that broker's thread. Write-only."""
        def __set__(self, value):
            self._on_open = _callback(value, "on_open")
            self._on_open = self._wrap_json(value, "on_open")
            self._set_callback(CallbackSlot.on_open, self._on_open)

    property on_close:
        """Called as on_close(broker) at the end of each session of that
        broker, and after each failed connection attempt, on its thread.
        Write-only."""
        def __set__(self, value):
            self._on_close = _callback(value, "on_close")
            self._set_callback(CallbackSlot.on_close, value)

    property on_stalled:
        """Called as on_stalled(broker, attempts) at every 5th back-off wait
        in a row since the broker's last session that stayed up 5 s, with the
        number of such waits, just before that wait begins; on the broker's
        thread. Write-only."""
        def __set__(self, value):
            self._on_stalled = _callback(value, "on_stalled")
            self._set_callback(CallbackSlot.on_stalled, value)

    property on_shutdown:
        """Called with no arguments once, when the last broker has shut down,
        on that broker's thread. Write-only."""
        def __set__(self, value):
            self._on_shutdown = _callback(value, "on_shutdown")
            self._set_callback(CallbackSlot.on_shutdown, value)

    property on_log:
        """Called as on_log(broker, level, text) for each log line: the
        broker's name ("timescale" for the database sink), the level as a
        plain int (compare it with LogLevel), and the line. On the broker's
        thread, or the sink's. Unset, lines go to standard error. Write-only."""
        def __set__(self, value):
            self._on_log = _callback(value, "on_log")
            self._set_callback(CallbackSlot.on_log, value)
            self._lines().on_log = value

    cpdef void start(self, on_tick=None, on_candle=None, on_order=None, on_error=None, on_open=None,
              on_close=None, on_stalled=None, on_shutdown=None, on_log=None):
        """Set the callbacks given, then start the brokers.

        Each argument not None replaces the callback of that name (None
        leaves it as it was); see the properties for what each receives.
        Starts one thread per broker, which connects, logs in and reconnects
        by itself, and the candle thread when a timeframe auto-finalizes.
        Returns None at once. Callbacks run on those threads, with the
        interpreter lock held.

        Raises TypeError, before anything is set or started, when a
        callback given is not callable; RuntimeError when called a second
        time, in a process forked from the one that built the feed, or
        while the interpreter exits.
        """
        self._check_bridge("start()")
        if self._started:
            # The engine starts once: its brokers cannot be started again.
            raise RuntimeError("MergedFeed.start() called more than once")
        if exit_begun():
            # The exit hook has joined the feeds already: this one's threads
            # would call into an interpreter that is finalizing.
            raise RuntimeError("MergedFeed.start() called while the interpreter is exiting")
        # All of them before any is set: a refused one leaves every callback as it was.
        for name, value in (("on_tick", on_tick), ("on_candle", on_candle), ("on_order", on_order),
                            ("on_error", on_error), ("on_open", on_open), ("on_close", on_close),
                            ("on_stalled", on_stalled), ("on_shutdown", on_shutdown), ("on_log", on_log)):
            _callback(value, name)
        if on_tick is not None:
            self.on_tick = on_tick
        if on_candle is not None:
            self.on_candle = on_candle
        if on_order is not None:
            self.on_order = on_order
        if on_error is not None:
            self.on_error = on_error
        if on_open is not None:
            self.on_open = on_open
        if on_close is not None:
            self.on_close = on_close
        if on_stalled is not None:
            self.on_stalled = on_stalled
        if on_shutdown is not None:
            self.on_shutdown = on_shutdown
        if on_log is not None:
            self.on_log = on_log
        self._bridge.start()
        self._started = 1

    cpdef void stop(self):
        """Ask every broker to close its session and shut down; return None
        at once. on_close and then, after the last broker, on_shutdown follow
        on the brokers' threads; run() waits for them. Nothing happens before
        start(), or when the feed has stopped already."""
        self._check_bridge("stop()")
        self._bridge.stop()

    cpdef void subscribe(self, list instruments, feed_type=FeedType.Touchline, str target=''):
        """Subscribe instruments; return None without waiting for a broker.

        instruments: a list of "EXCHANGE|token" texts, such as "NSE|26000".
        feed_type: FeedType.Touchline ("tf" and "tk" ticks) or
            FeedType.SnapQuote (depth: "df" and "dk" ticks).
        target: the name of one broker, or '' for every broker.

        Each broker sends the request while logged in, and again after every
        login. Before start() nothing is remembered. Raises TypeError when
        instruments is not a list of str, target not a str or feed_type not
        a FeedType; ValueError for a key holding "#" or a control character.
        """
        self._check_bridge("subscribe()")
        cdef vector[string] keys = _instrument_list(instruments)
        cdef string name = _target(target)
        self._bridge.subscribe(keys, _depth_feed(feed_type), name)

    cpdef void unsubscribe(self, list instruments, feed_type=FeedType.Touchline, str target=''):
        """Unsubscribe instruments, with subscribe()'s arguments; return None.

        With target '' it also drops at once the instruments' merged state and
        their candles in progress (not delivered). Raises TypeError like
        subscribe().
        """
        self._check_bridge("unsubscribe()")
        cdef string name = _target(target)
        cdef vector[string] keys = _instrument_list(instruments)
        cdef bint depth = _depth_feed(feed_type)
        if not self._started:
            # Nothing delivers yet, so holding the interpreter lock cannot
            # deadlock, and it keeps a start() on another thread (which holds
            # it throughout) from setting up the brokers under this call.
            self._bridge.unsubscribe(keys, depth, name)
            return
        # The engine takes its feed and candle mutexes, which candle delivery
        # holds while it waits for the interpreter lock.
        with nogil:
            self._bridge.unsubscribe(keys, depth, name)

    def wait_connected(self, timeout=None):
        """Block until every broker is logged in; return True.

        Return False when timeout seconds pass first (None, or 1e9 s and
        more: no limit; 0 or less: one look) or when a broker has shut down
        for good. A broker whose login was refused is not logged in: the
        wait goes on until it logs in on a later session or timeout passes.
        The interpreter lock is released while waiting. Ctrl-C on the main
        thread stops the feed and raises KeyboardInterrupt.

        Raises RuntimeError before start() and inside a feed's callback;
        TypeError when timeout is not a number or None, ValueError when it
        is NaN or infinite.
        """
        # True once every broker is logged in; False when a broker has shut
        # down for good or `timeout` seconds have passed (None, or 1e9 s and
        # more: no limit; 0 or less: one check). Ctrl-C on the main thread
        # stops the feed, then KeyboardInterrupt propagates.
        cdef long long timeout_ms = -1
        cdef double seconds
        cdef int connected
        self._check_bridge("wait_connected()")
        if not self._started:
            raise RuntimeError("MergedFeed.wait_connected() called before start()")
        if self._bridge.on_own_thread():
            # The feed's thread would wait for itself.
            raise RuntimeError("MergedFeed.wait_connected() called from one of the feed's own callbacks")
        if timeout is not None:
            # 10**400 waits without a limit too, -10**400 looks once.
            seconds = _seconds(timeout, "timeout", True, True)
            if seconds <= 0:
                timeout_ms = 0
            elif seconds < 1e9:
                timeout_ms = <long long>(seconds * 1000.0)
            # 1e9 s (31 years) and more: no limit.
        try:
            connected = wait_connected(self._bridge[0], timeout_ms, _on_main_thread())
        except KeyboardInterrupt:
            self.stop()
            raise
        return connected == 1

    def run(self, handle_signals=True, grace_seconds=2.0):
        """Block until every broker has shut down, then join the feed's threads;
        return None.

        The brokers shut down after stop(), a signal, or when each has given
        up for good (refused credentials). With handle_signals (main thread
        only) the first SIGINT or SIGTERM stops every broker, waits at most
        grace_seconds for them, joins, and then delivers that signal again:
        SIGINT raises KeyboardInterrupt here; SIGTERM with its default action
        ends the process, without running finally blocks or atexit handlers
        (give SIGTERM a Python handler to have them run: run() then raises
        what it raises). With handle_signals=False it may run on any thread;
        Ctrl-C on the main thread then stops the feed, joins and raises
        KeyboardInterrupt. The interpreter lock is released while waiting.

        grace_seconds below 0 counts as 0, above 2,000,000 as 2,000,000.

        Raises RuntimeError before start(), inside a feed's callback, with
        handle_signals on another thread than the main one, or when another
        run() of the process already handles the signals; TypeError when
        handle_signals is not True or False or grace_seconds not a number,
        ValueError when grace_seconds is NaN or infinite.
        """
        # Blocks until the feed has shut down (stop(), every broker giving up,
        # or a signal). With handle_signals (main thread only) the first
        # SIGINT or SIGTERM stops every broker, waits at most grace_seconds,
        # joins, and then delivers that signal again, so its usual effect
        # (KeyboardInterrupt, or the end of the process) comes after the join.
        cdef bint on_main = _on_main_thread()
        cdef bint handle
        cdef double grace
        cdef int grace_ms = 0
        cdef int sig
        self._check_bridge("run()")
        if not self._started:
            raise RuntimeError("MergedFeed.run() called before start()")
        if self._bridge.on_own_thread():
            # The feed cannot shut down while its own thread waits for that.
            raise RuntimeError("MergedFeed.run() called from one of the feed's own callbacks")
        handle = _flag(handle_signals, "handle_signals")
        grace = _seconds(grace_seconds, "grace_seconds", True, True) * 1000.0
        if grace > 0:  # negative: no grace
            grace_ms = <int>(grace if grace < 2000000000.0 else 2000000000.0)

        if handle:
            if not on_main:
                raise RuntimeError("run(handle_signals=True) needs the main thread; pass handle_signals=False")
            sig = wait_handling_signals(self._bridge[0], grace_ms)
            if sig > 0:
                # The previous handlers are back: the signal now takes its
                # usual effect (KeyboardInterrupt, or the end of the process).
                raise_(sig)
                PyErr_CheckSignals()
            return

        try:
            wait_until_shut_down(self._bridge[0], on_main)
        except BaseException:
            self.stop()
            join_feed(self._bridge[0])
            raise

    @property
    def broker_count(self):
        """The number of brokers the feed was built with."""
        self._check_bridge("broker_count")
        return self._bridge.broker_count()

    @property
    def dropped_ticks(self):
        """Ticks a full tick queue has dropped (0 while there is no queue)."""
        self._check_bridge("dropped_ticks")
        return self._bridge.dropped_ticks()

    @property
    def dropped_candles(self):
        """Candle batches a full candle queue has dropped (0 while there is no queue)."""
        self._check_bridge("dropped_candles")
        return self._bridge.dropped_candles()

    # Asyncio delivery. Once a queue is enabled, every tick (or candle batch)
    # goes into it instead of the callback; the consumer drains it with the
    # pops, arms before waiting on the returned socket and disarms after.

    def _enable_async_ticks(self):
        """Deliver ticks to a bounded queue instead of on_tick; call before start().

        Return a non-blocking loopback UDP socket that becomes readable when a
        tick arrives while the consumer is armed (_begin_ticks_wait). The
        consumer drains with _pop_tick(), arms, pops once more, waits for the
        socket, reads it empty, disarms with _end_ticks_wait(), and starts
        over (examples/asyncio_consumer.py). The underscore is part of the
        name: this is the supported way to consume ticks from asyncio.
        Raises RuntimeError after start(), ValueError when
        tick_queue_capacity is below 1 or above 1,000,000.
        """
        return self._enable_queue(True)

    def _enable_async_candles(self):
        """Deliver candles to a bounded queue instead of on_candle; the candle
        twin of _enable_async_ticks(), with _pop_candle(), _begin_candles_wait()
        and _end_candles_wait()."""
        return self._enable_queue(False)

    cdef object _enable_queue(self, bint ticks):
        self._check_bridge("_enable_async_ticks()" if ticks else "_enable_async_candles()")
        if self._started:
            # Engine threads read the queue without a lock: it must not
            # change, or be deleted, under them.
            raise RuntimeError("%s() must be called before start()"
                               % ("_enable_async_ticks" if ticks else "_enable_async_candles"))
        cdef int64_t capacity = _queue_capacity(
            self._tick_queue_capacity if ticks else self._candle_queue_capacity, ticks)
        if ticks:
            self._bridge.tick_queue_capacity = capacity
            self._bridge.tick_queue_overwrite = self._tick_queue_overwrite
        else:
            self._bridge.candle_queue_capacity = capacity
            self._bridge.candle_queue_overwrite = self._candle_queue_overwrite
        import socket
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            # Sends to itself: the producers' wake bytes arrive on it.
            sock.bind(("127.0.0.1", 0))
            sock.connect(sock.getsockname())
            sock.setblocking(False)
            # The new queue is made before the socket is stored: when it
            # fails, the old queue and socket stay as they were. The queue
            # wakes through its own duplicate of the socket's descriptor, so
            # clearing or closing the socket can never leave a producer
            # sending on a descriptor the process has reused.
            if ticks:
                self._bridge.enable_tick_queue(sock.fileno())
            else:
                self._bridge.enable_candle_queue(sock.fileno())
        except BaseException:
            sock.close()
            raise
        if ticks:
            self._tick_sock = sock
        else:
            self._candle_sock = sock
        return sock

    def _begin_ticks_wait(self):
        """Arm the tick queue: the next tick sends one byte on its socket."""
        self._check_bridge("_begin_ticks_wait()")
        self._bridge.begin_ticks_wait()

    def _end_ticks_wait(self):
        """Disarm the tick queue."""
        self._check_bridge("_end_ticks_wait()")
        self._bridge.end_ticks_wait()

    def _begin_candles_wait(self):
        """Arm the candle queue: the next candle batch sends one byte on its socket."""
        self._check_bridge("_begin_candles_wait()")
        self._bridge.begin_candles_wait()

    def _end_candles_wait(self):
        """Disarm the candle queue."""
        self._check_bridge("_end_candles_wait()")
        self._bridge.end_candles_wait()

    def _pop_tick(self):
        """The oldest queued tick dict, or None when the queue is empty (or not made)."""
        self._check_bridge("_pop_tick()")
        return self._bridge.pop_tick()

    def _pop_candle(self):
        """The oldest queued candle (as on_candle would get it), or None when
        the queue is empty (or not made)."""
        self._check_bridge("_pop_candle()")
        return self._bridge.pop_candle()


# The bridge holds its own reference to each callback, and a callback often
# refers back to the feed (the JSON wrappers always do), so the collector must
# see those references to free such a cycle: MergedFeed's collector slots
# are extended to visit and clear them.
cdef gc_traverseproc _feed_base_traverse = (<GcTypeSlots*>MergedFeed).tp_traverse
cdef gc_inquiry _feed_base_clear = (<GcTypeSlots*>MergedFeed).tp_clear


cdef int _feed_traverse(PyObject* o, gc_visitproc visit, void* arg) noexcept:
    cdef int r = _feed_base_traverse(o, visit, arg)
    cdef PyMergedFeedBridge* bridge = (<MergedFeed>o)._bridge
    if r == 0 and bridge != NULL:
        r = bridge.visit_callbacks(visit, arg)
    return r


cdef int _feed_clear(PyObject* o) noexcept:
    cdef PyMergedFeedBridge* bridge = (<MergedFeed>o)._bridge
    if bridge != NULL:
        bridge.clear_callbacks()
    return _feed_base_clear(o)


(<GcTypeSlots*>MergedFeed).tp_traverse = _feed_traverse
(<GcTypeSlots*>MergedFeed).tp_clear = _feed_clear

# Feeds still running when the interpreter exits are stopped and joined
# while their threads can still take the interpreter lock.
install_exit_hook()


# Shown as '?' in quoted peer text: the control characters (C0, DEL, C1, so
# U+0085 too), the line and paragraph separators and the direction controls.
# A quoted text can then neither end its line, forge another, nor drive a
# terminal or reorder what a reader sees.
cdef dict _UNPRINTABLE = dict.fromkeys(
    [*range(0x20), *range(0x7f, 0xa0), 0x061c, 0x200e, 0x200f, 0x2028, 0x2029, *range(0x202a, 0x202f),
     *range(0x2066, 0x206a)], "?")

# How often a line about undecodable messages may repeat, per broker and callback.
cdef double _MALFORMED_LINE_INTERVAL = 60.0


cdef str _printable(str text):
    # Lone surrogates cannot be written as UTF-8: '?' as well.
    return text.translate(_UNPRINTABLE).encode("utf-8", "replace").decode("utf-8")


cdef double _monotonic_seconds() noexcept:
    cdef timespec now
    clock_gettime(CLOCK_MONOTONIC, &now)
    return now.tv_sec + now.tv_nsec / 1e9


@cython.auto_pickle(False)
cdef class _MalformedLines:
    """The lines about messages that are not JSON: a broker can send them at
    any rate, so each broker and callback gets the first at once, then at most
    one a minute with counts, as the broker connection's lines about malformed
    frames do."""
    # The feed's on_log, kept current by its property.
    cdef public object on_log
    # Seconds of a monotonic clock; None reads the system's. Tests replace it.
    cdef public object clock
    # Each broker's min_log_level: a WARN line below it is not written.
    cdef public dict min_levels
    # (broker, callback name) -> [messages in all, not yet reported, when last reported]
    cdef dict seen

    def __cinit__(self):
        self.on_log = None
        self.clock = None
        self.min_levels = {}
        self.seen = {}

    cdef int report(self, str broker, str which, str error) except -1:
        if self.min_levels.get(broker, 0) > 2:
            return 0
        cdef double now = _monotonic_seconds() if self.clock is None else self.clock()
        key = (broker, which)
        entry = self.seen.get(key)
        if entry is None:
            entry = self.seen[key] = [0, 0, None]
        entry[0] += 1
        if entry[2] is not None and now - entry[2] < _MALFORMED_LINE_INTERVAL:
            entry[1] += 1
            return 0
        text = f"malformed JSON from [{broker}] on {which}, skipped: {_printable(error)}"
        if entry[2] is None:
            text += " (this line repeats at most once a minute, with counts)"
        else:
            text += f" ({entry[1]} more since the last such line, {entry[0]} in all)"
        entry[1] = 0
        entry[2] = now
        if self.on_log is not None:
            self.on_log(broker, 2, text)  # WARN, a plain int as for every line
            return 0
        cdef bytes line = f"[korvane][WARN] {text}\n".encode("utf-8", "replace")
        fprintf(stderr, b"%s", <const char*>line)
        fflush(stderr)
        return 0


# Reached through the feeds only.
globals().pop("_MalformedLines", None)


# Cython also stores MergedFeed's pickling refusals under their own names in the
# module namespace; the class keeps its own, the namespace should not have them.
globals().pop("__reduce_cython__", None)
globals().pop("__setstate_cython__", None)
