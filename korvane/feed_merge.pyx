# cython: language_level=3, embedsignature=True, autotestdict=False
# distutils: language = c++

# The Python bool type: arguments typed with it take exactly True, False or None.
from cpython cimport bool

import threading
from enum import IntEnum, StrEnum
import msgspec


class AccessType(StrEnum):
    API = "API"
    WEB = "WEB"
    MOB = "MOB"


class TableMode(StrEnum):
    SINGLE = "single"
    TIMEFRAME = "per_timeframe"


class LogLevel(IntEnum):
    DEBUG = 0
    INFO = 1
    WARN = 2
    ERROR = 3


# Trading-day start of each exchange, in seconds after 00:00 UTC; MergedFeed
# uses it when the caller gives no anchors of its own.
cdef dict _default_exchange_anchors = {
    "NSE": 13500,
    "BSE": 13500,
    "NFO": 13500,
    "BFO": 13500,
    "MCX": 12600,
    "CDS": 12600,
    "BCD": 12600,
}


cdef int _on_main_thread() except -1:
    # Looked up at call time, so a patched threading module is honoured.
    return threading.current_thread() is threading.main_thread()


cdef object _feed_type_to_py(FeedType value):
    # The FeedType member of an internal feed-type value (the default of
    # subscribe/unsubscribe); values outside the enum raise ValueError.
    return value


cdef class Credentials:
    def __init__(self, str name, str ws_endpoint, str user_id, str token,
                 access_type=AccessType.API, bool verify_ssl=True,
                 bool enable_ip_pinning=False, double idle_ping_timeout=3.0,
                 double ping_reply_timeout=2.0, str ping_payload='{"t":"h"}',
                 min_log_level=LogLevel.INFO):
        self.name = name
        self.ws_endpoint = ws_endpoint
        self.user_id = user_id
        self.token = token
        self.access_type = access_type
        self.verify_ssl = verify_ssl
        self.enable_ip_pinning = enable_ip_pinning
        self.idle_ping_timeout = idle_ping_timeout
        self.ping_reply_timeout = ping_reply_timeout
        self.ping_payload = ping_payload
        self.min_log_level = min_log_level


cdef class TimescaleConfig:
    def __init__(self, str host, str dbname, str user, str password,
                 int port=5432, str table='candles',
                 table_mode=TableMode.TIMEFRAME, double connect_timeout=5.0,
                 bint auto_bootstrap_schema=True):
        self.host = host
        self.port = port
        self.dbname = dbname
        self.user = user
        self.password = password
        self.table = table
        # The enum member's text is kept, not the member.
        self.table_mode = table_mode.value
        self.auto_bootstrap_schema = auto_bootstrap_schema
        self.connect_timeout = connect_timeout


cdef class MergedFeed:
    pass


# Cython also stores MergedFeed's pickling refusals under their own names in the
# module namespace; the class keeps its own, the namespace should not have them.
globals().pop("__reduce_cython__", None)
globals().pop("__setstate_cython__", None)
