// Delivery into Python: engine events reach the Python callables the bridge
// holds, under the interpreter lock, and the waiters are woken on state
// changes. Any error of a callback is printed, never passed to the engine.
#include <string>
#include <string_view>

#include "engine/merged_feed.hpp"
#include "merge/log.hpp"
#include "pybridge/bridge.hpp"
#include "pybridge/convert.hpp"
#include "pybridge/gil.hpp"

namespace korvane::pybridge {

namespace {

// Calls a callback slot's callable with a reference of its own, so that a
// callback that replaces itself cannot free the callable while it runs.
void call_held(PyObject* callable, PyObject* args) {
  Py_INCREF(callable);
  call_python(callable, args);
  Py_DECREF(callable);
}

Py_ssize_t py_size(std::size_t size) { return static_cast<Py_ssize_t>(size); }

}  // namespace

PyObject* take_python_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
#endif
}

void restore_python_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

void print_python_error() {
  if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
    // Through sys.excepthook, as PyErr_Print, but without keeping the
    // exception in sys.last_exc: its traceback holds the callback's frames,
    // and through them the feed, which would then run on after the program
    // let go of it, until some later exception took its place.
    PyErr_PrintEx(0);
    return;
  }
  // PyErr_Print would end the process for a SystemExit. Raised by a callback
  // on an engine thread it ends nothing but that call, so it is shown like
  // any other exception: through sys.excepthook, or printed directly when
  // that is missing or fails.
  PyObject* exc = take_python_exception();
  PyObject* hook = PySys_GetObject("excepthook");  // borrowed
  PyObject* result = nullptr;
  PyObject* traceback_of = PyException_GetTraceback(exc);
  PyObject* shown_traceback = traceback_of != nullptr ? traceback_of : Py_None;
  if (hook != nullptr && hook != Py_None) {
    result = PyObject_CallFunctionObjArgs(hook, reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, shown_traceback,
                                          nullptr);
  }
  if (result == nullptr) {
    PyErr_Clear();
    PyErr_Display(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, shown_traceback);
  } else {
    Py_DECREF(result);
  }
  Py_XDECREF(traceback_of);
  Py_DECREF(exc);
}

void call_python(PyObject* callable, PyObject* args) {
  if (args == nullptr) {
    print_python_error();
    return;
  }
  if (callable == nullptr) {
    Py_DECREF(args);
    return;
  }
  PyObject* result = PyObject_CallObject(callable, args);
  if (result == nullptr) {
    print_python_error();
  } else {
    Py_DECREF(result);
  }
  Py_DECREF(args);
}

bool PyMergedFeedBridge::delivers_to_python() const noexcept {
  return python_calls_allowed() && !python_closed.load();
}

void PyMergedFeedBridge::close_to_python() noexcept { python_closed.store(true); }

PyObject* PyMergedFeedBridge::live(PyObject* slot) const noexcept {
  // Closing happens under the lock too, so no call starts after it.
  return python_closed.load() ? nullptr : slot;
}

void PyMergedFeedBridge::deliver_tick(const merge::FieldMap& tick) {
  if (auto* queue = tick_queue.get()) {
    // Copied before the ring's lock, into storage the ring handed back.
    thread_local merge::FieldMap copy;
    copy = tick;
    queue->push(copy);
    return;
  }
  if (!delivers_to_python()) return;
  with_gil([&] {
    PyObject* callable = live(on_tick);
    if (callable == nullptr) return;
    // The wait for the lock may have outlasted an unsubscribe of the
    // instrument from every broker, which the caller has seen return.
    if (feed->tick_withdrawn(tick)) return;
    PyObject* args = PyTuple_New(1);
    if (args == nullptr) {
      print_python_error();
      return;
    }
    PyObject* dict = tick_to_dict(tick);
    if (dict == nullptr) {
      print_python_error();
      Py_DECREF(args);
      return;
    }
    PyTuple_SET_ITEM(args, 0, dict);
    call_held(callable, args);
  });
}

void PyMergedFeedBridge::deliver_candles(const merge::CandleBatch& batch) {
  if (batch.empty()) return;
  if (auto* queue = candle_queue.get()) {
    thread_local merge::CandleBatch copy;
    copy = batch;
    queue->push(copy);
    return;
  }
  if (!delivers_to_python()) return;
  with_gil([&] {
    PyObject* callable = live(on_candle);
    if (callable == nullptr) return;
    // As for ticks: the instrument may have been unsubscribed meanwhile.
    if (feed->candles_withdrawn(batch)) return;
    PyObject* value = candle_batch_to_py(batch);
    if (value == nullptr) {
      print_python_error();
      return;
    }
    PyObject* args = PyTuple_New(1);
    if (args == nullptr) {
      print_python_error();
      Py_DECREF(value);
      return;
    }
    PyTuple_SET_ITEM(args, 0, value);
    call_held(callable, args);
  });
}

void PyMergedFeedBridge::deliver_event(PyObject* const& slot, const char* format, const std::string& broker,
                                       const char* data, std::size_t size) {
  if (!delivers_to_python()) return;
  with_gil([&] {
    PyObject* callable = live(slot);
    if (callable == nullptr) return;
    call_held(callable, Py_BuildValue(format, broker.data(), py_size(broker.size()), data, py_size(size)));
  });
}

void PyMergedFeedBridge::deliver_order(const std::string& broker, const char* data, std::size_t size) {
  deliver_event(on_order, "(s#s#)", broker, data, size);
}

void PyMergedFeedBridge::deliver_error(const std::string& broker, const char* data, std::size_t size) {
  deliver_event(on_error, "(s#s#)", broker, data, size);
}

void PyMergedFeedBridge::deliver_open(const std::string& broker, const char* data, std::size_t size) {
  deliver_event(on_open, "(s#s#)", broker, data, size);
}

void PyMergedFeedBridge::deliver_close(const std::string& broker) {
  if (!delivers_to_python()) return;
  with_gil([&] {
    PyObject* callable = live(on_close);
    if (callable == nullptr) return;
    call_held(callable, Py_BuildValue("(s#)", broker.data(), py_size(broker.size())));
  });
}

void PyMergedFeedBridge::deliver_stalled(const std::string& broker, std::uint32_t attempts) {
  if (!delivers_to_python()) return;
  with_gil([&] {
    PyObject* callable = live(on_stalled);
    if (callable == nullptr) return;
    call_held(callable,
              Py_BuildValue("(s#I)", broker.data(), py_size(broker.size()), static_cast<unsigned int>(attempts)));
  });
}

void PyMergedFeedBridge::deliver_log(const std::string& broker, int level, std::string_view text) {
  if (on_log.load(std::memory_order_relaxed) != nullptr && delivers_to_python()) {
    bool delivered = false;
    with_gil([&] {
      // Looked at again under the lock: it may have been unset meanwhile.
      if (PyObject* callable = live(on_log.load(std::memory_order_relaxed))) {
        call_held(callable, Py_BuildValue("(s#is#)", broker.data(), py_size(broker.size()), level, text.data(),
                                          py_size(text.size())));
        delivered = true;
      }
    });
    if (delivered) return;
  }
  std::string line;
  line.reserve(broker.size() + 2 + text.size());
  line.append(broker).append(": ").append(text);
  write_log(level, 0, {}, line);
}

void PyMergedFeedBridge::notify_shutdown() {
  if (delivers_to_python()) {
    with_gil([&] {
      if (PyObject* callable = live(on_shutdown)) call_held(callable, PyTuple_New(0));
    });
  }
  shut_down.store(true);
  wake_waiters();
}

void PyMergedFeedBridge::wake_waiters() { wake_waiter_list(waiter_mutex, waiters); }

void PyMergedFeedBridge::add_waiter(WaiterPipe& waiter) { register_waiter(waiter_mutex, waiters, waiter); }

void PyMergedFeedBridge::remove_waiter(WaiterPipe& waiter) { unregister_waiter(waiter_mutex, waiters, waiter); }

}  // namespace korvane::pybridge
