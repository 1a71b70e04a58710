// Interpreter-lock guards and the per-thread Python state of engine threads.
//
// CPython 3.13 ends a thread that asks for the interpreter lock after the
// interpreter has begun to finalize with pthread_exit: a forced unwind that
// runs destructors on its way out, turns into std::terminate when it meets a
// noexcept frame, and ends the process when a catch (...) does not rethrow
// it. A Python thread (a daemon thread) may take that way out of the code
// here, so nothing that takes the lock back is noexcept. An engine thread
// must not: its callers include Boost.Asio's executors, whose catch (...)
// keeps the exception. with_gil stops the unwind first and parks the thread
// for good, as later CPython versions do themselves.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#if PY_VERSION_HEX < 0x030D0000
// Public from 3.13 on; the same functions under their older names before.
#define Py_IsFinalizing _Py_IsFinalizing
#define PyThreadState_GetUnchecked _PyThreadState_UncheckedGet
#endif

namespace korvane::pybridge {

// Takes the interpreter lock on any thread (PyGILState_Ensure) for a scope.
class GilAcquire {
 public:
  GilAcquire() : state_(PyGILState_Ensure()) {}
  ~GilAcquire() {
    // A forced unwind that began while code in this scope was taking the
    // lock back leaves the thread without a current thread state; releasing
    // then would be a fatal error of the interpreter.
    if (PyThreadState_GetUnchecked() != nullptr) PyGILState_Release(state_);
  }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the interpreter lock, held by the calling thread, for a scope.
// Taking it back may end a daemon thread (see above), so the destructor may
// throw that forced unwind: keep code inside the scope from throwing.
class GilRelease {
 public:
  GilRelease() noexcept : saved_(PyEval_SaveThread()) {}
  ~GilRelease() noexcept(false) { PyEval_RestoreThread(saved_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* saved_;
};

// Blocks the calling thread, with every signal blocked, until the process
// ends. For an engine thread whose request for the interpreter lock came too
// late (see above).
[[noreturn]] void park_engine_thread() noexcept;

// Runs `fn` under the interpreter lock on an engine thread. Should the
// thread be ended for asking for the lock too late (also from inside `fn`,
// when a callback takes the lock back), it is parked instead of unwound.
template <class Fn>
void with_gil(Fn&& fn) {
  try {
    GilAcquire gil;
    fn();
  } catch (abi::__forced_unwind&) {
    park_engine_thread();
  }
}

// Whether engine threads may still call into Python. True until the module's
// exit hook has stopped the feeds it could; after that the interpreter is
// about to finalize, so deliveries drop their events (log lines go to
// standard error) instead of asking for the lock.
bool python_calls_allowed() noexcept;
// Called once, by the exit hook.
void end_python_calls() noexcept;

// Gives the calling thread, which Python did not create, one Python thread
// state for as long as it runs. Without it every PyGILState_Ensure on such a
// thread creates and destroys a thread state (about ten times the cost of
// taking the lock). Called first on each engine thread; does nothing when the
// thread already has a state or Python can no longer be called.
void attach_engine_thread();
// Called last on each engine thread: drops the state made by
// attach_engine_thread. Once Python calls have ended the state is left
// alone, since taking the lock then may end the thread on the spot.
void detach_engine_thread();

}  // namespace korvane::pybridge
