// Interpreter-lock guards and the per-thread Python state of engine threads.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvane::pybridge {

// Takes the interpreter lock on any thread (PyGILState_Ensure) for a scope.
class GilAcquire {
 public:
  GilAcquire() noexcept : state_(PyGILState_Ensure()) {}
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the interpreter lock, held by the calling thread, for a scope.
class GilRelease {
 public:
  GilRelease() noexcept : saved_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(saved_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* saved_;
};

// Gives the calling thread, which Python did not create, one Python thread
// state for as long as it runs. Without it every PyGILState_Ensure on such a
// thread creates and destroys a thread state (about ten times the cost of
// taking the lock). Called first on each engine thread; does nothing when the
// thread already has a state or the interpreter is not running.
void attach_engine_thread() noexcept;
// Called last on each engine thread: drops the state made by
// attach_engine_thread. Once the interpreter has begun to finalize the state
// is left alone, since taking the lock then would end the thread on the spot.
void detach_engine_thread() noexcept;

}  // namespace korvane::pybridge
