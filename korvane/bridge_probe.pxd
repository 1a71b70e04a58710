# C++ declarations of the test and benchmark entry points of the bridge.

from libc.stdint cimport int64_t
from libcpp cimport bool as cbool
from libcpp.string cimport string

from korvane.pybridge cimport PyMergedFeedBridge


cdef extern from "merge/field_map.hpp" namespace "korvane::merge":
    cdef cppclass FieldMap:
        size_t size()


cdef extern from "merge/candle.hpp" namespace "korvane::merge":
    cdef cppclass Candle:
        string exchange
        string token
        string trading_symbol
        int64_t period
        int64_t time
        double open
        double high
        double low
        double close
        int64_t volume
        int64_t open_interest
        int64_t oi_delta
        cbool closed
        cbool live
        cbool is_new

    cdef cppclass CandleBatch:
        size_t size()


cdef extern from "pybridge/convert.hpp" namespace "korvane::pybridge":
    object tick_to_dict(const FieldMap& tick)
    object candle_batch_to_py(const CandleBatch& batch)
    object candle_pair_to_dict(const CandleBatch& batch)


cdef extern from "pybridge/probe.hpp" namespace "korvane::pybridge::probe":
    cdef enum class Event "korvane::pybridge::probe::Event":
        tick
        candles
        order
        error
        open
        close
        stalled
        log
        shutdown
        state_change

    void set_text(FieldMap& tick, const string& name, const string& value) except +
    void set_integer(FieldMap& tick, const string& name, int64_t value) except +
    void set_real(FieldMap& tick, const string& name, double value) except +
    void set_none(FieldMap& tick, const string& name) except +
    FieldMap parse_tick(const string& broker, const string& frame) except +
    void push_candle(CandleBatch& batch, const Candle& candle) except +
    void raise_event(PyMergedFeedBridge& bridge, Event event, const string& broker, const string& text,
                     int64_t number, const FieldMap& tick, const CandleBatch& batch) except + nogil
    int64_t deliver_ticks(PyMergedFeedBridge& bridge, const FieldMap& tick, int64_t count) except + nogil
    cdef cppclass DeliveryTimes:
        int64_t delivered
        int64_t elapsed_ns
        int64_t longest_ns
        int64_t slow
        int64_t slow_ns
    DeliveryTimes deliver_ticks_timed(PyMergedFeedBridge& bridge, const FieldMap& tick, int64_t count,
                                      double rate, int64_t limit_ns) except + nogil
    int64_t build_tick_dicts(const FieldMap& tick, int64_t count) except -1
    int waiter_bytes(PyMergedFeedBridge& bridge, Event event) except + nogil
    cbool shut_down(const PyMergedFeedBridge& bridge)
