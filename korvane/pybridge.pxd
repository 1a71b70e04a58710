# C++ declarations of the bridge between the engine and Python.

from libc.stdint cimport int32_t, int64_t, uint64_t
from libcpp cimport bool as cbool
from libcpp.string cimport string
from libcpp.vector cimport vector
from cpython.ref cimport PyObject


cdef extern from "pybridge/py_records.hpp" namespace "korvane::pybridge":
    cdef cppclass PyBrokerSpec:
        string name
        string ws_endpoint
        string user_id
        string token
        string access_type
        cbool verify_ssl
        cbool enable_ip_pinning
        int64_t idle_ping_ms
        int64_t ping_reply_ms
        string ping_payload
        int32_t min_log_level

    cdef cppclass PyTimeframeSpec:
        int64_t seconds
        cbool live
        cbool auto_finalize
        int64_t auto_finalize_grace_seconds

    cdef cppclass PyExchangeAnchor:
        string exchange
        int64_t seconds

    cdef cppclass PyTimescaleParams:
        string host
        # Declared by its C name so that range errors name "unsigned short".
        unsigned short port
        string dbname
        string user
        string password
        string table
        int32_t table_mode
        int64_t connect_timeout_ms
        int64_t queue_capacity
        cbool queue_overwrite
        cbool auto_bootstrap_schema


cdef extern from "connection/ws_url.hpp" namespace "korvane":
    # Empty when the endpoint can be used, else what is wrong with it.
    string ws_endpoint_problem(const string& endpoint) except +


cdef extern from "Python.h":
    # The collector's slot types, declared without Cython's exception checks.
    ctypedef int (*gc_visitproc "visitproc")(PyObject*, void*) noexcept
    ctypedef int (*gc_traverseproc "traverseproc")(PyObject*, gc_visitproc, void*) noexcept
    ctypedef int (*gc_inquiry "inquiry")(PyObject*) noexcept
    ctypedef struct GcTypeSlots "PyTypeObject":
        gc_traverseproc tp_traverse
        gc_inquiry tp_clear


cdef extern from "pybridge/bridge.hpp" namespace "korvane::pybridge":
    cdef enum class CallbackSlot "korvane::pybridge::CallbackSlot":
        on_tick
        on_order
        on_error
        on_open
        on_close
        on_stalled
        on_shutdown
        on_candle
        on_log

    int install_exit_hook() except -1
    cbool exit_begun()
    void dispose_bridge(PyMergedFeedBridge* bridge) noexcept

    cdef cppclass PyMergedFeedBridge:
        PyMergedFeedBridge(vector[PyBrokerSpec] specs) except +
        void configure_candles(vector[PyTimeframeSpec] timeframes, vector[PyExchangeAnchor] anchors) except +
        void configure_timescale(PyTimescaleParams params) except +
        void set_callback(CallbackSlot slot, PyObject* value)
        int visit_callbacks(gc_visitproc visit, void* arg)
        void clear_callbacks()
        void start() except +
        void stop() except +
        void subscribe(const vector[string]& instruments, cbool depth, const string& target) except +
        void unsubscribe(const vector[string]& instruments, cbool depth, const string& target) except + nogil
        size_t broker_count()
        cbool on_own_thread()
        cbool of_this_process()
        cbool stop_and_join(int64_t grace_ms) except + nogil
        # Asyncio queues: the settings a queue is made with, then the queue.
        int64_t tick_queue_capacity
        cbool tick_queue_overwrite
        int64_t candle_queue_capacity
        cbool candle_queue_overwrite
        void enable_tick_queue(int socket_fd) except +
        void enable_candle_queue(int socket_fd) except +
        void begin_ticks_wait()
        void end_ticks_wait()
        void begin_candles_wait()
        void end_candles_wait()
        object pop_tick()
        object pop_candle()
        uint64_t dropped_ticks()
        uint64_t dropped_candles()


# The blocking waits; each returns -1 with a Python exception set. They
# release the interpreter lock themselves, around each sleep and join.
cdef extern from "pybridge/waits.hpp" namespace "korvane::pybridge":
    int wait_connected(PyMergedFeedBridge& bridge, long long timeout_ms, cbool on_main) except -1
    int wait_handling_signals(PyMergedFeedBridge& bridge, int grace_ms) except -1
    int wait_until_shut_down(PyMergedFeedBridge& bridge, cbool on_main) except -1
    void join_feed(PyMergedFeedBridge& bridge) noexcept


