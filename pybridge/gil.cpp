#include "pybridge/gil.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace korvane::pybridge {

namespace {

std::atomic<bool> g_python_calls_allowed{true};

struct EngineThreadState {
  bool attached = false;
  PyGILState_STATE gil_state = PyGILState_UNLOCKED;
  PyThreadState* saved = nullptr;
};

thread_local EngineThreadState t_engine_thread;

}  // namespace

void park_engine_thread() noexcept {
  // Signals go to the threads that still handle them.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) ::pause();
}

bool python_calls_allowed() noexcept { return g_python_calls_allowed.load(); }

void end_python_calls() noexcept { g_python_calls_allowed.store(false); }

void attach_engine_thread() {
  EngineThreadState& state = t_engine_thread;
  if (state.attached || !python_calls_allowed() || !Py_IsInitialized() || Py_IsFinalizing()) return;
  // The first Ensure makes the thread's state; holding on to it (the Ensure
  // stays unmatched until detach) keeps that state alive, so later
  // Ensure/Release pairs only take and drop the lock.
  state.gil_state = PyGILState_Ensure();
  state.saved = PyEval_SaveThread();
  state.attached = true;
}

void detach_engine_thread() {
  EngineThreadState& state = t_engine_thread;
  if (!state.attached) return;
  state.attached = false;
  if (!python_calls_allowed() || Py_IsFinalizing()) return;
  PyEval_RestoreThread(state.saved);
  PyGILState_Release(state.gil_state);
}

}  // namespace korvane::pybridge
