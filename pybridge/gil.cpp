#include "pybridge/gil.hpp"

#if PY_VERSION_HEX < 0x030D0000
// Public from 3.13 on; the same function under its older name before.
#define Py_IsFinalizing _Py_IsFinalizing
#endif

namespace korvane::pybridge {

namespace {

struct EngineThreadState {
  bool attached = false;
  PyGILState_STATE gil_state = PyGILState_UNLOCKED;
  PyThreadState* saved = nullptr;
};

thread_local EngineThreadState t_engine_thread;

}  // namespace

void attach_engine_thread() noexcept {
  EngineThreadState& state = t_engine_thread;
  if (state.attached || !Py_IsInitialized() || Py_IsFinalizing()) return;
  // The first Ensure makes the thread's state; holding on to it (the Ensure
  // stays unmatched until detach) keeps that state alive, so later
  // Ensure/Release pairs only take and drop the lock.
  state.gil_state = PyGILState_Ensure();
  state.saved = PyEval_SaveThread();
  state.attached = true;
}

void detach_engine_thread() noexcept {
  EngineThreadState& state = t_engine_thread;
  if (!state.attached) return;
  state.attached = false;
  if (Py_IsFinalizing()) return;
  PyEval_RestoreThread(state.saved);
  PyGILState_Release(state.gil_state);
}

}  // namespace korvane::pybridge
