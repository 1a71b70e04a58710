# Declarations of korvane.feed_merge's own types, shared by its .pyx.

from korvane.pybridge cimport CallbackSlot, PyMergedFeedBridge


# The internal feed-type values carried by subscribe/unsubscribe: 0 selects the
# touchline feed, 1 the depth (snap-quote) feed.
cpdef enum class FeedType:
    """Which feed subscribe() and unsubscribe() ask for: Touchline (0), the
    touchline ("tf" and "tk" ticks), or SnapQuote (1), the five-level depth
    ("df" and "dk" ticks)."""
    Touchline = 0
    SnapQuote = 1


cdef class Credentials:
    cdef public str name
    cdef public str ws_endpoint
    cdef public str user_id
    cdef public str token
    cdef public object access_type
    # The flags and the port are properties of their own: None, a text or a
    # number outside the range is refused, not taken by its truth or wrapped.
    cdef bint verify_ssl
    cdef bint enable_ip_pinning
    # Properties too: a bool is not a number of seconds.
    cdef double idle_ping_timeout
    cdef double ping_reply_timeout
    cdef public str ping_payload
    cdef public object min_log_level


cdef class TimescaleConfig:
    cdef public str host
    cdef int port
    cdef public str dbname
    cdef public str user
    cdef public str password
    cdef public str table
    cdef public str table_mode
    cdef double connect_timeout
    cdef bint auto_bootstrap_schema


# Peer text as a log line may quote it: unprintable and direction characters as '?'.
cdef str _printable(str text)


cdef class MergedFeed:
    # Owned; created by the constructor and destroyed on deallocation.
    cdef PyMergedFeedBridge* _bridge
    # Callbacks, in the order the bridge's slots are filled.
    cdef object _on_tick
    cdef object _on_candle
    cdef object _on_order
    cdef object _on_error
    cdef object _on_open
    cdef object _on_close
    cdef object _on_stalled
    cdef object _on_shutdown
    cdef object _on_log
    # Wake-up sockets of the asyncio queues, made when a queue is enabled.
    cdef object _tick_sock
    cdef object _candle_sock
    # One msgspec JSON decoder shared by every JSON-decoding callback wrapper.
    cdef object _decoder
    # Shared by those wrappers too: the lines about what they cannot decode
    # (a _MalformedLines of the module, which keeps that type to itself).
    cdef object _malformed_lines
    cdef int _started
    # Queue settings, copied into the bridge when a queue is enabled; each
    # capacity as given, so that a refusal then shows what was given.
    cdef object _tick_queue_capacity
    cdef bint _tick_queue_overwrite
    cdef object _candle_queue_capacity
    cdef bint _candle_queue_overwrite

    cdef int _check_bridge(self, str what) except -1
    cdef int _set_callback(self, CallbackSlot slot, object value) except -1
    cdef object _lines(self)
    cdef object _wrap_json(self, cb, which)
    cdef object _enable_queue(self, bint ticks)
    cpdef void start(self, on_tick=*, on_candle=*, on_order=*, on_error=*, on_open=*,
                     on_close=*, on_stalled=*, on_shutdown=*, on_log=*)
    cpdef void stop(self)
    cpdef void subscribe(self, list instruments, feed_type=*, str target=*)
    cpdef void unsubscribe(self, list instruments, feed_type=*, str target=*)
